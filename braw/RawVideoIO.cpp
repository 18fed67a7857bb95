#include "braw/RawVideoIO.hpp"

#include "braw/Errors.hpp"
#include "braw/ferrowind.hpp"
#include "core/workers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <thread>

namespace ferrowind {

namespace {

// One line on standard error, flushed at once.
void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Either the bytes of a dropped partial frame, or nothing when the input
// ended cleanly between frames.
void say_dropped(std::uint64_t received, std::uint64_t frame) {
    if (received > 0)
        say("Dropped incomplete last frame: " + std::to_string(received) + " of " +
            std::to_string(frame) + " bytes received");
}

} // namespace

// The input ended: between frames that is the normal end, inside one it
// means a frame was lost (a cut stream, a wrong frame size), which the run
// must not report as a success. The whole frames before it are still written.
void RawVideoIO::end_of_input(std::uint64_t received, std::uint64_t frame, std::uint64_t index) {
    say_dropped(received, frame);
    if (received == 0)
        return;
    m_cutBytes = received;
    m_cutFrame = index;
    braw::SetError("Stream ended inside frame " + std::to_string(index) + ": " + std::to_string(received) + " of " +
                   std::to_string(frame) + " bytes received, and that part of a frame was dropped");
}

namespace {

// Makes the slot's buffers hold `pixels` pixels: the float planes and the
// halves, each only when asked for. They are replaced only when missing or
// too small, so a slot allocates once for a stream.
bool ensure_slot_buffers(FrameDecode& slot, std::uint64_t pixels, bool floats, bool halves) {
    if (slot.pixelCapacity != 0 && slot.pixelCapacity >= pixels && (!floats || slot.floatBuffer) &&
        (!halves || slot.halfBuffer))
        return true;
    slot.halfBuffer.reset();
    slot.floatBuffer.reset();
    slot.pixelCapacity = 0;
    if (pixels > std::numeric_limits<std::size_t>::max() / (3 * sizeof(float)))
        return false;
    const auto n = static_cast<std::size_t>(pixels);
    if (halves)
        slot.halfBuffer.reset(static_cast<Imf::Rgba*>(large_buffer::allocate(n * sizeof(Imf::Rgba))));
    if (floats)
        slot.floatBuffer.reset(static_cast<float*>(large_buffer::allocate(3 * n * sizeof(float))));
    if ((halves && !slot.halfBuffer) || (floats && !slot.floatBuffer)) {
        slot.halfBuffer.reset();
        slot.floatBuffer.reset();
        return false;
    }
    slot.pixelCapacity = pixels;
    return true;
}

} // namespace

std::uint64_t RawVideoIO::frame_bytes(int width, int height) {
    if (width <= 0 || height <= 0)
        return 0;
    std::uint64_t pixels = 0, bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                               &pixels) ||
        __builtin_mul_overflow(pixels, std::uint64_t{12}, &bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return 0;
    return bytes;
}

RawVideoIO::~RawVideoIO() {
    if (is_open())
        close();
    if (m_readFd != -1)
        ::close(m_readFd);
    close_sockets();
}

void RawVideoIO::close_sockets() {
    if (m_listenSocket != -1) {
        ::close(m_listenSocket);
        m_listenSocket = -1;
    }
    if (m_clientSocket != -1) {
        ::close(m_clientSocket);
        m_clientSocket = -1;
    }
}

void RawVideoIO::set_size(int width, int height) {
    m_width = width;
    m_height = height;
    m_pixelCount = (width > 0 && height > 0)
                       ? static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height)
                       : 0;
}

bool RawVideoIO::init(const std::string& path, int width, int height) {
    set_size(width, height);
    if (path == "pipe") {
        m_useStdin = true;
        return true;
    }
    open(path, std::ios::in | std::ios::binary);
    if (!is_open()) {
        say("Error: Unable to open file " + path);
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sb {};
    const std::uint64_t frame = frame_size_bytes();
    if (fd >= 0 && ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && frame > 0) {
        m_readFd = fd;
        m_fileFrames = static_cast<std::uint64_t>(sb.st_size) / frame;
        m_fileTail = static_cast<std::uint64_t>(sb.st_size) % frame;
    } else if (fd >= 0) {
        ::close(fd); // a pipe or a device: read as a stream
    }
    return true;
}

bool RawVideoIO::prepare_slot(FrameDecode& slot) {
    // An uncompressed frame is made line by line from the floats, so it
    // needs no halves; read from a file, it is read band by band as well.
    const bool floats = !(m_uncompressed && positioned());
    if (!ensure_slot_buffers(slot, m_pixelCount, floats, !m_uncompressed)) {
        const std::string msg = "Unable to allocate buffers for a frame of " + std::to_string(m_width) +
                                " x " + std::to_string(m_height) + " pixels: out of memory";
        say("Error: " + msg);
        braw::SetError(msg);
        return false;
    }
    slot.width = m_width;
    slot.height = m_height;
    return true;
}

bool RawVideoIO::claim_frame(FrameDecode& slot, std::uint64_t index) {
    if (!prepare_slot(slot))
        return false;
    if (index >= m_fileFrames) {
        say("Reached end of stream");
        end_of_input(m_fileTail, frame_size_bytes(), m_fileFrames);
        return false;
    }
    slot.readOffset = index * frame_size_bytes();
    slot.readPending = true;
    return true;
}

bool RawVideoIO::read_at(const FrameDecode& slot, char* dst, std::uint64_t bytes, std::uint64_t offset) const {
    std::uint64_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::pread(m_readFd, dst + got, static_cast<std::size_t>(bytes - got),
                                  static_cast<off_t>(slot.readOffset + offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            braw::SetError(std::string("Failed to read from stream: ") + std::strerror(errno));
            return false;
        }
        if (n == 0) { // the file was cut short while it was read
            // Planes are read band by band, so the end met is not always
            // where the file now ends: say how much of the frame it holds.
            struct stat sb {};
            std::uint64_t held = offset + got;
            if (::fstat(m_readFd, &sb) == 0 && sb.st_size >= 0)
                held = static_cast<std::uint64_t>(sb.st_size) > slot.readOffset
                           ? std::min(static_cast<std::uint64_t>(sb.st_size) - slot.readOffset, frame_size_bytes())
                           : 0;
            braw::SetError("Stream ended inside a frame: " + std::to_string(held) + " of " +
                           std::to_string(frame_size_bytes()) + " bytes received");
            return false;
        }
        got += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool RawVideoIO::read_claimed(FrameDecode& slot) const {
    slot.readPending = false;
    return read_at(slot, reinterpret_cast<char*>(slot.floatBuffer.get()), frame_size_bytes(), 0);
}

bool RawVideoIO::read_rows(const FrameDecode& slot, std::size_t first, std::size_t rows, float* band) const {
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(m_width) * sizeof(float);
    const std::uint64_t plane_bytes = m_pixelCount * sizeof(float);
    auto* dst = reinterpret_cast<char*>(band);
    // A band of every row holds the three planes end to end, as the file
    // does: one read instead of three, which is most of the cost of a
    // small frame.
    if (first == 0 && rows == static_cast<std::size_t>(m_height)) return read_at(slot, dst, 3 * plane_bytes, 0);
    for (int plane = 0; plane < 3; ++plane, dst += rows * row_bytes)
        if (!read_at(slot, dst, rows * row_bytes, plane * plane_bytes + first * row_bytes))
            return false;
    return true;
}

bool RawVideoIO::goes_on(std::uint64_t frames) {
    const std::uint64_t frame = frame_size_bytes();
    if (positioned()) {
        struct stat sb {};
        std::uint64_t size = m_fileFrames * frame + m_fileTail;
        if (::fstat(m_readFd, &sb) == 0 && sb.st_size >= 0)
            size = static_cast<std::uint64_t>(sb.st_size);
        return size > frames * frame;
    }
    const int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        m_receiveTimeout.count(), std::numeric_limits<int>::max()));
    if (m_clientSocket != -1) {
        pollfd p{m_clientSocket, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready == 0)
            return true; // still connected, not yet sending
        char byte = 0;
        ssize_t n;
        do {
            n = ::recv(m_clientSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    std::istream& in = m_useStdin ? static_cast<std::istream&>(std::cin) : *this;
    if (in.rdbuf()->in_avail() > 0)
        return true;
    if (m_useStdin) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) == 0)
            return true;
    }
    return in.peek() != std::char_traits<char>::eof();
}

TcpSetup RawVideoIO::init(int port, int width, int height, std::chrono::milliseconds wait) {
    set_size(width, height);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        const int err = errno;
        say(std::string("Error: Unable to create TCP socket: ") + std::strerror(err));
        return TcpSetup::SetupFailed;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) != 1) {
        say("Error: Invalid address or address not supported");
        ::close(fd);
        return TcpSetup::SetupFailed;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        // The port taken by another program, or one reserved to the system.
        const int err = errno;
        say("Error: Unable to bind TCP socket to port " + std::to_string(port) + ": " + std::strerror(err));
        ::close(fd);
        return TcpSetup::SetupFailed;
    }
    if (::listen(fd, 1) < 0) {
        const int err = errno;
        say(std::string("Error: Unable to listen on TCP socket: ") + std::strerror(err));
        ::close(fd);
        return TcpSetup::SetupFailed;
    }
    m_listenSocket = fd;

    // The accept thread publishes the client socket before raising
    // `connected`; this thread reads it only after joining.
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> cancelled{false};
    int client = -1;
    const auto accept_client = [&] {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
            client = c;
            connected.store(true, std::memory_order_release);
            return;
        }
        const int err = errno;
        if (cancelled.load(std::memory_order_acquire))
            return;
        // Said without allocating: nothing may throw out of this thread.
        std::fprintf(stderr, "Error: Failed to accept TCP connection: %s\n", std::strerror(err));
        std::fflush(stderr);
        failed.store(true, std::memory_order_release);
    };

    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::thread acceptor;
    if (workers::start_thread(acceptor, accept_client) != 0) {
        // No thread to spare: this one waits for the client itself, the
        // same time, and accepts it once it knocks.
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready != 0) {
                accept_client();
                break;
            }
        }
    }
    for (;;) {
        if (connected.load(std::memory_order_acquire) || failed.load(std::memory_order_acquire))
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kConnectPoll, deadline - now));
    }

    if (!connected.load(std::memory_order_acquire) && !failed.load(std::memory_order_acquire)) {
        // Wake the blocked accept so that no thread outlives the set-up.
        cancelled.store(true, std::memory_order_release);
        ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor.joinable())
        acceptor.join();

    if (connected.load(std::memory_order_acquire)) {
        m_clientSocket = client;
        return TcpSetup::Connected;
    }
    if (failed.load(std::memory_order_acquire))
        return TcpSetup::AcceptFailed;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(wait).count();
    if (wait == kDefaultConnectWait || (wait.count() % 60000 == 0 && minutes > 0))
        say("Error: No incoming connection within " + std::to_string(minutes) + " minutes");
    else
        say("Error: No incoming connection within " + std::to_string(wait.count()) + " ms");
    return TcpSetup::TimedOut;
}

bool RawVideoIO::readframe(FrameDecode& slot) {
    if (!prepare_slot(slot))
        return false;

    if (m_clientSocket != -1)
        return readFromSocket(slot);

    std::istream* in = this;
    if (m_useStdin) {
        std::ios::sync_with_stdio(false);
        in = &std::cin;
    } else if (!is_open()) {
        say("Error: File not open for reading");
        return false;
    }

    const std::uint64_t want = m_pixelCount * 12;
    in->read(reinterpret_cast<char*>(slot.floatBuffer.get()), static_cast<std::streamsize>(want));
    if (in->eof()) {
        say("Reached end of stream");
        end_of_input(static_cast<std::uint64_t>(in->gcount()), want, m_framesRead);
        return false;
    }
    if (in->fail()) {
        say("Error: Failed to read from stream");
        braw::SetError("Failed to read from stream");
        return false;
    }
    ++m_framesRead;
    return true;
}

// The frame is received straight into the slot's floats, which readframe
// has made hold it: a receive buffer of its own would be one more frame of
// memory to find mid-run, and one more copy of every frame. A frame that
// does not arrive whole is not handed on, so its part in the slot is never
// written.
bool RawVideoIO::readFromSocket(FrameDecode& slot) {
    const std::uint64_t want = m_pixelCount * 12;
    char* const frame = reinterpret_cast<char*>(slot.floatBuffer.get());

    timeval tv{};
    tv.tv_sec = static_cast<time_t>(m_receiveTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((m_receiveTimeout.count() % 1000) * 1000);
    ::setsockopt(m_clientSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::recv(m_clientSocket, frame + got, static_cast<std::size_t>(want) - got, 0);
        if (n == 0) {
            say("Connection closed by peer");
            end_of_input(got, want, m_framesRead);
            return false;
        }
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                say("Error: Receive operation timed out");
                say_dropped(got, want);
                braw::SetError("Receive operation timed out");
            } else {
                const std::string msg = std::string("Failed to read from socket, error: ") + std::strerror(err);
                say("Error: " + msg);
                say_dropped(got, want);
                braw::SetError(msg);
            }
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    ++m_framesRead;
    return true;
}

} // namespace ferrowind
