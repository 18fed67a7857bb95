#pragma once
// quellmark's RAW decode pipeline: SDK set-up, the clip loop, the SDK
// callbacks that carry each frame to the ring, progress and summaries.
#include <atomic>
#include <cstdint>
#include <string>

#include "braw/ExrWriter.hpp"
#include "braw/sdk/raw_sdk.hpp"

namespace quellmark {

// A frame's state while it is inside the SDK.
struct FrameDecode {
    std::uint64_t frame_index = 0;
    braw::ExrMetadata metadata;
    std::atomic<bool> in_use{false};
    std::string file_stem;  // output folder + prefix
    void* host_copy = nullptr;
    std::uint32_t host_copy_size = 0;
};

extern std::atomic<std::uint64_t> s_framesDecodedCount;
extern std::atomic<std::int32_t> s_framesDecodingCount;
extern std::atomic<std::uint64_t> s_framesMissingCount;

// The CoreFoundation string's UTF-8 text; empty for a null string.
void BmdStringToStdString(CFStringRef str, std::string& out);
// The variant's text when it holds one; otherwise empty.
void VariantToStdString(const Variant& variant, std::string& out);

// Percentage of `done` over `total`, truncated; 0 when there is no total.
unsigned percent_done(std::uint64_t done, std::uint64_t total);

// The whole program after the process has set its streams up; returns the
// exit status.
int run(int argc, char** argv);

}  // namespace quellmark
