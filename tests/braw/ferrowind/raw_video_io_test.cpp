#include "braw/Errors.hpp"
#include "braw/RawVideoIO.hpp"
#include "core/workers.hpp"
#include "braw/ferrowind.hpp"
#include "braw/ferrowind/frame_size.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace fwtest;
using ferrowind::FrameDecode;
using ferrowind::RawVideoIO;
using ferrowind::TcpSetup;

bool send_all_to(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool frame_matches(const FrameDecode& slot, int f) {
    const std::string want = raw_frame(W, H, f);
    return slot.width == W && slot.height == H &&
           std::memcmp(slot.floatBuffer.get(), want.data(), want.size()) == 0;
}

TEST(RawVideoIO, FrameBytesAreSixtyFourBitAndRefuseUnaddressableSizes) {
    EXPECT_EQ(RawVideoIO::frame_bytes(4, 2), 96u);
    EXPECT_EQ(RawVideoIO::frame_bytes(1920, 1080), 1920ull * 1080 * 12);
    // 32-bit pixel counts wrapped here; 64-bit sizes do not.
    EXPECT_EQ(RawVideoIO::frame_bytes(65536, 65536), 65536ull * 65536 * 12);
    EXPECT_EQ(RawVideoIO::frame_bytes(2147483647, 2147483647), 0u);
    EXPECT_EQ(RawVideoIO::frame_bytes(0, 5), 0u);
    EXPECT_EQ(RawVideoIO::frame_bytes(-4, 5), 0u);
}

struct FileCase {
    const char* name;
    double frames; // frames in the file; a fraction is a partial last frame
    int whole;
    const char* dropped_line; // "" when no frame is dropped
    const char* queued = "";  // the error's tail when a frame is dropped
};

class RawFileInput : public ::testing::TestWithParam<FileCase> {};

TEST_P(RawFileInput, GivesEveryWholeFrameThenEndsTheStream) {
    const auto& c = GetParam();
    TempDir dir;
    std::string bytes = raw_stream(W, H, c.whole);
    const auto extra = static_cast<std::size_t>((c.frames - c.whole) * 96.0);
    bytes += raw_frame(W, H, c.whole).substr(0, extra);
    write_file(dir / "in.raw", bytes);

    braw::ClearErrors();
    FrameDecode slot;
    testing::internal::CaptureStderr();
    int frames = 0;
    {
        RawVideoIO io;
        ASSERT_TRUE(io.init((dir / "in.raw").string(), W, H));
        while (io.readframe(slot)) {
            EXPECT_TRUE(frame_matches(slot, frames)) << frames;
            ++frames;
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames, c.whole);
    EXPECT_EQ(err, std::string("Reached end of stream\n") + c.dropped_line);
    if (*c.dropped_line == '\0')
        EXPECT_FALSE(braw::HasError()) << "the end of the input is not an error";
    else
        EXPECT_EQ(braw::QueuedErrors(),
                  std::vector<std::string>{"Stream ended inside frame " + std::to_string(c.whole) + ": " + c.queued +
                                           ", and that part of a frame was dropped"})
            << "a frame lost inside the stream is an error";
}

INSTANTIATE_TEST_SUITE_P(
    Files, RawFileInput,
    ::testing::Values(FileCase{"exact", 10, 10, ""},
                      FileCase{"half_frame_more", 10.5, 10, "Dropped incomplete last frame: 48 of 96 bytes received\n",
                               "48 of 96 bytes received"},
                      FileCase{"empty", 0, 0, ""},
                      FileCase{"only_a_part", 0.25, 0, "Dropped incomplete last frame: 24 of 96 bytes received\n",
                               "24 of 96 bytes received"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RawVideoIO, SlotBuffersGrowOnceAndNeverShrink) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 2));
    FrameDecode slot;
    RawVideoIO io;
    ASSERT_TRUE(io.init((dir / "in.raw").string(), W, H));
    ASSERT_TRUE(io.readframe(slot));
    EXPECT_EQ(slot.pixelCapacity, static_cast<std::uint64_t>(W * H));
    const float* first = slot.floatBuffer.get();
    ASSERT_TRUE(io.readframe(slot));
    EXPECT_EQ(slot.floatBuffer.get(), first);

    RawVideoIO smaller;
    write_file(dir / "small.raw", raw_stream(2, 2, 1));
    ASSERT_TRUE(smaller.init((dir / "small.raw").string(), 2, 2));
    ASSERT_TRUE(smaller.readframe(slot));
    EXPECT_EQ(slot.pixelCapacity, static_cast<std::uint64_t>(W * H));
    EXPECT_EQ(slot.width, 2);
    EXPECT_EQ(slot.height, 2);
}

// Without compression a file's frame is read band by band, plane after
// plane, and its slot holds no frame buffers at all. Rows from a file cut
// short after the claim report how much of the frame the file still held.
TEST(RawVideoIO, UncompressedFramesAreReadInRowsAndACutFileIsAnError) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 2));
    braw::ClearErrors();
    FrameDecode slot;
    RawVideoIO io;
    io.set_uncompressed(true);
    ASSERT_TRUE(io.init((dir / "in.raw").string(), W, H));
    ASSERT_TRUE(io.claim_frame(slot, 1));
    EXPECT_EQ(slot.floatBuffer, nullptr);
    EXPECT_EQ(slot.halfBuffer, nullptr);

    float band[3 * W] = {};
    ASSERT_TRUE(io.read_rows(slot, 1, 1, band)); // the second row of each plane
    for (int p = 0; p < 3; ++p)
        for (int x = 0; x < W; ++x)
            EXPECT_EQ(band[p * W + x], sample(1, p, W + x)) << p << " " << x;

    // Cut inside the green plane's second row: the band of the first row
    // meets the end only in the blue plane, yet the message gives what the
    // file holds of the frame.
    fs::resize_file(dir / "in.raw", 96 + 20);
    float rows[3 * W] = {};
    EXPECT_FALSE(io.read_rows(slot, 0, 1, rows));
    EXPECT_EQ(braw::QueuedErrors(),
              std::vector<std::string>{"Stream ended inside a frame: 20 of 96 bytes received"});
    braw::ClearErrors();
}

TEST(RawVideoIO, MissingFileFailsWithItsName) {
    TempDir dir;
    testing::internal::CaptureStderr();
    RawVideoIO io;
    const auto path = (dir / "nope.raw").string();
    EXPECT_FALSE(io.init(path, W, H));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unable to open file " + path + "\n");
}

TEST(RawVideoIO, ReadErrorIsQueued) {
    TempDir dir; // a folder opens, but reading it fails
    braw::ClearErrors();
    testing::internal::CaptureStderr();
    FrameDecode slot;
    {
        RawVideoIO io;
        ASSERT_TRUE(io.init(dir.path().string(), W, H));
        EXPECT_FALSE(io.readframe(slot));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to read from stream\n");
    EXPECT_TRUE(braw::HasError());
    EXPECT_EQ(braw::QueuedErrors(), std::vector<std::string>{"Failed to read from stream"});
    braw::ClearErrors();
}

// Whether the input goes on after the frames read: a file as it is now.
TEST(RawVideoIO, GoesOnLooksAtTheFileAsItIsNow) {
    TempDir dir;
    write_file(dir / "in.raw", raw_stream(W, H, 2));
    RawVideoIO io;
    ASSERT_TRUE(io.init((dir / "in.raw").string(), W, H));
    ASSERT_TRUE(io.positioned());
    EXPECT_TRUE(io.goes_on(0));
    EXPECT_TRUE(io.goes_on(1));
    EXPECT_FALSE(io.goes_on(2));
    std::ofstream(dir / "in.raw", std::ios::binary | std::ios::app) << "grown";
    EXPECT_TRUE(io.goes_on(2));
}

// Standard input is looked into without taking from it: after the check the
// next frame is read whole. A pipe whose writer holds it open but sends
// nothing has not ended, so it goes on once the wait is over.
TEST(RawVideoIO, GoesOnPeeksIntoStandardInput) {
    struct Case {
        const char* name;
        bool more;  // a third frame follows
        bool close; // the writer closes the pipe after it
        bool goes_on;
    };
    for (const Case c : {Case{"ends", false, true, false}, Case{"a frame follows", true, true, true},
                         Case{"open and silent", false, false, true}}) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(p[0], 0);
            ::close(p[0]);
            ::close(p[1]);
            FrameDecode slot;
            RawVideoIO io;
            io.set_receive_timeout(std::chrono::milliseconds(200));
            if (!io.init("pipe", W, H) || !io.readframe(slot) || !io.readframe(slot))
                ::_exit(10);
            const bool more = io.goes_on(2);
            if (more && c.more && !(io.readframe(slot) && frame_matches(slot, 2)))
                ::_exit(11);
            ::_exit(more ? 1 : 0);
        }
        ::close(p[0]);
        EXPECT_TRUE(send_all_to(p[1], raw_stream(W, H, c.more ? 3 : 2)));
        if (c.close)
            ::close(p[1]);
        int ws = 0;
        ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
        if (!c.close)
            ::close(p[1]);
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(WEXITSTATUS(ws), c.goes_on ? 1 : 0);
    }
}

// The TCP set-up on one side, a small sender on the other.
class TcpInput : public ::testing::Test {
protected:
    void SetUp() override { braw::ClearErrors(); }
    void TearDown() override { braw::ClearErrors(); }

    // Runs the set-up while `client` (if any) connects and sends.
    template <typename Client>
    TcpSetup set_up(RawVideoIO& io, int port, std::chrono::milliseconds wait, Client client) {
        std::thread sender(client);
        const TcpSetup r = io.init(port, W, H, wait);
        sender.join();
        return r;
    }
};

TEST_F(TcpInput, ClientSendsThreeFramesAndCloses) {
    const int port = free_port();
    RawVideoIO io;
    testing::internal::CaptureStderr();
    const auto r = set_up(io, port, std::chrono::seconds(20), [port] {
        const int fd = connect_with_retry(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(send_all(fd, raw_stream(W, H, 3)));
        ::close(fd);
    });
    ASSERT_EQ(r, TcpSetup::Connected);
    FrameDecode slot;
    int frames = 0;
    while (io.readframe(slot)) {
        EXPECT_TRUE(frame_matches(slot, frames)) << frames;
        ++frames;
    }
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection closed by peer\n");
    EXPECT_FALSE(braw::HasError());
}

TEST_F(TcpInput, HalfAFrameIsDroppedAndCounted) {
    const int port = free_port();
    RawVideoIO io;
    testing::internal::CaptureStderr();
    const auto r = set_up(io, port, std::chrono::seconds(20), [port] {
        const int fd = connect_with_retry(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(send_all(fd, raw_stream(W, H, 1) + raw_frame(W, H, 1).substr(0, 48)));
        ::close(fd);
    });
    ASSERT_EQ(r, TcpSetup::Connected);
    FrameDecode slot;
    EXPECT_TRUE(io.readframe(slot));
    EXPECT_FALSE(io.readframe(slot));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Connection closed by peer\nDropped incomplete last frame: 48 of 96 bytes received\n");
    EXPECT_EQ(braw::QueuedErrors(),
              std::vector<std::string>{
                  "Stream ended inside frame 1: 48 of 96 bytes received, and that part of a frame was dropped"});
}

TEST_F(TcpInput, ReceiveTimeOutIsQueuedAsAnError) {
    const int port = free_port();
    RawVideoIO io;
    io.set_receive_timeout(std::chrono::milliseconds(200));
    int held = -1; // kept open, silent, until the reader has given up
    testing::internal::CaptureStderr();
    const auto r = set_up(io, port, std::chrono::seconds(20), [&] {
        held = connect_with_retry(port);
        ASSERT_GE(held, 0);
        EXPECT_TRUE(send_all(held, raw_frame(W, H, 0).substr(0, 10)));
    });
    ASSERT_EQ(r, TcpSetup::Connected);
    FrameDecode slot;
    EXPECT_FALSE(io.readframe(slot));
    ::close(held);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Receive operation timed out\nDropped incomplete last frame: 10 of 96 bytes received\n");
    EXPECT_EQ(braw::QueuedErrors(), std::vector<std::string>{"Receive operation timed out"});
}

TEST_F(TcpInput, NobodyConnectingTimesOutAfterTheGivenWait) {
    const int port = free_port();
    RawVideoIO io;
    testing::internal::CaptureStderr();
    const auto r = set_up(io, port, std::chrono::milliseconds(300), [] {});
    EXPECT_EQ(r, TcpSetup::TimedOut);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: No incoming connection within 300 ms\n");
    // The listening socket stays open for the life of the input: no second
    // client is served, but the port is still held.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

// Without a thread to spare for the accept, the set-up waits for the client
// itself: a client that comes is served as ever, and nobody coming still
// times out after the wait given.
TEST_F(TcpInput, NoThreadForTheAcceptWaitsOnTheCallingThread) {
    struct Reset {
        ~Reset() { workers::inject::refusing_every_thread_start.store(false); }
    } reset;
    workers::inject::refusing_every_thread_start.store(true);
    {
        const int port = free_port();
        RawVideoIO io;
        testing::internal::CaptureStderr();
        const auto r = set_up(io, port, std::chrono::seconds(20), [port] {
            const int fd = connect_with_retry(port);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(send_all(fd, raw_stream(W, H, 2)));
            ::close(fd);
        });
        ASSERT_EQ(r, TcpSetup::Connected);
        FrameDecode slot;
        int frames = 0;
        while (io.readframe(slot)) {
            EXPECT_TRUE(frame_matches(slot, frames)) << frames;
            ++frames;
        }
        EXPECT_EQ(frames, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection closed by peer\n");
    }
    const int port = free_port();
    RawVideoIO io;
    testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    const auto r = set_up(io, port, std::chrono::milliseconds(300), [] {});
    EXPECT_EQ(r, TcpSetup::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: No incoming connection within 300 ms\n");
    EXPECT_FALSE(braw::HasError());
}

TEST_F(TcpInput, PortInUseFailsAtBindWithThePort) {
    // Hold a listening socket on the port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    RawVideoIO io;
    testing::internal::CaptureStderr();
    EXPECT_EQ(io.init(port, W, H, std::chrono::milliseconds(300)), TcpSetup::SetupFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Unable to bind TCP socket to port " + std::to_string(port) + ": Address already in use\n");
    ::close(holder);
}

// A client that closes after its frames ends the input; one that sends more
// goes on, and the check takes nothing of what it sent.
TEST_F(TcpInput, GoesOnPeeksWithoutTakingAFrame) {
    for (const bool more : {false, true}) {
        SCOPED_TRACE(more ? "a frame follows" : "closed");
        const int port = free_port();
        RawVideoIO io;
        const auto r = set_up(io, port, std::chrono::seconds(20), [&] {
            const int fd = connect_with_retry(port);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(send_all(fd, raw_stream(W, H, more ? 3 : 2)));
            ::close(fd);
        });
        ASSERT_EQ(r, TcpSetup::Connected);
        FrameDecode slot;
        ASSERT_TRUE(io.readframe(slot));
        ASSERT_TRUE(io.readframe(slot));
        EXPECT_EQ(io.goes_on(2), more);
        if (more) {
            ASSERT_TRUE(io.readframe(slot));
            EXPECT_TRUE(frame_matches(slot, 2));
        }
    }
}

} // namespace
