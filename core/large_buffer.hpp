// Whole-frame buffers: zeroed memory of its own mapping, in huge pages where
// the system offers them. A frame streams through such a buffer once per
// frame, and with 4 KiB pages the page faults and address translations
// alone cost the conversions a good part of their time. A fresh mapping is
// zero already, so nothing is cleared twice, and the memory goes back to the
// system as soon as the buffer is released.
#pragma once

#include <atomic>
#include <cstddef>

namespace large_buffer {

// Failure injection for tests, as in workers::inject: a counter set to
// k > 0 makes the k-th allocation from then on fail (return null), once;
// 0 (the default) injects nothing.
namespace inject {
inline std::atomic<unsigned> failing_allocation{0};
}  // namespace inject

// `bytes` of zeroed memory aligned to 2 MiB, or null when the memory is not
// there. Give it back with release (or Deleter).
void* allocate(std::size_t bytes);
void release(void* p) noexcept;

struct Deleter {
    void operator()(void* p) const noexcept { release(p); }
};

}  // namespace large_buffer
