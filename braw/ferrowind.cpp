#include "braw/ferrowind.hpp"

#include "braw/Errors.hpp"
#include "braw/ExrWriter.hpp"
#include "braw/OutputFolder.hpp"
#include "braw/RawVideoIO.hpp"
#include "core/atomic_file.hpp"
#include "core/workers.hpp"

#include <ImfThreading.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <cstring>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace ferrowind {

Settings s_settings;
std::array<FrameDecode, kSlotCount> s_decodeBuffers;
std::atomic<std::uint64_t> s_framesDecodedCount{0};
std::atomic<std::uint64_t> s_framesWrittenCount{0};
bool s_inputLeftOver = false;

namespace {

// Written by the main thread under `s_slotLock`, read by the writers.
std::atomic<bool> s_running{true};
std::uint32_t s_filesTranscodedCount = 0;
std::size_t s_feedbackLength = 0;

std::mutex s_frameDecodedOrErrorSignalLock;
std::condition_variable s_frameDecodedOrErrorSignal;
bool s_framesDecodedOrErrorSignalled = false; // guarded by the lock above

// A writer sleeps on its slot's condition until the main thread hands it a
// frame or the run stops: the hand-over costs one wake-up, not a polling
// interval.
std::mutex s_slotLock;
std::array<std::condition_variable, kSlotCount> s_slotFilled;

void print_slot_table(std::FILE* out, const char* title) {
    std::fprintf(out, "%s\n\n", title);
    for (const auto& slot : s_decodeBuffers)
        std::fprintf(out, "-%d %d %llu -", slot.slotIndex, slot.inUse.load() ? 1 : 0,
                     static_cast<unsigned long long>(slot.frameIndex));
    std::fprintf(out, "\n\n");
}

void signal_slot_freed() {
    {
        std::lock_guard lock(s_frameDecodedOrErrorSignalLock);
        s_framesDecodedOrErrorSignalled = true;
    }
    s_frameDecodedOrErrorSignal.notify_one();
}

void wait_for_free_slot() {
    std::unique_lock lock(s_frameDecodedOrErrorSignalLock);
    s_frameDecodedOrErrorSignal.wait(lock, [] { return s_framesDecodedOrErrorSignalled; });
    s_framesDecodedOrErrorSignalled = false;
}

// The slot's fields are filled before it is marked in use; the lock makes
// the writer's wait and the mark one step, so no hand-over is missed.
void hand_to_writer(FrameDecode& slot) {
    {
        std::lock_guard lock(s_slotLock);
        slot.inUse.store(true, std::memory_order_release);
    }
    s_slotFilled[static_cast<std::size_t>(slot.slotIndex)].notify_one();
}

void stop_writers() {
    {
        std::lock_guard lock(s_slotLock);
        s_running.store(false);
    }
    for (auto& cv : s_slotFilled)
        cv.notify_all();
}

bool any_slot_in_use() {
    return std::any_of(s_decodeBuffers.begin(), s_decodeBuffers.end(),
                       [](const FrameDecode& s) { return s.inUse.load(std::memory_order_acquire); });
}

// The rows of a file's frame read at a time without compression: three
// planes of them stay in the core's cache between the read and the
// conversion (about 370 KB for 1920 pixels a row).
constexpr std::size_t kBandFloats = 3 * 32768;

// A frame without compression, made line by line: from the slot's floats,
// or for a file straight from the file, a band of rows at a time.
bool write_uncompressed(FrameDecode& slot, const RawVideoIO* input, std::vector<float>& band) {
    const auto w = static_cast<std::size_t>(slot.width);
    const auto h = static_cast<std::size_t>(slot.height);
    const bool from_file = slot.readPending;
    slot.readPending = false;
    const std::size_t rows = std::clamp<std::size_t>(kBandFloats / (3 * w), 1, h);
    if (from_file && band.size() < 3 * rows * w) {
        try {
            band.assign(3 * rows * w, 0.0f);
        } catch (const std::bad_alloc&) {
            braw::SetError("Unable to allocate buffers for a frame of " + std::to_string(w) + " x " +
                           std::to_string(h) + " pixels: out of memory");
            return false;
        }
    }
    std::size_t first = 0, count = 0; // the band's rows
    const float* planes = slot.floatBuffer.get();
    const auto source = [&](std::size_t y, char* line) {
        if (!from_file) {
            const float* g = planes + y * w;
            braw::scan_line_from_gbr_rows(g, g + w * h, g + 2 * w * h, line, w);
            return true;
        }
        if (y >= first + count) {
            first = y;
            count = std::min(rows, h - y);
            if (!input->read_rows(slot, first, count, band.data()))
                return false;
        }
        const float* g = band.data() + (y - first) * w;
        braw::scan_line_from_gbr_rows(g, g + count * w, g + 2 * count * w, line, w);
        return true;
    };
    switch (braw::WriteUncompressedFrame(source, slot.width, slot.height, slot.metadata, slot.fileName)) {
    case braw::WriteOutcome::Written:
        return true;
    case braw::WriteOutcome::WriteFailed:
        braw::SetError("WriteRawFrame Failed");
        return false;
    case braw::WriteOutcome::SourceFailed:
        return false;
    }
    return false;
}

// Memory ran out while `step` ("reading", "writing") frame `index` of the
// input. Said without allocating, as memory has just run out.
void note_out_of_memory(const char* step, std::uint64_t index) noexcept {
    braw::SetErrorf("Out of memory while %s frame %llu", step, static_cast<unsigned long long>(index));
}

// Converts and writes the frame in the slot; the outcome is counted, a
// failure queued. Nothing is thrown: an allocation that fails on the way
// (the writer's own, or one the file writer does not catch) fails the frame,
// whose file is then not there at all.
void write_slot(FrameDecode& slot, Imf::Compression compression, const RawVideoIO* input, std::vector<float>& band) {
    const auto pixels = static_cast<std::size_t>(slot.width) * static_cast<std::size_t>(slot.height);
    bool written = false;
    try {
        if (compression == Imf::NO_COMPRESSION) {
            written = write_uncompressed(slot, input, band);
        } else if (!slot.readPending || input->read_claimed(slot)) {
            braw::rgba_from_gbr_planes(slot.floatBuffer.get(), slot.halfBuffer.get(), pixels);
            written = braw::WriteRawFrame(slot.halfBuffer.get(), slot.width, slot.height, slot.metadata,
                                          slot.fileName, compression);
            if (!written)
                braw::SetError("WriteRawFrame Failed");
        }
    } catch (const std::bad_alloc&) {
        slot.readPending = false;
        written = false;
        note_out_of_memory("writing", slot.frameIndex);
    }
    if (written)
        s_framesWrittenCount.fetch_add(1);
    s_framesDecodedCount.fetch_add(1);
}

void SlotWriter(int k, Imf::Compression compression, const RawVideoIO* input) {
    FrameDecode& slot = s_decodeBuffers[static_cast<std::size_t>(k)];
    std::vector<float> band;
    for (;;) {
        {
            // A writer ends only with its slot free: on a short stream the
            // main thread can hand over every frame and stop before this
            // thread has even started.
            std::unique_lock lock(s_slotLock);
            s_slotFilled[static_cast<std::size_t>(k)].wait(
                lock, [&] { return slot.inUse.load(std::memory_order_acquire) || !s_running.load(); });
            if (!slot.inUse.load(std::memory_order_acquire))
                return;
        }
        write_slot(slot, compression, input, band);
        slot.inUse.store(false, std::memory_order_release);
        signal_slot_freed();
    }
}

// Starts a writer for each slot, as many as the system lets start; a slot
// without a writer is not used. Returns how many started, after saying
// once when that is fewer than asked (none: the main thread writes every
// frame itself, one at a time).
int start_writers(std::vector<std::thread>& writers, Imf::Compression compression, const RawVideoIO* input) {
    const int refused = workers::start_threads(writers, kSlotCount, [compression, input](std::size_t i) {
        const int k = static_cast<int>(i);
        return [k, compression, input] { SlotWriter(k, compression, input); };
    });
    const int started = static_cast<int>(writers.size());
    // Said without allocating: the writers that started are running, and
    // nothing may throw past them before they are joined.
    if (started == 0) {
        std::fprintf(stderr,
                     "Warning: started %d of %d writer threads (%s); going on with none: frames are written one "
                     "at a time\n",
                     started, kSlotCount, std::strerror(refused));
        std::fflush(stderr);
    } else if (started < kSlotCount) {
        std::fprintf(stderr, "Warning: started %d of %d writer threads (%s); going on with %d\n", started,
                     kSlotCount, std::strerror(refused), started);
        std::fflush(stderr);
    }
    return started;
}

// What reading an option's value found: accepted (no text), refused as no
// number at all (an empty text: the message names the value alone), or
// refused with the reason.
using ValueProblem = std::optional<std::string>;
const ValueProblem kNotANumber = std::string();

// Whole decimal integer: strtol base 10 over the whole value (leading blanks
// and a sign allowed; an empty value reads as 0).
ValueProblem parse_whole(const char* text, std::int64_t& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (*end != '\0')
        return kNotANumber;
    if (errno == ERANGE)
        return std::string("beyond the range of a 64-bit integer");
    out = v;
    return std::nullopt;
}

// A number (strtod) whose integer part, cut toward zero, must lie within
// [lo, hi]; `what` names the quantity in the reason ("a width").
ValueProblem parse_int_part(const char* text, int lo, int hi, const char* what, int& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0')
        return kNotANumber;
    if (!std::isfinite(v))
        return std::string("not a finite number");
    const double t = std::trunc(v);
    if (t < lo || t > hi) {
        if (hi == std::numeric_limits<int>::max())
            return t < lo ? std::string(what) + " must be at least " + std::to_string(lo)
                          : "larger than " + std::to_string(hi);
        return std::string(what) + " must be from " + std::to_string(lo) + " to " + std::to_string(hi);
    }
    out = static_cast<int>(t);
    return std::nullopt;
}

// A frame rate: read in double precision first, so that a value no 32-bit
// float holds is refused as what it is rather than as the infinity or 0 it
// would become; then it must be one an OpenEXR file can carry.
ValueProblem parse_frame_rate(const char* text, float& out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    const bool out_of_range = errno == ERANGE;
    if (end == text || *end != '\0')
        return kNotANumber;
    const std::string too_large = "too large for the frame rate of an OpenEXR file";
    const std::string too_small = "too small for the frame rate of an OpenEXR file";
    if (out_of_range && std::isinf(v))
        return too_large;
    if (out_of_range && !std::signbit(v))
        return too_small;
    if (!std::isfinite(v) || !(v > 0.0))
        return std::string("a frame rate must be a finite number above 0");
    if (v > static_cast<double>(std::numeric_limits<float>::max()))
        return too_large;
    // strtof rounds the text once, to the float nearest to it.
    const float f = std::strtof(text, nullptr);
    if (!std::isnormal(f))
        return too_small;
    if (auto why = braw::frame_rate_problem(f))
        return why;
    out = f;
    return std::nullopt;
}


// Bytes the run will hold per pixel: six slots of floats (12) and halves (8).
constexpr std::uint64_t kBytesPerPixelInFlight = kSlotCount * (12 + 8);

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// A frame size the run can address and allocate: width × height × 12 must
// fit a signed 64-bit size, and the six slots' buffers must fit in memory.
bool frame_size_fits(int width, int height) {
    const std::uint64_t bytes = RawVideoIO::frame_bytes(width, height);
    if (bytes == 0)
        return false;
    const std::uint64_t pixels = bytes / 12;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(pixels, kBytesPerPixelInFlight, &total))
        return false;
    return total <= physical_memory_bytes();
}

// A file input must hold whole frames: a size that is no multiple of the
// frame size means the width or height is wrong, and every frame written
// would be sheared.
std::optional<std::string> whole_frames_problem(const std::string& path, int width, int height) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
        return std::nullopt; // a pipe or device: checked frame by frame as it is read
    const std::uint64_t frame = RawVideoIO::frame_bytes(width, height);
    const auto size = static_cast<std::uint64_t>(sb.st_size);
    if (frame == 0 || size % frame == 0)
        return std::nullopt;
    return "Video file '" + path + "' holds " + std::to_string(size) + " bytes, no whole number of " +
           std::to_string(width) + " x " + std::to_string(height) + " frames of " + std::to_string(frame) +
           " bytes";
}

// A start after the end asks for nothing; an offset that takes a frame
// number below 0 would wrap it round to a twenty-digit one.
std::optional<std::string> range_problem(const Settings& st) {
    const std::int64_t start = st.startFrameIndex;
    if (start > st.endFrameIndex)
        return "Start frame " + std::to_string(start) + " specified with -s option is after end frame " +
               std::to_string(st.endFrameIndex) + " specified with -e option";
    // A start outside the run's range is refused by the run itself.
    if (start < 0 || static_cast<std::uint64_t>(start) >= kMaxFramesPerRun)
        return std::nullopt;
    const auto first = static_cast<__int128>(start) + st.offsetFrame + static_cast<__int128>(kFirstFileNumber);
    if (first < 0)
        return "Invalid offset '" + std::to_string(st.offsetFrame) + "' specified with -o option: frame " +
               std::to_string(start) + " would be numbered " + std::to_string(static_cast<long long>(first)) +
               ", below 0";
    // The last frame the run can write must have a number that fits a
    // signed 64-bit integer, as the -o given does: beyond it neither the
    // number nor the -o a stopped run advises for the rest could be given
    // back on a command line.
    const std::int64_t last =
        std::min<std::int64_t>(st.endFrameIndex, start + static_cast<std::int64_t>(st.maxFramesPerRun) - 1);
    const auto top = static_cast<__int128>(last) + st.offsetFrame + static_cast<__int128>(kFirstFileNumber);
    if (top > std::numeric_limits<std::int64_t>::max())
        return "Invalid offset '" + std::to_string(st.offsetFrame) + "' specified with -o option: frame " +
               std::to_string(last) + " would be numbered beyond " +
               std::to_string(std::numeric_limits<std::int64_t>::max());
    return std::nullopt;
}

std::string frames_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

// The run stopped at its limit with frame `next` of the input still to
// come: what was written, and how to write the rest without replacing it.
// On standard error, whatever the quiet setting, as the input's own
// messages are: a script must not take a cut take for a whole one.
void report_left_over(std::uint64_t next, std::uint64_t frame_bytes, const std::string& prefix) {
    const Settings& st = s_settings;
    const auto number = [&](std::uint64_t i) { return i + static_cast<std::uint64_t>(st.offsetFrame) + kFirstFileNumber; };
    const auto first = static_cast<std::uint64_t>(st.startFrameIndex);
    const fs::path first_file = braw::ExrFrameFileName(st.exrFolder, prefix, number(first));
    const fs::path last_file = braw::ExrFrameFileName(st.exrFolder, prefix, number(next - 1));
    const fs::path next_file = braw::ExrFrameFileName(st.exrFolder, prefix, number(next));
    const std::uint64_t offset = static_cast<std::uint64_t>(st.offsetFrame) + next;
    const std::uint64_t byte = next * frame_bytes;
    std::fprintf(stderr,
                 "Warning: stopped after frame %llu, as one run writes at most %llu frames, and the input goes on: "
                 "%s written, %s to %s in %s\n",
                 static_cast<unsigned long long>(next - 1), static_cast<unsigned long long>(st.maxFramesPerRun),
                 frames_text(s_framesWrittenCount.load()).c_str(), first_file.filename().c_str(),
                 last_file.filename().c_str(), first_file.parent_path().c_str());
    std::fprintf(stderr,
                 "Warning: frames %llu on were not written; to write them without replacing these files, give another "
                 "run the input from byte %llu on (frame %llu; a file can be cut with tail -c +%llu) with -o %llu, "
                 "which numbers them from %s on, or write them into another folder or with another prefix (-p)\n",
                 static_cast<unsigned long long>(next), static_cast<unsigned long long>(byte),
                 static_cast<unsigned long long>(next), static_cast<unsigned long long>(byte + 1),
                 static_cast<unsigned long long>(offset), next_file.filename().c_str());
    std::fflush(stderr);
}

// Why a run wrote nothing: its input held `held` frames, none of them from
// `start` on.
std::string no_frame_reason(const std::string& videoFile, std::uint64_t held, std::uint64_t start) {
    const bool tcp = videoFile == "tcp" && s_settings.port != 0;
    const std::string frames = frames_text(held) + " (0 to " + std::to_string(held - 1) + ")";
    const std::string before = ", before start frame " + std::to_string(start) + ": no frame written";
    if (tcp)
        return held == 0 ? "The TCP client closed the connection before sending a whole frame"
                         : "The TCP client closed the connection after " + frames + before;
    if (videoFile == "pipe")
        return held == 0 ? "Standard input ended before a whole frame"
                         : "Standard input ended after " + frames + before;
    return held == 0 ? "Video file '" + videoFile + "' holds no whole frame"
                     : "Video file '" + videoFile + "' holds only " + frames + ", none from start frame " +
                           std::to_string(start) + " on: no frame written";
}

std::string folder_error_text(const std::string& folder, const std::error_code& ec) {
    return "Cannot create folder '" + folder + "': " + (ec ? ec.message() : std::string("not a folder"));
}

} // namespace

const char* const kUsageText =
    "usage: ferrowind [-p prefix] [-r fps] [-c comp] [-x port] [-w width] [-h height] [-o offsetframenum] "
    "[-s startframe] [-e endframe] [-q] videoFile exrFolder\n"
    "where:\n"
    "  ferrowind: input video file\n"
    " exrFolder: folder to store generated exr files.\n"
    "        -p: prefix for exr files. Default is frame_\n"
    "        -c: specify compression method for exr file. Default is none. -c ? will list compression choices\n"
    "        -o: number to add to offset 1001\n"
    "        -s: frame is the zero based frame index for starting conversion\n"
    "        -e: frame is the zero based frame index for ending conversion inclusive\n"
    "        -q: is quiet mode. No extra information\n"
    "        -z: show progress during transcoding\n"
    "        -x: tcp port to receive video data instead of filename. filename should be tcp\n";

void ResetDecodeSlots() {
    for (int j = 0; j < kSlotCount; ++j) {
        auto& slot = s_decodeBuffers[static_cast<std::size_t>(j)];
        slot.inUse.store(false);
        slot.slotIndex = j;
    }
}

double percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return 0.0;
    return static_cast<double>(done) / static_cast<double>(total) * 100.0;
}

void ShowFeedbackProgress(std::uint64_t total) {
    if (!s_settings.progress)
        return;
    const std::uint64_t done = s_framesDecodedCount.load();
    const int n = std::printf("%5.1f%% Frame %5llu of %5llu       \r", percent_of(done, total),
                              static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    if (n > 0)
        s_feedbackLength = std::max(s_feedbackLength, static_cast<std::size_t>(n));
}

bool ProcessRawVideoFile(const std::string& videoFile, int width, int height, float fps) {
    const Settings& st = s_settings;
    std::string prefix = st.exrFilePrefix;
    braw::ExrMetadata metadata;

    braw::ClearErrors();

    std::error_code ec;
    if (!fs::is_directory(st.exrFolder, ec) && !fs::create_directory(st.exrFolder, ec)) {
        braw::SetError("Failed to create folder '" + st.exrFolder + "' for clip " + videoFile);
        braw::SetError(folder_error_text(st.exrFolder, ec));
        return true;
    }
    if (prefix.empty())
        prefix = "frame_";

    s_framesDecodedCount.store(0);
    s_framesWrittenCount.store(0);
    s_inputLeftOver = false;

    // Before the input is opened: a TCP run would otherwise wait for its
    // client only to refuse the range afterwards.
    const auto start = static_cast<std::uint64_t>(st.startFrameIndex);
    const std::uint64_t limit = st.maxFramesPerRun;
    if (start >= limit) {
        braw::SetError("Invalid frame " + std::to_string(start) + " specified to decode. " +
                       "Must be in range [0, " + std::to_string(limit - 1) + "]");
        return true;
    }

    RawVideoIO input;
    if (st.port != 0 && videoFile == "tcp") {
        switch (input.init(st.port, width, height, st.connectWait)) {
        case TcpSetup::Connected:
            break;
        case TcpSetup::SetupFailed:
            braw::SetError("Failed to receive tcp data");
            return true;
        case TcpSetup::AcceptFailed:
        case TcpSetup::TimedOut:
            return false;
        }
    } else if (!input.init(videoFile, width, height)) {
        braw::SetError("Failed to open video file");
        return true;
    }

    metadata.frame_rate = fps;
    input.set_uncompressed(st.compression == Imf::NO_COMPRESSION);

    {
        std::lock_guard lock(s_slotLock);
        s_running.store(true);
    }
    std::vector<std::thread> writers;
    const int writer_count = start_writers(writers, st.compression, &input);
    // Slots without a writer stay free: the main thread uses the first ones.
    const auto usable = static_cast<std::size_t>(std::max(writer_count, 1));
    std::vector<float> band; // the main thread's, when it writes frames itself

    const std::uint64_t last =
        std::min(static_cast<std::uint64_t>(st.endFrameIndex), start + (limit - 1));
    // The command line refuses an end frame before the start frame; a
    // total of 0 here would be no range, not a wrapped-around count.
    std::uint64_t total = last >= start ? last - start + 1 : 0;
    // A file's frames are known before the first is read: the range is
    // what of it the file holds.
    if (input.positioned())
        total = input.file_frames() > start ? std::min(last + 1, input.file_frames()) - start : 0;

    ShowFeedbackProgress(total);

    std::uint64_t i = 0;
    std::uint64_t handed = 0; // frames given to the writers
    bool input_ended = false;
    bool left_over = false;
    // From here until the writers are joined nothing may leave this
    // function: an allocation that fails while a frame is read or named
    // stops the reading as a failure, and the frames handed on still finish.
    try {
    while (i <= last) {
        if (!st.quiet)
            print_slot_table(stdout, "get decodbuffer");
        FrameDecode* slot = nullptr;
        for (std::size_t k = 0; k < usable; ++k)
            if (!s_decodeBuffers[k].inUse.load(std::memory_order_acquire)) {
                slot = &s_decodeBuffers[k];
                break;
            }
        if (slot == nullptr) {
            wait_for_free_slot();
            continue;
        }
        // A file's frames are read by the writers, and frames before the
        // start frame are not read at all; a stream is read here in order.
        const bool have = input.positioned() ? input.claim_frame(*slot, i) : input.readframe(*slot);
        if (i < start)
            slot->readPending = false;
        if (!have) {
            if (!st.quiet)
                std::printf("readframe return error at frane %lld\n\n", static_cast<long long>(i));
            input_ended = true;
            break;
        }
        if (i >= start) {
            const auto number = i + static_cast<std::uint64_t>(st.offsetFrame) + kFirstFileNumber;
            slot->frameIndex = i;
            slot->fileName = braw::ExrFrameFileName(st.exrFolder, prefix, number);
            slot->metadata = metadata;
            if (writer_count > 0)
                hand_to_writer(*slot);
            else
                write_slot(*slot, st.compression, &input, band);
            ++handed;
        }
        ShowFeedbackProgress(total);
        ++i;
        if (braw::HasError())
            break;
    }
    // Where the input ended, the frames it held are all there was to write;
    // a last frame cut short is not one of them.
    if ((input_ended && (!braw::HasError() || input.cut_bytes() > 0)) || i > last)
        total = handed;
    // The limit, not the end frame asked for, ended the reading: whether the
    // input goes on decides whether this run wrote all it was given. Looked
    // at while the writers finish.
    const bool at_limit = i > last && last < static_cast<std::uint64_t>(st.endFrameIndex);
    left_over = at_limit && !braw::HasError() && input.goes_on(i);
    // An input that ends before the range begins leaves nothing written:
    // that is no success.
    if (handed == 0 && !braw::HasError())
        braw::SetError(no_frame_reason(videoFile, i, start));
    } catch (const std::bad_alloc&) {
        note_out_of_memory("reading", i);
        left_over = false;
    }

    stop_writers();
    if (!st.quiet)
        std::printf("wait for threads to finish");
    // Every freed slot raises the signal: wake on each and look again.
    for (;;) {
        if (!st.quiet)
            print_slot_table(stderr, "WaitForAllDone");
        if (!any_slot_in_use())
            break;
        wait_for_free_slot();
    }
    for (auto& w : writers)
        w.join();
    ++s_filesTranscodedCount;

    if (!st.quiet) {
        if (st.progress) {
            std::printf("%*s\r", static_cast<int>(s_feedbackLength), "");
            s_feedbackLength = 0;
        }
        const double pct = percent_of(s_framesWrittenCount.load(), total);
        const auto percent = static_cast<unsigned>(std::clamp(pct, 0.0, 4294967295.0));
        // A run stopped at its limit wrote all of its range, but not all of
        // its input: no "OK", the warning below says why.
        // An input that ended inside its last frame, and nothing else
        // wrong: the whole frames are written, the run still fails (a frame
        // was lost), and the line says which way.
        const bool only_cut = input.cut_bytes() > 0 && braw::QueuedErrors().size() == 1;
        if (only_cut)
            std::printf("Transcoded  File: %s  %3u%% CUT SHORT (the input ended inside frame %llu)\n",
                        videoFile.c_str(), percent, static_cast<unsigned long long>(input.cut_frame()));
        else if (braw::HasError())
            std::printf("Transcoded  File: %s  %3u%% %s\n", videoFile.c_str(), percent, "FAIL");
        else if (left_over)
            std::printf("Transcoded  File: %s  %3u%% STOPPED\n", videoFile.c_str(), percent);
        else
            std::printf("Transcoded  File: %s  %3u%% OK\n", videoFile.c_str(), percent);
    }
    // A write that failed while the last frames drained makes the run a
    // failure, said as such; otherwise the input's rest is the news.
    if (left_over && !braw::HasError()) {
        s_inputLeftOver = true;
        report_left_over(i, input.frame_size_bytes(), prefix);
    }
    return true;
}

ParseOutcome ParseCommandLine(int argc, const char* const* argv, Settings& settings) {
    bool refused = false;
    bool compressionList = false;
    int a = 1;

    auto missing = [&](const std::string& msg) {
        braw::SetError(msg);
        refused = true;
    };

    while (a < argc && argv[a][0] == '-') {
        const std::string arg = argv[a];
        if (arg.size() != 2) {
            braw::SetError("Missing option specifier");
            refused = true;
            break;
        }
        const char opt = arg[1];
        const char* value = (a + 1 < argc) ? argv[a + 1] : nullptr;
        const std::string v = value ? value : "";
        auto takes = [&]() { a += 2; };
        switch (opt) {
        case 'c':
            if (!value) {
                missing("No compression method specified with -c option");
                break;
            }
            if (v == "?") {
                compressionList = true;
            } else if (auto c = braw::compression_from_name(v)) {
                settings.compression = *c;
            } else {
                missing("Invalid compression method '" + v + "' specified with -c option");
                break;
            }
            takes();
            break;
        case 'e':
        case 'f':
        case 'o':
        case 's': {
            if (!value) {
                missing(std::string("No frame specified with -") + opt + " option");
                break;
            }
            std::int64_t n = 0;
            if (auto why = parse_whole(value, n)) {
                missing(braw::InvalidOptionValue("frame index", v, opt, *why));
                break;
            }
            if (opt == 'e')
                settings.endFrameIndex = n;
            else if (opt == 'o')
                settings.offsetFrame = n;
            else if (opt == 's')
                settings.startFrameIndex = n;
            takes();
            break;
        }
        case 'h':
        case 'w':
        case 'x': {
            if (!value) {
                missing(std::string("No integer specified with -") + opt + " option");
                break;
            }
            int n = 0;
            // A port that does not fit 16 bits would silently bind another
            // one; a frame needs at least one pixel each way.
            const int hi = opt == 'x' ? 65535 : std::numeric_limits<int>::max();
            const int lo = opt == 'x' ? 0 : 1;
            const char* what = opt == 'h' ? "height" : opt == 'w' ? "width" : "port";
            const char* quantity = opt == 'h' ? "a height" : opt == 'w' ? "a width" : "a port";
            if (auto why = parse_int_part(value, lo, hi, quantity, n)) {
                missing(braw::InvalidOptionValue(what, v, opt, *why));
                break;
            }
            (opt == 'h' ? settings.height : opt == 'w' ? settings.width : settings.port) = n;
            takes();
            break;
        }
        case 'p':
            if (!value) {
                missing("No prefix specified with -p option");
                break;
            }
            settings.exrFilePrefix = v;
            takes();
            break;
        case 'r': {
            if (!value) {
                missing("No value specified with -r option");
                break;
            }
            float f = 0;
            // Every file carries the rate: NaN or infinity would be written
            // as a rate of 0/0 or 1/0.
            if (auto why = parse_frame_rate(value, f)) {
                missing(braw::InvalidOptionValue("framerate", v, 'r', *why));
                break;
            }
            settings.fps = f;
            takes();
            break;
        }
        case 'q':
            settings.quiet = true;
            ++a;
            break;
        case 'z':
            settings.progress = true;
            ++a;
            break;
        default:
            ++a; // unknown letters are skipped and take no value
            break;
        }
        if (refused)
            break;
    }

    if (!refused) {
        if (auto why = range_problem(settings)) {
            braw::SetError(*why);
            refused = true;
        }
    }
    if (!refused) {
        if (settings.width < 1 || settings.height < 1) {
            refused = true;
        } else if (!frame_size_fits(settings.width, settings.height)) {
            braw::SetError("Frame size " + std::to_string(settings.width) + " x " +
                           std::to_string(settings.height) + " is too large to be held in memory");
            refused = true;
        }
    }
    if (!refused) {
        const int left = argc - a;
        if (left >= 3) {
            braw::SetError("Invalid number of command line arguments");
            refused = true;
        } else if (left == 0) {
            braw::SetError("Missing required Blackmagic RAW file/folder and exrFolder parameters");
            refused = true;
        }
    }
    if (!refused) {
        std::string video = braw::normalisePath(argv[a]);
        if (video != "pipe" && video != "tcp") {
            std::error_code ec;
            video = fs::absolute(video, ec).string();
            if (!fs::exists(video, ec)) {
                braw::SetError("Video file '" + video + "' not found");
                refused = true;
            } else if (auto why = whole_frames_problem(video, settings.width, settings.height)) {
                braw::SetError(*why);
                refused = true;
            }
        }
        settings.brawFile = video;
    }
    if (!refused) {
        if (argc - a < 2) {
            braw::SetError("exrfolder missing ");
            refused = true;
        } else {
            std::error_code ec;
            std::string folder = fs::absolute(braw::normalisePath(argv[a + 1]), ec).string();
            const std::string video = settings.brawFile;
            const bool video_is_path = video != "pipe" && video != "tcp";
            if (video_is_path && atomic_file::same_file(folder, video)) {
                braw::SetError("exrfolder '" + folder + "' is the video file '" + video + "'");
                refused = true;
            } else if (!fs::is_directory(folder, ec) && !fs::create_directory(folder, ec)) {
                braw::SetError("exrfolder '" + folder + "' is not valid");
                braw::SetError(folder_error_text(folder, ec));
                refused = true;
            } else if (const int err = braw::probe_writable_folder(folder); err != 0) {
                braw::SetError("exrfolder '" + folder + "' is not valid");
                braw::SetError("Cannot create a file in folder '" + folder + "': " + std::strerror(err));
                refused = true;
            }
            if (!folder.ends_with('/'))
                folder += '/';
            settings.exrFolder = folder;
            // A frame file must never replace the input it is read from
            // (a frame of an earlier run read back in, a link to the input).
            if (!refused && video != "tcp") {
                const std::string prefix = settings.exrFilePrefix.empty() ? "frame_" : settings.exrFilePrefix;
                const std::string input = video_is_path ? video : "/dev/stdin";
                if (auto why = braw::output_replacing_input({{folder, prefix}}, {input})) {
                    braw::SetError(*why);
                    refused = true;
                }
            }
        }
    }

    if (!refused)
        return ParseOutcome::Run;
    return compressionList ? ParseOutcome::CompressionList : ParseOutcome::Refused;
}

namespace {
int run_program(int argc, const char* const* argv);
} // namespace

int Run(int argc, const char* const* argv) {
    try {
        return run_program(argc, argv);
    } catch (const std::bad_alloc&) {
        // Outside the frames (those fail the run themselves): the command
        // line, opening the input or the closing lines. Said without
        // allocating, after whatever was queued.
        braw::PrintErrors(stdout);
        std::fputs("Error: out of memory\n", stdout);
        std::fflush(stdout);
        return 1;
    }
}

namespace {

int run_program(int argc, const char* const* argv) {
    if (argc < 2) {
        std::fputs(kUsageText, stdout);
        return 1;
    }
    braw::ClearErrors();
    switch (ParseCommandLine(argc, argv, s_settings)) {
    case ParseOutcome::CompressionList:
        braw::PrintCompressionList(stdout);
        return 1;
    case ParseOutcome::Refused:
        braw::PrintErrors(stdout);
        std::fputs(kUsageText, stdout);
        return 1;
    case ParseOutcome::Run:
        break;
    }
    const Settings& st = s_settings;

    if (!st.quiet)
        std::printf("Default thread count %d\n", Imf::globalThreadCount());
    // The six slot writers are the parallelism: OpenEXR's own pool would run
    // each writer's blocks on threads of its own, a pool nested in ours that
    // costs a hand-off per scan-line block and buys nothing once every core
    // writes a frame. Without threads OpenEXR works in the calling thread.
    Imf::setGlobalThreadCount(0);

    ResetDecodeSlots();
    const std::time_t started = std::time(nullptr);
    const auto started_steady = std::chrono::steady_clock::now();
    if (!st.quiet)
        std::printf("Transcoding file %s\n", st.brawFile.c_str());

    braw::ClearErrors();
    if (!ProcessRawVideoFile(st.brawFile, st.width, st.height, st.fps))
        return 1; // the TCP client never came: end at once, as a failure
    braw::PrintErrors(stdout);

    // A run stopped at its limit with input left over wrote only part of
    // what it was given: no success, although nothing failed.
    const int status = braw::HasError() || s_inputLeftOver ? 1 : 0;
    if (!st.quiet) {
        const long elapsed = static_cast<long>(std::time(nullptr) - started);
        // The rate over the time measured finely: a run shorter than a second
        // has a rate too, and one that wrote nothing has a rate of 0.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_steady).count();
        const std::uint64_t written = s_framesWrittenCount.load();
        const double fps = written > 0 && seconds > 0.0 ? static_cast<double>(written) / seconds : 0.0;
        std::fprintf(stderr, "\nrc %d\n", status);
        std::fprintf(stderr, "\n*************** elapsed secs %ld %.2f fps\n\n\n", elapsed, fps);
        std::fflush(stderr);
    }
    return status;
}

} // namespace

} // namespace ferrowind
