// The EXR writer's shelf of stream buffers: it keeps at most its fixed
// number of buffers, the one given back last first, and frees any beyond
// them, from one thread as from many at once. Runs under ThreadSanitizer
// and AddressSanitizer (which would see a buffer leak or a place overrun).
#include "braw/BufferShelf.hpp"
#include "support/watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using braw::BufferShelf;
using braw::StreamBuffer;

StreamBuffer buffer_of(std::size_t capacity) {
    return StreamBuffer{std::make_unique<char[]>(capacity), capacity};
}

// More buffers given back than there are places: the first kPlaces are
// kept, the later ones freed, and they come back last given first.
TEST(BufferShelf, KeepsItsPlacesFullAndFreesTheRest) {
    for (const std::size_t given : {std::size_t{0}, std::size_t{1}, BufferShelf::kPlaces, BufferShelf::kPlaces + 1,
                                    BufferShelf::kPlaces + 16}) {
        BufferShelf shelf;
        for (std::size_t i = 1; i <= given; ++i) shelf.give(buffer_of(i));
        const std::size_t kept = std::min(given, BufferShelf::kPlaces);
        EXPECT_EQ(shelf.kept(), kept) << given << " given";
        for (std::size_t i = kept; i >= 1; --i) {
            const StreamBuffer b = shelf.take();
            ASSERT_NE(b.data, nullptr) << given << " given, take " << kept - i;
            EXPECT_EQ(b.capacity, i) << given << " given";
        }
        const StreamBuffer none = shelf.take();
        EXPECT_EQ(none.data, nullptr) << given << " given";
        EXPECT_EQ(none.capacity, 0u) << given << " given";
        EXPECT_EQ(shelf.kept(), 0u) << given << " given";
    }
}

// Writers, more of them than there are places, each take a buffer (an empty
// one once the shelf is bare, which the writer fills as a stream does),
// hold it until all hold one, and give it back at once: the shelf ends full,
// every buffer on it distinct, the rest freed.
TEST(BufferShelf, ManyWritersGivingBackAtOnceFillItsPlacesOnly) {
    for (const std::size_t writers : {BufferShelf::kPlaces + 1, std::size_t{48}}) {
        test_support::Watchdog dog("writers giving buffers back at once");
        BufferShelf shelf;
        for (std::size_t i = 0; i < BufferShelf::kPlaces / 2; ++i) shelf.give(buffer_of(64));
        std::latch all_hold(static_cast<std::ptrdiff_t>(writers));
        std::vector<std::thread> threads;
        for (std::size_t w = 0; w < writers; ++w) {
            threads.emplace_back([&] {
                StreamBuffer b = shelf.take();
                if (!b.data) b = buffer_of(64);
                all_hold.arrive_and_wait();
                shelf.give(std::move(b));
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(shelf.kept(), BufferShelf::kPlaces) << writers << " writers";
        std::set<const char*> seen;
        for (std::size_t i = 0; i < BufferShelf::kPlaces; ++i) {
            const StreamBuffer b = shelf.take();
            ASSERT_NE(b.data, nullptr) << writers << " writers";
            EXPECT_EQ(b.capacity, 64u);
            EXPECT_TRUE(seen.insert(b.data.get()).second) << writers << " writers: a buffer kept twice";
        }
        EXPECT_EQ(shelf.take().data, nullptr) << writers << " writers";
    }
}

}  // namespace
