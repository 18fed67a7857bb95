// The allocator's arenas are capped unless the environment sets their
// number.
#include "core/allocator.hpp"

#include <gtest/gtest.h>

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

}  // namespace
