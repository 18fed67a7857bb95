#pragma once
// The buffers of the EXR writer's output streams that ended, kept for the
// next frames: a fresh mebibyte per frame would be handed back to the
// system and cost its page faults again on every frame. The places are
// fixed, so that giving one back never allocates (it runs as a stream is
// destroyed, when memory may have run out); a buffer beyond them is freed.
// Not one buffer per thread: a thread's first object with a destructor
// makes the C library allocate, and it aborts the process when that fails.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace braw {

struct StreamBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
};

class BufferShelf {
public:
    static constexpr std::size_t kPlaces = 32;

    // The buffer given back last, or an empty one when none is kept.
    StreamBuffer take() {
        std::lock_guard lock(mutex_);
        if (count_ == 0) return {};
        return std::move(shelf_[--count_]);
    }
    // Keeps `buffer` when a place is free; otherwise it is freed.
    void give(StreamBuffer&& buffer) noexcept {
        std::lock_guard lock(mutex_);
        if (count_ < shelf_.size()) shelf_[count_++] = std::move(buffer);
    }
    // The buffers kept now.
    std::size_t kept() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::array<StreamBuffer, kPlaces> shelf_;
    std::size_t count_ = 0;
};

} // namespace braw
