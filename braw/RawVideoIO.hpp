#pragma once
// ferrowind's source of frames: headerless raw frames (three planes of
// 32-bit floats, green, blue, red) from a file, from standard input or from
// the one TCP client that connects to 127.0.0.1. Used by the main thread
// only, plus a short-lived thread that accepts the TCP client.
//
// Every message goes to standard error as one line, whatever the quiet
// setting, because a wrapper script needs to see why its input stopped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ferrowind {

struct FrameDecode;

// How the TCP set-up ended.
enum class TcpSetup {
    Connected,    // a client is connected
    SetupFailed,  // the socket could not be created, bound or put to listen
    AcceptFailed, // accept itself failed: the reason has been printed
    TimedOut,     // nobody connected within the wait
};

class RawVideoIO : public std::ifstream {
public:
    static constexpr std::chrono::milliseconds kDefaultConnectWait = std::chrono::minutes(5);
    static constexpr std::chrono::milliseconds kConnectPoll = std::chrono::milliseconds(500);
    static constexpr std::chrono::seconds kDefaultReceiveTimeout = std::chrono::seconds(60);

    RawVideoIO() = default;
    ~RawVideoIO() override;
    RawVideoIO(const RawVideoIO&) = delete;
    RawVideoIO& operator=(const RawVideoIO&) = delete;

    // A file, or standard input when `path` is exactly "pipe".
    bool init(const std::string& path, int width, int height);

    // Listens on 127.0.0.1:`port` and waits up to `wait` for one client,
    // checking every half second. The caller decides what a time-out means
    // for the process.
    TcpSetup init(int port, int width, int height,
                  std::chrono::milliseconds wait = kDefaultConnectWait);

    // Reads one whole frame into the slot's float buffer. False at the end
    // of the input or on an error; read errors, receive time-outs and an
    // input that ends inside a frame are also queued (SetError) so that the
    // run does not end as a success.
    bool readframe(FrameDecode& slot);

    // The TCP variant of readframe, called by it.
    bool readFromSocket(FrameDecode& slot);

    // A regular file is read with positioned reads, so that the writers can
    // each read their own frame in parallel instead of the main thread
    // copying every frame alone. The frames are those the file held when it
    // was opened.
    bool positioned() const { return m_readFd != -1; }
    // The whole frames the file held when it was opened (positioned only).
    std::uint64_t file_frames() const { return m_fileFrames; }
    // Main thread: prepares the slot for frame `index` of the file (buffers,
    // size, where to read). False, after "Reached end of stream", when the
    // file holds no such frame.
    bool claim_frame(FrameDecode& slot, std::uint64_t index);
    // Any thread: reads the frame claim_frame prepared into the slot's float
    // buffer. A failed or short read is queued (SetError) and gives false.
    bool read_claimed(FrameDecode& slot) const;
    // Any thread: rows [first, first + rows) of the claimed frame's green,
    // blue and red planes into `band`, one plane after the other. Failures
    // are queued as read_claimed queues them.
    bool read_rows(const FrameDecode& slot, std::size_t first, std::size_t rows, float* band) const;

    // After `frames` whole frames: whether the input holds anything more.
    // A file is looked at as it is now; a stream is looked into without
    // taking a frame from it, waiting up to the receive time-out for a byte
    // or its end. A stream that neither ends nor sends in that time has not
    // ended, so it goes on.
    bool goes_on(std::uint64_t frames);

    // Frames written without compression are made line by line: slots then
    // hold no halves, and for a file no floats either (the writer reads the
    // frame band by band). Set before the first frame.
    void set_uncompressed(bool uncompressed) { m_uncompressed = uncompressed; }

    // How long one receive may wait for data before the stream is failed.
    void set_receive_timeout(std::chrono::milliseconds timeout) { m_receiveTimeout = timeout; }

    // width × height × 12, or 0 when the size cannot be addressed.
    static std::uint64_t frame_bytes(int width, int height);

    // When the input ended inside a frame: the bytes of it received (0
    // when it ended between frames) and the frame's index in the input.
    std::uint64_t cut_bytes() const { return m_cutBytes; }
    std::uint64_t cut_frame() const { return m_cutFrame; }

    std::uint64_t frame_size_bytes() const { return frame_bytes(m_width, m_height); }

private:
    void set_size(int width, int height);
    // The slot's buffers for this size, and its size; false (reported and
    // queued) when they cannot be had.
    bool prepare_slot(FrameDecode& slot);
    void close_sockets();
    // Says where the input ended, and queues the loss of a frame cut short.
    void end_of_input(std::uint64_t received, std::uint64_t frame, std::uint64_t index);
    // `bytes` of the claimed frame from `offset` within it.
    bool read_at(const FrameDecode& slot, char* dst, std::uint64_t bytes, std::uint64_t offset) const;

    bool m_useStdin = false;
    bool m_uncompressed = false;
    int m_width = 0;
    int m_height = 0;
    std::uint64_t m_pixelCount = 0; // 64-bit: width × height overflows 32 bits
    int m_listenSocket = -1;
    int m_clientSocket = -1;
    int m_readFd = -1;             // a regular file, for positioned reads
    std::uint64_t m_fileFrames = 0; // whole frames it held when opened
    std::uint64_t m_fileTail = 0;   // bytes of a partial frame after them
    std::uint64_t m_framesRead = 0; // whole frames read from a stream
    std::uint64_t m_cutBytes = 0;
    std::uint64_t m_cutFrame = 0;
    std::chrono::milliseconds m_receiveTimeout = kDefaultReceiveTimeout;
};

} // namespace ferrowind
