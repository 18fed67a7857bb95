#include "failing_new.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace failing_new {

namespace {

std::atomic<unsigned> g_countdown{0};
std::atomic<bool> g_fired{false};
std::atomic<int> g_counting{0};
std::atomic<std::uint64_t> g_count{0};

// Whether this allocation is the one to fail.
bool fails() noexcept {
    if (g_counting.load(std::memory_order_relaxed) > 0) g_count.fetch_add(1, std::memory_order_relaxed);
    unsigned k = g_countdown.load(std::memory_order_relaxed);
    while (k > 0 && !g_countdown.compare_exchange_weak(k, k - 1, std::memory_order_relaxed)) {
    }
    if (k != 1) return false;
    g_fired.store(true, std::memory_order_relaxed);
    return true;
}

void* allocate(std::size_t size) noexcept {
    // As malloc fails: with errno set, which some libraries report.
    if (fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void fail_nth(unsigned k) {
    if (k > 0) g_fired.store(false);
    g_countdown.store(k);
}

bool fired() { return g_fired.load(); }

Count::Count() : start_(g_count.load()) { g_counting.fetch_add(1); }
Count::~Count() { g_counting.fetch_sub(1); }
std::uint64_t Count::allocations() const { return g_count.load() - start_; }

}  // namespace failing_new

// Every form the libraries may call, so that each allocation is freed by the
// same allocator that made it (the sanitizers check that).
void* operator new(std::size_t size) {
    if (void* p = failing_new::allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = failing_new::allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return failing_new::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return failing_new::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// An allocation failing inside the RAW SDK's stand-in or inside OpenEXR
// unwinds through code that was not written for it to throw through (the
// stand-in's COM-style calls, OpenEXR's constructors) and loses what they
// had allocated on the way: their leaks, not the programs', and only where
// the failure is injected.
extern "C" const char* __lsan_default_suppressions() { return "leak:braw/sdk/\nleak:libOpenEXR\n"; }
