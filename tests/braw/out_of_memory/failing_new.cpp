#include "failing_new.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace failing_new {

namespace {

std::atomic<unsigned> g_countdown{0};
std::atomic<unsigned> g_then{0};      // the countdown after the first failure
std::atomic<bool> g_malloc{false};    // malloc and its kin count too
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
    // The next countdown, if any, starts with the allocation after this one.
    g_countdown.store(g_then.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    return true;
}

}  // namespace

}  // namespace failing_new

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
namespace failing_new::detail {
void* system_malloc(std::size_t size) noexcept { return std::malloc(size); }
}  // namespace failing_new::detail
#else
// The C library's own allocator, under the names it exports for programs
// that replace malloc; free stays the C library's.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t n, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);

namespace failing_new::detail {
void* system_malloc(std::size_t size) noexcept { return __libc_malloc(size); }
bool malloc_fails() noexcept {
    if (!g_malloc.load(std::memory_order_relaxed) || !fails()) return false;
    errno = ENOMEM;
    return true;
}
}  // namespace failing_new::detail

extern "C" void* malloc(std::size_t size) {
    return failing_new::detail::malloc_fails() ? nullptr : __libc_malloc(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    return failing_new::detail::malloc_fails() ? nullptr : __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
    // A realloc that frees (size 0) is no allocation.
    if (size != 0 && failing_new::detail::malloc_fails()) return nullptr;
    return __libc_realloc(p, size);
}
#endif

namespace failing_new {

namespace {

void* allocate(std::size_t size) noexcept {
    // As malloc fails: with errno set, which some libraries report.
    if (fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return detail::system_malloc(size == 0 ? 1 : size);
}

}  // namespace

void fail_nth(unsigned k, unsigned then) {
    if (k > 0) g_fired.store(false);
    g_then.store(k > 0 ? then : 0);
    g_countdown.store(k);
}

void count_malloc(bool on) { g_malloc.store(on && kCanFailMalloc); }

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
