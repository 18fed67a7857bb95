#include "core/large_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Sizes around the 2 MiB page: each buffer is aligned to it, zeroed to the
// last byte, writable to the last byte, and given back whole.
TEST(LargeBuffer, ZeroedAlignedAndWritableToTheEnd) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4096}, kHuge - 1, kHuge, kHuge + 1, 3 * kHuge + 17}) {
        std::unique_ptr<unsigned char[], large_buffer::Deleter> p(
            static_cast<unsigned char*>(large_buffer::allocate(bytes)));
        ASSERT_NE(p, nullptr) << bytes;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % kHuge, 0u) << bytes;
        std::size_t nonzero = 0;
        for (std::size_t i = 0; i < bytes; ++i) nonzero += p[i] != 0;
        EXPECT_EQ(nonzero, 0u) << bytes;
        std::memset(p.get(), 0xAB, bytes);
        EXPECT_EQ(p[bytes - 1], 0xAB);
    }
}

TEST(LargeBuffer, ImpossibleSizesGiveNull) {
    EXPECT_EQ(large_buffer::allocate(0), nullptr);
    EXPECT_EQ(large_buffer::allocate(SIZE_MAX), nullptr);
    EXPECT_EQ(large_buffer::allocate(SIZE_MAX - (std::size_t{2} << 20)), nullptr);
    large_buffer::release(nullptr);
}

}  // namespace
