// How many frames a pass keeps in flight: every thread busy while the
// frames fit the memory budget, fewer for large frames, never none.
#include "pipeline/build_internal.hpp"

#include <gtest/gtest.h>

namespace {

// Frames in flight follow the memory budget: every thread busy while the
// frames fit, fewer for large frames, never none.
TEST(FramesInFlight, FollowTheMemoryBudget) {
    const workers::Pool one(1), eight(8);
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        const workers::Pool* pool;
        std::uint64_t frame_bytes;
        std::size_t expected;
    } cases[] = {
        {&one, 1, 1},                                   // one thread: one frame
        {&eight, 0, 10},                                // nothing to hold: threads + 2
        {&eight, 3 * MiB, 10},                          // small frames: threads + 2
        {&eight, 64 * MiB, 6},                          // 384 MiB / 64 MiB
        {&eight, 230 * MiB, 1},                         // a 2048 x 2048 frame of pass 1
        {&eight, 4096 * MiB, 1},                        // larger than the budget: still one
    };
    for (const auto& c : cases)
        EXPECT_EQ(build::detail::frames_in_flight(*c.pool, c.frame_bytes), c.expected) << c.frame_bytes;
    EXPECT_EQ(build::detail::frames_in_flight(eight, 10 * MiB, 35 * MiB), 3u);
}

}  // namespace
