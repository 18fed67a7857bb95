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

class WriterPool;
struct MyRaw;

// The program's side of the SDK's callback interface. It keeps no state:
// everything a frame needs travels in its decode slot, the jobs' user data.
// Only the read and process completions do anything.
class CameraCodecCallback final : public IBlackmagicRawCallback {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG AddRef() override { return 0; }
    ULONG Release() override { return 0; }
    void ReadComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawFrame* frame) override;
    void DecodeComplete(IBlackmagicRawJob*, HRESULT) override {}
    void ProcessComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawProcessedImage* image) override;
    void TrimProgress(IBlackmagicRawJob*, float) override {}
    void TrimComplete(IBlackmagicRawJob*, HRESULT) override {}
    void SidecarMetadataParseWarning(IBlackmagicRawClip*, CFStringRef, std::uint32_t, CFStringRef) override {}
    void SidecarMetadataParseError(IBlackmagicRawClip*, CFStringRef, std::uint32_t, CFStringRef) override {}
    void PreparePipelineComplete(void*, HRESULT) override {}
    ~CameraCodecCallback() override = default;

private:
    void read_complete(FrameDecode* slot, HRESULT result, IBlackmagicRawFrame* frame);
    // `record`: the ring's record while this holds it, for the caller to
    // give back when an exception leaves.
    void process_complete(FrameDecode* slot, HRESULT result, IBlackmagicRawProcessedImage* image, MyRaw*& record);
};

// Transcodes one clip of s_brawFolder with the codec, running `writers` for
// the length of the clip; whether it failed is braw::s_error. Returns false
// when the clip goes on past the default end frame: the frames after it were
// not written, and a warning has said how to write them.
bool ProcessBrawFile(IBlackmagicRaw* codec, const std::string& clip_name, WriterPool& writers);

// The whole program after the process has set its streams up; returns the
// exit status.
int run(int argc, char** argv);

}  // namespace quellmark
