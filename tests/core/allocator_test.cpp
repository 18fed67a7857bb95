// The allocator's arenas are capped unless the environment sets their
// number, and threads get stacks of a set size.
#include "core/allocator.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include "support/sanitized.hpp"

namespace {

using test_support::kSanitized;

TEST(Allocator, ArenasAreCappedUnlessTheEnvironmentSetsThem) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers bring an allocator of their own";
    ::setenv("MALLOC_ARENA_MAX", "8", 1);
    EXPECT_FALSE(allocator::bound());
    ::unsetenv("MALLOC_ARENA_MAX");
    EXPECT_TRUE(allocator::bound());
}

// The stack size threads get without one of their own. (A thread's own
// attributes would not show it here: glibc hands a new thread a cached
// stack of an earlier one, up to four times the size asked for, and this
// process has run threads before.)
std::size_t default_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

TEST(Allocator, ThreadsStartedAfterStartUpGetTheSetStack) {
    if (kSanitized) GTEST_SKIP() << "sanitizer builds keep the default stacks";
    if (default_stack() <= allocator::kThreadStack) GTEST_SKIP() << "the stack limit already gives less";
    EXPECT_EQ(allocator::size_thread_stacks(), allocator::kThreadStack);
    EXPECT_EQ(default_stack(), allocator::kThreadStack);
}

}  // namespace
