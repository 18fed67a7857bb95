#pragma once
// Running out of memory in the matting tool: how it is recognised, wherever
// it shows (an allocation that throws, OpenCV's "Insufficient memory", or a
// library that only reports failure), and the failures tests can inject.
#include <atomic>
#include <cstddef>
#include <exception>
#include <new>

namespace dovrath {

// Ends the run: memory ran out in the step named, an action and the file it
// was done to ("reading frames/camo_00003.png"), cut to fit. Making one
// allocates nothing, so it can be thrown when nothing is left.
class OutOfMemory : public std::bad_alloc {
public:
    OutOfMemory(const char* action, const char* subject) noexcept;
    const char* what() const noexcept override { return "out of memory"; }
    const char* step() const noexcept { return step_; }

private:
    char step_[320];
};

// Whether the exception says that memory ran out: std::bad_alloc (also
// OutOfMemory) or OpenCV's "Insufficient memory" (StsNoMem).
bool isOutOfMemory(const std::exception_ptr& e) noexcept;

// Some libraries report a failed allocation as a plain failure (libpng
// inside OpenCV's reader and encoder, a layer of the network that gives no
// output): a frame that was there when counted and does not load, a network
// that gives no matte, an encoder that refuses a matte. Such a failure is
// taken for memory running out when this much more cannot be allocated at
// that moment. The probe is fixed, and larger than a 4K frame, so that
// neither a small nor a huge frame changes what it says.
inline constexpr std::size_t kSpareMemoryProbe = std::size_t{32} << 20;
bool memoryToSpare() noexcept;

// Failure injection for tests: a counter set to k > 0 makes the k-th event
// of its kind from then on fail, once; 0 (the default) injects nothing.
namespace inject {
// Loading a frame throws std::bad_alloc.
inline std::atomic<unsigned> frame_read_out_of_memory{0};
// Loading a frame gives no image and no reason, as libpng's failed
// allocations do inside OpenCV's reader.
inline std::atomic<unsigned> frame_read_fails{0};
// The network throws OpenCV's "Insufficient memory".
inline std::atomic<unsigned> network_out_of_memory{0};
// The network gives no result.
inline std::atomic<unsigned> network_fails{0};
// Encoding a matte throws std::bad_alloc.
inline std::atomic<unsigned> matte_write_out_of_memory{0};
// The PNG encoder refuses a matte without saying why.
inline std::atomic<unsigned> matte_write_fails{0};
// The spare-memory probe finds nothing to spare.
inline std::atomic<unsigned> no_memory_to_spare{0};

// Whether this event is the one to fail.
inline bool fires(std::atomic<unsigned>& counter) noexcept {
    unsigned k = counter.load(std::memory_order_relaxed);
    while (k > 0 && !counter.compare_exchange_weak(k, k - 1, std::memory_order_relaxed)) {
    }
    return k == 1;
}
}  // namespace inject

}  // namespace dovrath
