// Allocations that fail on demand, for the tests of what the transcoders do
// when memory runs out at one particular allocation: this test program
// replaces the global operator new (and delete) with one that can be told
// to fail, and whole-frame buffers fail through large_buffer's seam.
#pragma once

#include <cstdint>

namespace failing_new {

// The k-th allocation through operator new from now on, on any thread,
// throws std::bad_alloc (the nothrow forms return null); 0 fails none
// (and leaves fired() as it was). With `then` > 0 the then-th allocation
// after that one fails as well: memory that runs out fails a large request
// first and then one of the small ones that handling the failure makes.
void fail_nth(unsigned k, unsigned then = 0);

// Whether this build lets the program replace malloc as well: not under the
// sanitizers, whose own allocator a replacement would bypass.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCanFailMalloc = false;
#else
inline constexpr bool kCanFailMalloc = true;
#endif

// While on (and where kCanFailMalloc), malloc, calloc and realloc are
// counted and failed with operator new: the allocations of the C libraries
// beneath, such as zlib's inside OpenEXR's compression.
void count_malloc(bool on);
// Whether the allocation armed by fail_nth has failed.
bool fired();

// Counts allocations through operator new while it lives: how many a step
// makes, to know how far a sweep over them must go.
class Count {
public:
    Count();
    ~Count();
    std::uint64_t allocations() const;

private:
    std::uint64_t start_;
};

}  // namespace failing_new
