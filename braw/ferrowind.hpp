#pragma once
// ferrowind: a stream of raw float frames to one half-float RGBA OpenEXR
// file per frame, through six decode slots each with its own writer thread.

#include "braw/ExrWriter.hpp"

#include <ImfCompression.h>
#include <ImfRgba.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

namespace ferrowind {

// At most this many frames are written per run; file numbers start at 1001.
constexpr std::uint64_t kMaxFramesPerRun = 100000;
constexpr std::uint64_t kFirstFileNumber = 1001;
// The end frame of a run given no -e: none, so that the run's limit alone
// bounds it, counted from whatever start frame. (An end frame of its own
// would cut a run from a later start short of the limit, and the frames
// after it would go unwritten unnoticed.)
constexpr std::int64_t kNoEndFrame = std::numeric_limits<std::int64_t>::max();

// Program-wide settings, filled once by the command line before any other
// thread starts and only read afterwards.
struct Settings {
    int width = 0;
    int height = 0;
    float fps = 30.0f;
    Imf::Compression compression = Imf::NO_COMPRESSION;
    std::int64_t startFrameIndex = 0;
    std::int64_t endFrameIndex = kNoEndFrame;
    std::int64_t offsetFrame = 0;
    int port = 0;
    std::string exrFilePrefix;
    bool quiet = false;
    bool progress = false;
    std::string brawFile;  // the input: a path, "pipe" or "tcp"
    std::string exrFolder; // absolute, ending with "/"
    // How long the TCP input waits for its client.
    std::chrono::milliseconds connectWait = std::chrono::minutes(5);
    // The frames one run writes at most: fixed for the program, lowered
    // only by tests of what happens at the limit.
    std::uint64_t maxFramesPerRun = kMaxFramesPerRun;
};
extern Settings s_settings;

// The slot buffers come from large_buffer::allocate.
using braw::LargeBufferDeleter;

// One decode slot: owned by the main thread while free, by its writer while
// `inUse` is set. The main thread fills every field before setting it.
struct FrameDecode {
    std::uint64_t frameIndex = 0;
    std::uint64_t pixelCapacity = 0;
    braw::ExrMetadata metadata;
    std::atomic<bool> inUse{false};
    int slotIndex = 0;
    std::string fileName;
    std::unique_ptr<Imf::Rgba[], LargeBufferDeleter> halfBuffer;
    std::unique_ptr<float[], LargeBufferDeleter> floatBuffer; // planes green, blue, red
    int width = 0;
    int height = 0;
    // File input: the writer reads the frame itself from this offset.
    std::uint64_t readOffset = 0;
    bool readPending = false;
};

constexpr int kSlotCount = 6;

extern std::array<FrameDecode, kSlotCount> s_decodeBuffers;
extern std::atomic<std::uint64_t> s_framesDecodedCount; // finished, written or failed
extern std::atomic<std::uint64_t> s_framesWrittenCount; // whose file was written
// The run stopped at its limit of frames while the input went on: it did not
// write all it was given (a warning has said how to write the rest).
extern bool s_inputLeftOver;

// Marks every slot free and numbers them 0 to 5.
void ResetDecodeSlots();

// The run: reads the input into the slots and writes every frame from
// `startFrameIndex` to `endFrameIndex`. Errors are queued with SetError.
// Returns false when the process must end at once with status 1 (the TCP
// client never came, or accepting it failed).
bool ProcessRawVideoFile(const std::string& videoFile, int width, int height, float fps);

// "-z" progress line; a total of 0 shows 0 %.
void ShowFeedbackProgress(std::uint64_t total);

// The percentage of `total` that `done` is, 0 for a total of 0.
double percent_of(std::uint64_t done, std::uint64_t total);

// What the command line decided.
enum class ParseOutcome {
    Run,             // settings filled, start the run
    Refused,         // print the queued errors and the usage, status 1
    CompressionList, // refused after "-c ?": print the list, status 1
};
ParseOutcome ParseCommandLine(int argc, const char* const* argv, Settings& settings);

extern const char* const kUsageText;

// The whole program; returns the exit status.
int Run(int argc, const char* const* argv);

} // namespace ferrowind
