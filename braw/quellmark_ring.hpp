#pragma once
// The ring of decoded frame records between the RAW SDK's callback threads
// and the EXR writer threads, and the writer pool that drains it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "braw/ExrWriter.hpp"
#include "braw/sdk/raw_sdk.hpp"

namespace quellmark {

// Drops the record's reference to an SDK image.
struct ReleaseImage {
    void operator()(IBlackmagicRawProcessedImage* image) const { image->Release(); }
};
using HeldImage = std::unique_ptr<IBlackmagicRawProcessedImage, ReleaseImage>;

// One decoded frame on its way to an EXR file, in one of two forms.
// Without compression the record holds the SDK's image itself and the
// writer converts it line by line straight into the file's stream buffer,
// as ferrowind converts its input: the frame's halves never go through
// main memory. With compression, where a writer takes far longer per frame
// and holding images would keep many of the SDK's buffers busy, the image is
// converted as it is taken from the SDK, into `lines`, laid out as the
// scan-line chunks of an uncompressed file that OpenEXR then reads through
// per-channel slices. That buffer is kept from frame to frame and only ever
// grows.
struct MyRaw {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t frame_index = 0;   // zero-based frame of the clip
    braw::ExrMetadata metadata;
    std::string file_stem;           // output folder + prefix; "_NNNNN.exr" follows
    HeldImage image;                 // without compression: the SDK's image
    const float* rgb = nullptr;      // its interleaved red, green, blue floats
    braw::ScanLineFrameBuffer lines; // with compression: the image as scan-line chunks
};

// Grows `buffer` to hold the chunks of a width × height frame when it is
// empty or smaller; false when that size cannot be held.
bool resizePixelBuffer(braw::ScanLineFrameBuffer& buffer, std::int32_t width, std::int32_t height);

// Takes a reference to the SDK's image, whose samples `rgb` are (interleaved
// red, green, blue floats, rows top-down), for the writer to convert.
void hold_image(MyRaw& record, IBlackmagicRawProcessedImage* image, const float* rgb, std::int32_t width,
                std::int32_t height);

// Sets the record's size and converts `rgb` (interleaved red, green, blue
// floats, rows top-down) into its lines. False when they cannot be
// allocated.
bool fill_record(MyRaw& record, const float* rgb, std::int32_t width, std::int32_t height);

// A fixed pool of records handed between producers and consumers through two
// stacks, each with a condition variable. Stopping makes both Get operations
// return null at once, even when records are there.
template <typename T>
class RingBuffer {
public:
    // Both lists have room for every record from the start: handing a
    // record on never allocates, so it cannot fail when memory runs out and
    // leave the record in no list, with the clip's end waiting for it.
    explicit RingBuffer(std::size_t n) : items_(n) {
        empty_.reserve(n);
        filled_.reserve(n);
        for (auto& item : items_) empty_.push_back(&item);
    }

    T* GetEmpty() { return take(empty_, empty_cv_); }
    T* GetFilled() { return take(filled_, filled_cv_); }
    void PutFilled(T* item) { put(filled_, filled_cv_, item); }
    void PutEmpty(T* item) { put(empty_, empty_cv_, item); }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            done_.store(true);
        }
        empty_cv_.notify_all();
        filled_cv_.notify_all();
    }
    void Restart() {
        std::lock_guard lock(mutex_);
        done_.store(false);
    }
    // Blocks until every record is back on the empty list.
    void WaitAllEmpty() {
        std::unique_lock lock(mutex_);
        home_cv_.wait(lock, [&] { return empty_.size() == items_.size(); });
    }
    std::size_t EmptyCount() {
        std::lock_guard lock(mutex_);
        return empty_.size();
    }
    std::size_t count() const { return items_.size(); }
    bool AllEmpty() { return EmptyCount() == count(); }

private:
    T* take(std::vector<T*>& list, std::condition_variable& cv) {
        std::unique_lock lock(mutex_);
        cv.wait(lock, [&] { return !list.empty() || done_.load(); });
        if (done_.load()) return nullptr;
        T* item = list.back();
        list.pop_back();
        return item;
    }
    void put(std::vector<T*>& list, std::condition_variable& cv, T* item) noexcept {
        bool all_home = false;
        {
            std::lock_guard lock(mutex_);
            list.push_back(item);
            all_home = empty_.size() == items_.size();
        }
        cv.notify_one();
        if (all_home) home_cv_.notify_all();
    }

    std::vector<T> items_;
    std::vector<T*> empty_, filled_;
    std::mutex mutex_;
    std::condition_variable empty_cv_, filled_cv_;
    std::condition_variable home_cv_;  // all records are on the empty list
    std::atomic<bool> done_{false};
};

// Decoded frames waiting for, or being written by, a writer: as many as
// ferrowind's slots, so that as many files are written at once (a file's
// own writes go one at a time through the file system).
inline constexpr std::size_t kRingRecords = 6;

inline constexpr std::int32_t FRAMEOFFSET = 1001;
// snprintf-sized limit of a frame file name: a longer one is refused rather
// than cut, since cut names would make every frame overwrite one file.
inline constexpr std::size_t kMaxFileName = 1023;

extern RingBuffer<MyRaw> firstring;
extern std::atomic<bool> s_running;
// Files of the current clip written whole (reset by each clip).
extern std::atomic<std::uint64_t> s_framesWrittenCount;

// The frame number in the file name: the first frame of the range is 1001.
unsigned long long frame_number(std::uint32_t frame_index, std::int64_t start_frame);

// Converts and writes one record; the outcome is queued on the error list.
void write_record(MyRaw& record, std::int64_t start_frame);

// Hands a filled record of `ring` to the writers. When no writer thread
// runs, the calling thread writes it itself, and the record is back on the
// empty list when this returns.
void deliver(RingBuffer<MyRaw>& ring, MyRaw* record);

// Writer threads draining `ring`, one per record, started afresh for each
// clip. As many start as the system lets start (said once for the pool's
// life when fewer); with none, the threads that deliver the records write them.
class WriterPool {
public:
    explicit WriterPool(RingBuffer<MyRaw>& ring) : ring_(ring) {}
    ~WriterPool() { stop(); }
    void start(std::size_t threads = kRingRecords);
    // Waits for every record to be back on the empty list, then ends the
    // writers. The producers must have stopped first.
    void stop();
    // Writer threads running.
    std::size_t size() const { return threads_.size(); }

private:
    void run();
    RingBuffer<MyRaw>& ring_;
    std::vector<std::thread> threads_;
    bool started_ = false;
    bool said_ = false;  // a shortfall was reported (once for the pool's life)
};

}  // namespace quellmark
