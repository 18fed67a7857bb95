// Allocations that fail on demand, for the tests of what the transcoders do
// when memory runs out at one particular allocation: this test program
// replaces the global operator new (and delete) with one that can be told
// to fail, and whole-frame buffers fail through large_buffer's seam.
#pragma once

#include <cstdint>

namespace failing_new {

// The k-th allocation through operator new from now on, on any thread,
// throws std::bad_alloc (the nothrow forms return null); 0 fails none
// (and leaves fired() as it was).
void fail_nth(unsigned k);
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
