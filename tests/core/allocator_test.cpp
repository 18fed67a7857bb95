// The allocator's bounds are set unless the environment gives its own.
#include "core/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(Allocator, BoundsAreSetUnlessTheEnvironmentGivesThem) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers bring an allocator of their own";
    struct Case {
        const char* arenas_env;
        const char* mapping_env;
        bool arenas, own_mapping;
    } cases[] = {
        {nullptr, nullptr, true, true},
        {"1", nullptr, false, true},
        {nullptr, "131072", true, false},
        {"8", "131072", false, false},
    };
    for (const auto& c : cases) {
        if (c.arenas_env) ::setenv("MALLOC_ARENA_MAX", c.arenas_env, 1);
        else ::unsetenv("MALLOC_ARENA_MAX");
        if (c.mapping_env) ::setenv("MALLOC_MMAP_THRESHOLD_", c.mapping_env, 1);
        else ::unsetenv("MALLOC_MMAP_THRESHOLD_");
        const auto b = allocator::bound();
        EXPECT_EQ(b.arenas, c.arenas) << (c.arenas_env ? c.arenas_env : "-");
        EXPECT_EQ(b.own_mapping, c.own_mapping) << (c.mapping_env ? c.mapping_env : "-");
    }
    ::unsetenv("MALLOC_ARENA_MAX");
    ::unsetenv("MALLOC_MMAP_THRESHOLD_");
}

}  // namespace
