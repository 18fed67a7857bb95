#include "braw/quellmark_ring.hpp"

#include "core/workers.hpp"

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "braw/Errors.hpp"
#include "braw/quellmark_options.hpp"

namespace quellmark {

RingBuffer<MyRaw> firstring(kRingRecords);
std::atomic<bool> s_running{true};
std::atomic<std::uint64_t> s_framesWrittenCount{0};

bool resizePixelBuffer(braw::ScanLineFrameBuffer& buffer, std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return false;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(braw::scan_line_chunk_bytes(static_cast<std::size_t>(width)),
                               static_cast<std::size_t>(height), &bytes))
        return false;
    return buffer.ensure(bytes);
}

namespace {

workers::Pool& conversion_pool() {
    static workers::Pool pool;
    return pool;
}

}  // namespace

void hold_image(MyRaw& record, IBlackmagicRawProcessedImage* image, const float* rgb, std::int32_t width,
                std::int32_t height) {
    image->AddRef();
    record.image.reset(image);
    record.rgb = rgb;
    record.width = width;
    record.height = height;
}

bool fill_record(MyRaw& record, const float* rgb, std::int32_t width, std::int32_t height) {
    if (!resizePixelBuffer(record.lines, width, height)) return false;
    record.width = width;
    record.height = height;
    // Split over the cores in bands of about a million pixels: the SDK holds
    // only a few frames at a time, so one thread per frame would leave cores
    // idle, while smaller bands cost more in thread wake-ups than they save.
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::size_t chunk = braw::scan_line_chunk_bytes(w);
    const std::size_t band_rows = std::max<std::size_t>(1, (std::size_t(1) << 20) / w);
    char* lines = record.lines.data.get();
    conversion_pool().for_each_index((h + band_rows - 1) / band_rows, [&](std::size_t k) {
        const std::size_t end = std::min(h, (k + 1) * band_rows);
        for (std::size_t y = k * band_rows; y < end; ++y)
            braw::scan_line_from_interleaved_rgb(rgb + 3 * y * w, lines + y * chunk + 8, w);
    });
    return true;
}

unsigned long long frame_number(std::uint32_t frame_index, std::int64_t start_frame) {
    // Unsigned arithmetic, as the numbering has always been computed.
    return static_cast<unsigned long long>(FRAMEOFFSET) + frame_index - static_cast<unsigned long long>(start_frame);
}

void write_record(MyRaw& record, std::int64_t start_frame) {
    const unsigned long long number = frame_number(record.frame_index, start_frame);
    const std::string name = braw::ExrFrameFileName(record.file_stem, "", number);
    if (name.size() > kMaxFileName) {
        braw::SetError("File name for frame " + std::to_string(number) + " is longer than " +
                       std::to_string(kMaxFileName) + " bytes; frame not written");
        return;
    }
    const braw::ExrMetadata metadata = record.metadata;
    bool written = false;
    if (record.image) {
        const float* rgb = record.rgb;
        const auto w = static_cast<std::size_t>(record.width);
        written = braw::WriteUncompressedFrame(
                      [&](std::size_t y, char* line) {
                          braw::scan_line_from_interleaved_rgb(rgb + 3 * y * w, line, w);
                          return true;
                      },
                      record.width, record.height, metadata, name) == braw::WriteOutcome::Written;
    } else {
        written = braw::WriteScanLineFrame(record.lines.data.get(), record.width, record.height, metadata, name,
                                           s_compression);
    }
    if (written)
        s_framesWrittenCount.fetch_add(1);
    else
        std::fprintf(stderr, "Error writing raw frame: %d\n", static_cast<int>(0x80000008u));
}

namespace {

// Whether the records are written by the threads that deliver them: no
// writer thread could start.
std::atomic<bool> s_writeOnDelivery{false};

// Writes the record and puts it back on the empty list. An allocation that
// fails on the way fails the frame, said with the step, and the record
// still goes back: the clip then ends as failed instead of waiting for it.
void write_and_return(RingBuffer<MyRaw>& ring, MyRaw& record) {
    try {
        write_record(record, s_startFrameIndex);
    } catch (const std::bad_alloc&) {
        braw::SetErrorf("Out of memory while writing frame %u", record.frame_index);
    }
    // The SDK's buffer goes back to it before the record is free again.
    record.image.reset();
    record.rgb = nullptr;
    ring.PutEmpty(&record);
}

}  // namespace

void deliver(RingBuffer<MyRaw>& ring, MyRaw* record) {
    if (s_writeOnDelivery.load(std::memory_order_acquire))
        write_and_return(ring, *record);
    else
        ring.PutFilled(record);
}

void WriterPool::start(std::size_t threads) {
    stop();
    s_running.store(true);
    ring_.Restart();
    started_ = true;
    const int refused = workers::start_threads(threads_, threads, [this](std::size_t) { return [this] { run(); }; });
    s_writeOnDelivery.store(threads_.empty(), std::memory_order_release);
    if (threads_.size() < threads && !said_) {
        said_ = true;
        char line[160];
        const int n =
            threads_.empty()
                ? std::snprintf(line, sizeof line,
                                "started 0 of %zu EXR writer threads (%s); each frame is written as it is decoded",
                                threads, std::strerror(refused))
                : std::snprintf(line, sizeof line, "started %zu of %zu EXR writer threads (%s); going on with %zu",
                                threads_.size(), threads, std::strerror(refused), threads_.size());
        workers::report_shortfall(
            std::string_view(line, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
    }
}

void WriterPool::stop() {
    if (!started_) return;
    started_ = false;
    ring_.WaitAllEmpty();
    s_running.store(false);
    ring_.Stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void WriterPool::run() {
    for (;;) {
        if (!s_running.load() && ring_.AllEmpty()) return;
        MyRaw* record = ring_.GetFilled();
        // Null only once the ring stops, which the pool does after every
        // record came home: nothing is left to write.
        if (!record) return;
        write_and_return(ring_, *record);
    }
}

}  // namespace quellmark
