/*
 * Keeps the innermost step's name in one process-wide atomic; a Scope swaps its name in and,
 * unless an exception is unwinding past it, puts the previous name back.
 */
#include "core/memory_step.hpp"

#include <atomic>
#include <exception>

namespace memory_step {

namespace {
std::atomic<const char*> g_step{nullptr};
}

Scope::Scope(const char* name) noexcept
    : previous_(g_step.exchange(name, std::memory_order_relaxed)), exceptions_(std::uncaught_exceptions()) {}

Scope::~Scope() {
    if (std::uncaught_exceptions() > exceptions_) return;  // leave the failing step's name
    g_step.store(previous_, std::memory_order_relaxed);
}

const char* current() noexcept { return g_step.load(std::memory_order_relaxed); }

}  // namespace memory_step
