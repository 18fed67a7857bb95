#include "braw/ExrWriter.hpp"

#include "braw/BufferShelf.hpp"
#include "braw/Errors.hpp"
#include "core/atomic_file.hpp"

#include <IexErrnoExc.h>
#include <IlmThreadPool.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfFramesPerSecond.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfStandardAttributes.h>
#include <ImfThreading.h>
#include <ImfVersion.h>
#include <ImfTimeCode.h>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace braw {

namespace {

constexpr std::array<std::pair<std::string_view, Imf::Compression>, 10> kCompressions{{
    {"none", Imf::NO_COMPRESSION},
    {"rle", Imf::RLE_COMPRESSION},
    {"zips", Imf::ZIPS_COMPRESSION},
    {"zip", Imf::ZIP_COMPRESSION},
    {"piz", Imf::PIZ_COMPRESSION},
    {"pxr24", Imf::PXR24_COMPRESSION},
    {"b44", Imf::B44_COMPRESSION},
    {"b44a", Imf::B44A_COMPRESSION},
    {"dwaa", Imf::DWAA_COMPRESSION},
    {"dwab", Imf::DWAB_COMPRESSION},
}};

const Imf::Rgba kOpaque(0.0f, 0.0f, 0.0f, 1.0f);

// "HH:MM:SS:FF", exactly eleven characters. A value outside a time code's
// ranges makes OpenEXR throw: the frame is then written without a timecode.
void add_timecode(Imf::Header& header, const std::string& text) {
    if (text.size() != 11)
        return;
    int h = 0, m = 0, s = 0, f = 0;
    if (std::sscanf(text.c_str(), "%02d:%02d:%02d:%02d", &h, &m, &s, &f) != 4)
        return;
    try {
        Imf::TimeCode tc;
        tc.setHours(h);
        tc.setMinutes(m);
        tc.setSeconds(s);
        tc.setFrame(f);
        Imf::addTimeCode(header, tc);
    } catch (const std::bad_alloc&) {
        throw; // not the value's fault: the frame cannot be written as it is
    } catch (const std::exception&) {
    }
}

// Shutter angle in degrees ("180°") to seconds of exposure at `fps`.
void add_exposure(Imf::Header& header, const std::string& shutter, float fps) {
    if (fps == 0.0f || shutter.empty())
        return;
    char* end = nullptr;
    const float angle = std::strtof(shutter.c_str(), &end);
    if (static_cast<unsigned char>(*end) == 0xC2 && angle != 0.0f)
        Imf::addExpTime(header, angle / (fps * 360.0f));
}

// "f2.8": the whole text after the 'f' must be the number.
void add_aperture(Imf::Header& header, const std::string& text) {
    if (text.empty() || text[0] != 'f')
        return;
    const char* start = text.c_str() + 1;
    char* end = nullptr;
    const float value = std::strtof(start, &end);
    if (end != start && *end == '\0')
        Imf::addAperture(header, value);
}

// "35mm": the focus attribute carries the lens focal length in metres.
void add_focus(Imf::Header& header, const std::string& text) {
    if (text.size() < 3 || !text.ends_with("mm"))
        return;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end) / 1000.0f;
    if (*end == 'm')
        Imf::addFocus(header, value);
}

BufferShelf g_stream_buffers;

// OpenEXR's output stream over the temporary of an atomic file. OpenEXR
// hands over a file in many small pieces (header fields, each chunk's
// prefix, and without compression one scan line per chunk): they are
// gathered in a buffer of 1 MiB and written with one positioned write, which
// costs a third of the processor time of a write per line (measured on
// ext4); a piece as large as the buffer goes out at once, together with what
// is buffered. Positioned writes make the seek back to the offset table
// free. The first failure is kept: OpenEXR swallows errors while it closes a
// file, so the caller asks afterwards. Its buffer comes from the shelf and
// goes back to it.
class AtomicExrStream final : public Imf::OStream {
public:
    explicit AtomicExrStream(atomic_file::AtomicFile& file)
        : Imf::OStream(file.final_path().c_str()), file_(file), buffer_(g_stream_buffers.take()) {
        if (!buffer_.data)
            buffer_.data.reset(new char[kBufferBytes]), buffer_.capacity = kBufferBytes;
    }
    ~AtomicExrStream() override { g_stream_buffers.give(std::move(buffer_)); }
    AtomicExrStream(const AtomicExrStream&) = delete;
    AtomicExrStream& operator=(const AtomicExrStream&) = delete;

    void write(const char c[], int n) override {
        const auto size = static_cast<std::size_t>(n);
        if (watched_size_ != 0)
            copy_watched(c, size);
        if (size >= kBufferBytes) {
            put(c, size);
            return;
        }
        std::memcpy(reserve(size), c, size);
        used_ += size;
    }
    std::uint64_t tellp() override { return start_ + used_; }
    void seekp(std::uint64_t pos) override {
        flush();
        start_ = pos;
    }

    // Room for `size` more bytes at the end of the buffer, for a caller that
    // builds a piece in place (no copy); `advance` then takes them in.
    char* reserve(std::size_t size) {
        if (used_ + size > buffer_.capacity)
            flush();
        if (size > buffer_.capacity) {
            buffer_.data.reset(new char[size]);
            buffer_.capacity = size;
        }
        return buffer_.data.get() + used_;
    }
    void advance(std::size_t size) { used_ += size; }

    // `size` bytes written straight from `data`, after what is buffered.
    void write_through(const char* data, std::size_t size) { put(data, size); }

    // Writes out what is buffered; throws on failure.
    void flush() { put(nullptr, 0); }
    int error() const { return error_; }

    // From now on, what write() puts into the file's bytes [from, from +
    // size) is copied to `copy` as well (a null `copy` stops it): how the
    // offset table OpenEXR writes as it closes a file is read back.
    void watch(std::uint64_t from, char* copy, std::size_t size) {
        watched_from_ = from;
        watched_ = copy;
        watched_size_ = copy != nullptr ? size : 0;
    }

private:
    void copy_watched(const char* c, std::size_t size) {
        const std::uint64_t at = tellp();
        const std::uint64_t lo = std::max(at, watched_from_);
        const std::uint64_t hi = std::min(at + size, watched_from_ + watched_size_);
        if (lo < hi)
            std::memcpy(watched_ + (lo - watched_from_), c + (lo - at), static_cast<std::size_t>(hi - lo));
    }

    static constexpr std::size_t kBufferBytes = 1024 * 1024;

    // The buffer, then `size` bytes of `data`, at the buffer's offset.
    void put(const char* data, std::size_t size) {
        if (error_ != 0)
            fail(error_);
        iovec iov[2] = {{buffer_.data.get(), used_}, {const_cast<char*>(data), size}};
        int first = used_ == 0 ? 1 : 0;
        const int count = size > 0 ? 2 : 1;
        while (first < count) {
            const ssize_t w = ::pwritev(file_.fd(), iov + first, count - first, static_cast<off_t>(start_));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                fail(w < 0 ? errno : EIO);
            start_ += static_cast<std::uint64_t>(w);
            auto left = static_cast<std::size_t>(w);
            while (first < count && left >= iov[first].iov_len)
                left -= iov[first++].iov_len;
            if (first < count) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
        used_ = 0;
    }
    [[noreturn]] void fail(int err) {
        error_ = err;
        throw std::runtime_error(write_error_text(file_.final_path().string(), err));
    }

    atomic_file::AtomicFile& file_;
    StreamBuffer buffer_;
    std::size_t used_ = 0;
    std::uint64_t start_ = 0; // file offset of buffer_[0]
    int error_ = 0;
    std::uint64_t watched_from_ = 0;
    char* watched_ = nullptr;
    std::size_t watched_size_ = 0;
};

void put_le16(char* p, unsigned short v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}
// One float as Imath rounds it to a half, little-endian.
void put_half(char* p, float v) { put_le16(p, half(v).bits()); }
void put_le32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}
void put_le64(char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}

// One line of half RGBA pixels as an uncompressed scan line stores it: the
// channels in name order (A, B, G, R), each a run of `width` little-endian
// halves.
} // namespace

void scan_line_from_rgba(const Imf::Rgba* px, char* out, std::size_t width) {
    static_assert(sizeof(Imf::Rgba) == 8, "four halves per pixel, no padding");
    char* a = out;
    char* b = out + 2 * width;
    char* g = out + 4 * width;
    char* r = out + 6 * width;
    std::size_t x = 0;
#if defined(__x86_64__)
    // Eight pixels become eight halves of each channel: two rounds of 16-bit
    // interleaving transpose the 4 x 8 block.
    for (; x + 8 <= width; x += 8) {
        const auto* src = reinterpret_cast<const __m128i*>(px + x);
        const __m128i v0 = _mm_loadu_si128(src + 0); // r0 g0 b0 a0 r1 g1 b1 a1
        const __m128i v1 = _mm_loadu_si128(src + 1);
        const __m128i v2 = _mm_loadu_si128(src + 2);
        const __m128i v3 = _mm_loadu_si128(src + 3);
        const __m128i t0 = _mm_unpacklo_epi16(v0, v1); // r0 r2 g0 g2 b0 b2 a0 a2
        const __m128i t1 = _mm_unpackhi_epi16(v0, v1); // r1 r3 g1 g3 b1 b3 a1 a3
        const __m128i t2 = _mm_unpacklo_epi16(v2, v3);
        const __m128i t3 = _mm_unpackhi_epi16(v2, v3);
        const __m128i u0 = _mm_unpacklo_epi16(t0, t1); // r0 r1 r2 r3 g0 g1 g2 g3
        const __m128i u1 = _mm_unpackhi_epi16(t0, t1); // b0 b1 b2 b3 a0 a1 a2 a3
        const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
        const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 2 * x), _mm_unpacklo_epi64(u0, u2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(g + 2 * x), _mm_unpackhi_epi64(u0, u2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 2 * x), _mm_unpacklo_epi64(u1, u3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 2 * x), _mm_unpackhi_epi64(u1, u3));
    }
#endif
    for (; x < width; ++x) {
        put_le16(a + 2 * x, px[x].a.bits());
        put_le16(b + 2 * x, px[x].b.bits());
        put_le16(g + 2 * x, px[x].g.bits());
        put_le16(r + 2 * x, px[x].r.bits());
    }
}

namespace {

// Thrown through the writer when a scan-line source gives up: the source has
// queued its own reason, so nothing is added to it.
struct SourceStopped {};

bool long_names(const Imf::Header& header) {
    for (auto i = header.begin(); i != header.end(); ++i)
        if (std::strlen(i.name()) >= 32 || std::strlen(i.attribute().typeName()) >= 32)
            return true;
    for (auto i = header.channels().begin(); i != header.channels().end(); ++i)
        if (std::strlen(i.name()) >= 32)
            return true;
    return false;
}

// An uncompressed scan-line file written without OpenEXR's line buffer: its
// frame-buffer copy moves one half at a time and was the largest single cost
// of a transcode without compression. The header is OpenEXR's own; the
// offset table is known before the first line, since every chunk is the
// same size. The bytes are those OpenEXR writes for the same header and
// pixels. Writes the magic number, header and offset table; returns the
// size of a chunk.
std::size_t write_uncompressed_head(AtomicExrStream& stream, const Imf::Header& header, int width, int height) {
    header.sanityCheck();
    const Imath::Box2i& window = header.dataWindow();
    if (window.min.x != 0 || window.min.y != 0 || window.max.x != width - 1 || window.max.y != height - 1 ||
        header.lineOrder() != Imf::INCREASING_Y)
        throw std::logic_error("uncompressed writer: unexpected data window or line order");
    char head[8];
    put_le32(head, static_cast<std::uint32_t>(Imf::MAGIC));
    put_le32(head + 4, static_cast<std::uint32_t>(Imf::EXR_VERSION | (long_names(header) ? Imf::LONG_NAMES_FLAG : 0)));
    stream.write(head, 8);
    header.writeTo(stream);

    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (w > 0x7FFFFFFF / 8)
        throw std::length_error("uncompressed writer: scan line too long");
    const std::size_t chunk_bytes = scan_line_chunk_bytes(w);
    std::uint64_t offset = stream.tellp() + 8 * static_cast<std::uint64_t>(h);
    for (std::size_t y = 0; y < h; ++y, offset += chunk_bytes) {
        put_le64(stream.reserve(8), offset);
        stream.advance(8);
    }
    return chunk_bytes;
}

void put_chunk_prefix(char* chunk, std::size_t y, std::size_t width) {
    put_le32(chunk, static_cast<std::uint32_t>(y));
    put_le32(chunk + 4, static_cast<std::uint32_t>(8 * width));
}

// Thrown when OpenEXR returned from writing a frame without writing all of
// its blocks of scan lines.
struct UnfinishedFrame {};

// Scan lines per block (chunk) of a scan-line file, as the file format fixes
// them for each compression.
std::size_t lines_per_chunk(Imf::Compression compression) {
    switch (compression) {
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION:
        return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
        return 32;
    case Imf::DWAB_COMPRESSION:
        return 256;
    default:
        return 1;
    }
}

// Runs OpenEXR's tasks on the thread that adds them, as its own provider
// for no threads does, except that a task whose execute() throws is still
// deleted and counted as finished. A compression task catches its errors
// itself, but keeps their text in a string: when even that allocation
// fails, the exception leaves the task, and a provider that lets it pass
// leaves the task undeleted, its line buffer held and its group waiting for
// it for ever in writePixels. Such a task's block is never written, so the
// offset table fails the frame (write_with_openexr).
class InlineTasks final : public IlmThread::ThreadPoolProvider {
public:
    int numThreads() const override { return 0; }
    // The writers run in parallel instead, one frame each: no count of
    // threads is taken up.
    void setNumThreads(int) override {}
    void addTask(IlmThread::Task* task) override {
        IlmThread::TaskGroup* group = task->group();
        try {
            task->execute();
        } catch (...) {
        }
        delete task;
        if (group) group->finishOneTask();
    }
    void finish() override {}
};

// Installed once, before the first file is written; the global pool takes
// ownership of it.
void run_exr_tasks_inline() {
    static const bool installed = [] {
        IlmThread::ThreadPool::globalThreadPool().setThreadProvider(new InlineTasks);
        return true;
    }();
    (void)installed;
}

// Writes through OpenEXR's own scan-line writer from the four half
// channels, `channels` pointing at pixel (0, 0) of A, B, G and R. One
// thread per frame: the callers write several frames at once, one per
// writer thread (and keep OpenEXR's pool empty). The offset table is
// written as the file closes.
//
// OpenEXR keeps a failure inside the compression of a block (zlib or a
// compressor without memory for its work) to itself: writePixels then
// returns as if done, having stopped at the block that failed, and the file
// would be whole but for its pixels. Every block written has its offset in
// the table, so the table OpenEXR writes on closing tells whether all were:
// a zero offset is a block never written, and throws UnfinishedFrame.
void write_with_openexr(AtomicExrStream& stream, const Imf::Header& header, int height, char* const channels[4],
                        std::size_t x_stride, std::size_t y_stride) {
    run_exr_tasks_inline();
    const std::size_t lines = lines_per_chunk(header.compression());
    const std::size_t chunks = (static_cast<std::size_t>(height) + lines - 1) / lines;
    std::vector<char> table(8 * chunks, 0);
    {
        Imf::OutputFile file(stream, header, 0);
        // The file so far: magic number, header and a table of zeros.
        const std::uint64_t table_end = stream.tellp();
        if (table_end < 8 + table.size())
            throw std::logic_error("OpenEXR writer: offset table larger than the file's start");
        stream.watch(table_end - table.size(), table.data(), table.size());
        Imf::FrameBuffer fb;
        const char* const names[4] = {"A", "B", "G", "R"};
        for (std::size_t c = 0; c < 4; ++c)
            fb.insert(names[c], Imf::Slice(Imf::HALF, channels[c], x_stride, y_stride));
        file.setFrameBuffer(fb);
        file.writePixels(height);
    }
    stream.watch(0, nullptr, 0);
    // A table OpenEXR could not write (its errors while closing are its
    // own) is the stream's failure, said as such.
    stream.flush();
    for (std::size_t i = 0; i < chunks; ++i)
        if (std::all_of(table.begin() + 8 * i, table.begin() + 8 * (i + 1), [](char b) { return b == 0; }))
            throw UnfinishedFrame{};
}

// Each line is built in place in the stream's buffer.
void write_uncompressed(AtomicExrStream& stream, const Imf::Header& header, const ScanLineSource& source, int width,
                        int height) {
    const std::size_t chunk_bytes = write_uncompressed_head(stream, header, width, height);
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        char* chunk = stream.reserve(chunk_bytes);
        put_chunk_prefix(chunk, y, static_cast<std::size_t>(width));
        if (!source(y, chunk + 8))
            throw SourceStopped{};
        stream.advance(chunk_bytes);
    }
}

} // namespace

std::optional<std::string> frame_rate_problem(float fps) {
    if (!std::isfinite(fps) || fps <= 0.0f)
        return std::string("a frame rate must be a finite number above 0");
    const Imf::Rational r = Imf::guessExactFps(static_cast<double>(fps));
    if (r.d == 0)
        return std::string("too large for the frame rate of an OpenEXR file");
    if (r.n <= 0)
        return std::string("too small for the frame rate of an OpenEXR file");
    return std::nullopt;
}

std::string write_error_text(const std::string& path, int err) {
    return "Cannot write file '" + path + "': " + std::strerror(err);
}

const char* const kCompressionListText =
    "Compression Options\n"
    "none   no compression.\n"
    "rle    run length encoding.\n"
    "zips   zlib compression, one scan line at a time.\n"
    "zip    zlib compression, in blocks of 16 scan lines.\n"
    "piz    piz-based wavelet compression.\n"
    "pxr24  lossy 24-bit float compression.\n"
    "b44    lossy 4-by-4 pixel block compression,\n"
    "       fixed compression rate.\n"
    "b44a   lossy 4-by-4 pixel block compression,\n"
    "       flat fields are compressed more.\n"
    "dwaa   lossy DCT based compression, in blocks of 32 scanlines.\n"
    "       More efficient for partial buffer access.\n"
    "dwab   lossy DCT based compression, in blocks of 256 scanlines.\n"
    "       More efficient space wise and faster to decode full frames\n"
    "       than dwaa compression.\n";

void PrintCompressionList(std::FILE* out) {
    std::fputs(kCompressionListText, out);
    std::fflush(out);
}

std::optional<Imf::Compression> compression_from_name(std::string_view name) {
    for (const auto& [n, c] : kCompressions)
        if (n == name)
            return c;
    return std::nullopt;
}

namespace {

void gbr_planes_scalar(const float* g, const float* b, const float* r, Imf::Rgba* out, std::size_t from,
                       std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        out[i].r = half(r[i]);
        out[i].g = half(g[i]);
        out[i].b = half(b[i]);
        out[i].a = kOpaque.a;
    }
}

#if defined(__x86_64__)
// Eight pixels at a time with the processor's own float-to-half instruction,
// which rounds exactly as Imath does (to nearest even, overflow to infinity,
// denormals kept). NaNs differ only in the payload bits the two keep, so a
// block holding a NaN goes through Imath. Returns the pixels done.
__attribute__((target("avx,f16c"))) std::size_t gbr_planes_f16c(const float* g, const float* b, const float* r,
                                                                 Imf::Rgba* out, std::size_t pixels) {
    const __m128i alpha = _mm_set1_epi16(static_cast<short>(kOpaque.a.bits()));
    std::size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const __m256 vr = _mm256_loadu_ps(r + i);
        const __m256 vg = _mm256_loadu_ps(g + i);
        const __m256 vb = _mm256_loadu_ps(b + i);
        const __m256 nan = _mm256_or_ps(_mm256_cmp_ps(vr, vr, _CMP_UNORD_Q),
                                        _mm256_or_ps(_mm256_cmp_ps(vg, vg, _CMP_UNORD_Q),
                                                     _mm256_cmp_ps(vb, vb, _CMP_UNORD_Q)));
        if (_mm256_movemask_ps(nan) != 0) {
            gbr_planes_scalar(g, b, r, out, i, i + 8);
            continue;
        }
        const __m128i hr = _mm256_cvtps_ph(vr, _MM_FROUND_TO_NEAREST_INT);
        const __m128i hg = _mm256_cvtps_ph(vg, _MM_FROUND_TO_NEAREST_INT);
        const __m128i hb = _mm256_cvtps_ph(vb, _MM_FROUND_TO_NEAREST_INT);
        // r g r g ... and b a b a ..., then r g b a per pixel.
        const __m128i rg_lo = _mm_unpacklo_epi16(hr, hg);
        const __m128i rg_hi = _mm_unpackhi_epi16(hr, hg);
        const __m128i ba_lo = _mm_unpacklo_epi16(hb, alpha);
        const __m128i ba_hi = _mm_unpackhi_epi16(hb, alpha);
        auto* dst = reinterpret_cast<__m128i*>(out + i);
        _mm_storeu_si128(dst + 0, _mm_unpacklo_epi32(rg_lo, ba_lo));
        _mm_storeu_si128(dst + 1, _mm_unpackhi_epi32(rg_lo, ba_lo));
        _mm_storeu_si128(dst + 2, _mm_unpacklo_epi32(rg_hi, ba_hi));
        _mm_storeu_si128(dst + 3, _mm_unpackhi_epi32(rg_hi, ba_hi));
    }
    return i;
}

const bool kHasF16c = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
#endif

} // namespace

void rgba_from_gbr_planes(const float* planes, Imf::Rgba* out, std::size_t pixels) {
    static_assert(sizeof(Imf::Rgba) == 8, "four halves per pixel, no padding");
    const float* g = planes;
    const float* b = planes + pixels;
    const float* r = planes + 2 * pixels;
    std::size_t done = 0;
#if defined(__x86_64__)
    if (kHasF16c)
        done = gbr_planes_f16c(g, b, r, out, pixels);
#endif
    gbr_planes_scalar(g, b, r, out, done, pixels);
}

namespace {

#if defined(__x86_64__)
__attribute__((target("avx,f16c"))) std::size_t halves_f16c(const float* in, char* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) != 0) {
            for (std::size_t k = i; k < i + 8; ++k)
                put_half(out + 2 * k, in[k]);
            continue;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    return i;
}
#endif

} // namespace

void halves_from_floats(const float* in, char* out, std::size_t n) {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (kHasF16c)
        done = halves_f16c(in, out, n);
#endif
    for (std::size_t i = done; i < n; ++i)
        put_half(out + 2 * i, in[i]);
}

std::string ExrFrameFileName(std::string_view folder, std::string_view prefix,
                             unsigned long long number) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "_%05llu.exr", number);
    std::string name;
    name.reserve(folder.size() + prefix.size() + sizeof tail);
    name.append(folder).append(prefix).append(tail);
    return name;
}

namespace {

Imf::Header frame_header(int width, int height, const ExrMetadata& metadata, Imf::Compression compression) {
    Imf::Header header(width, height, 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y, compression);
    add_timecode(header, metadata.timecode);
    Imf::addFramesPerSecond(header, Imf::guessExactFps(static_cast<double>(metadata.frame_rate)));
    add_exposure(header, metadata.shutter_value, metadata.frame_rate);
    Imf::addIsoSpeed(header, static_cast<float>(metadata.iso));
    add_aperture(header, metadata.aperture);
    add_focus(header, metadata.focal_length);

    header.zipCompressionLevel() = kZipLevel;
    for (const char* name : {"R", "G", "B", "A"})
        header.channels().insert(name, Imf::Channel(Imf::HALF));
    return header;
}

// Queues the failure of a frame file for want of memory, naming the file
// when there is memory left to say so.
void out_of_memory_writing(const std::string& file_name, const char* detail) noexcept {
    SetError("Failed to write OpenEXR file for frame");
    try {
        SetError("Out of memory while writing '" + file_name + "'" + detail);
    } catch (const std::bad_alloc&) {
        SetError("Out of memory while writing a frame file");
    }
}

// Writes one frame file through `body`, which writes the whole file to the
// stream it is given.
template <typename Body>
WriteOutcome write_frame_file(const std::string& file_name, Body&& body) {
    try {
        // The frame goes to a temporary beside its name and replaces that
        // name only once the whole file is written: a full disk, a failed
        // write or an interrupt never leaves a partial frame behind.
        auto created = atomic_file::AtomicFile::create(file_name);
        if (!created) {
            // A folder under the frame's name is the file's own fault; any
            // other failure to make the temporary is the folder's.
            if (created.error() == EISDIR) throw std::runtime_error(write_error_text(file_name, EISDIR));
            throw std::runtime_error("Cannot create a file in the folder of '" + file_name +
                                     "': " + std::strerror(created.error()));
        }
        atomic_file::AtomicFile& out = *created;
        AtomicExrStream stream(out);
        body(stream);
        stream.flush();
        if (stream.error() != 0)
            throw std::runtime_error(write_error_text(file_name, stream.error()));
        if (const int err = out.commit(); err != 0)
            throw std::runtime_error(write_error_text(file_name, err));
        return WriteOutcome::Written;
    } catch (const SourceStopped&) {
        return WriteOutcome::SourceFailed;
    } catch (const std::bad_alloc&) {
        out_of_memory_writing(file_name, "");
        return WriteOutcome::WriteFailed;
    } catch (const UnfinishedFrame&) {
        // Nothing but memory makes a compressor fail on pixels that are
        // there: its buffers are sized for the worst case.
        out_of_memory_writing(file_name, ": a block of scan lines could not be compressed");
        return WriteOutcome::WriteFailed;
    } catch (const std::exception& e) {
        // OpenEXR passes on a failed allocation as its own error: one of its
        // streams that could not grow (ENOMEM), or its compression, with
        // bad_alloc's text in it.
        if (dynamic_cast<const Iex::EnomemExc*>(&e) != nullptr || std::strstr(e.what(), "std::bad_alloc") != nullptr) {
            out_of_memory_writing(file_name, "");
            return WriteOutcome::WriteFailed;
        }
        SetError("Failed to write OpenEXR file for frame");
        SetError(e.what());
        return WriteOutcome::WriteFailed;
    }
}

} // namespace

bool WriteRawFrame(const Imf::Rgba* pixels, int width, int height, const ExrMetadata& metadata,
                   const std::string& file_name, Imf::Compression compression) {
    if (compression == Imf::NO_COMPRESSION) {
        const auto w = static_cast<std::size_t>(width);
        return WriteUncompressedFrame(
                   [&](std::size_t y, char* line) {
                       scan_line_from_rgba(pixels + y * w, line, w);
                       return true;
                   },
                   width, height, metadata, file_name) == WriteOutcome::Written;
    }
    return write_frame_file(file_name, [&](AtomicExrStream& stream) {
               char* base = reinterpret_cast<char*>(const_cast<Imf::Rgba*>(pixels));
               char* const channels[4] = {base + offsetof(Imf::Rgba, a), base + offsetof(Imf::Rgba, b),
                                          base + offsetof(Imf::Rgba, g), base + offsetof(Imf::Rgba, r)};
               write_with_openexr(stream, frame_header(width, height, metadata, compression), height, channels,
                                  sizeof(Imf::Rgba), sizeof(Imf::Rgba) * static_cast<std::size_t>(width));
           }) == WriteOutcome::Written;
}

WriteOutcome WriteUncompressedFrame(const ScanLineSource& source, int width, int height,
                                    const ExrMetadata& metadata, const std::string& file_name) {
    return write_frame_file(file_name, [&](AtomicExrStream& stream) {
        write_uncompressed(stream, frame_header(width, height, metadata, Imf::NO_COMPRESSION), source, width,
                           height);
    });
}

namespace {

// A run of `width` halves of 1.0, little-endian.
void fill_opaque_alpha(char* out, std::size_t width) {
    const unsigned short one = kOpaque.a.bits();
    char four[8]; // four halves at a time
    for (int i = 0; i < 4; ++i)
        put_le16(four + 2 * i, one);
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4)
        std::memcpy(out + 2 * x, four, sizeof four);
    for (; x < width; ++x)
        put_le16(out + 2 * x, one);
}

#if defined(__x86_64__)
// Byte shuffles that gather one channel's halves out of the 24 halves of
// eight interleaved pixels (three registers): entry [c][k] takes from
// register k, 0x80 leaves a byte for another register.
struct ChannelShuffles {
    alignas(16) std::int8_t bytes[3][3][16];
    ChannelShuffles() {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                for (int d = 0; d < 8; ++d) {
                    const int source = 3 * d + c; // the half of pixel d, channel c
                    const bool here = source / 8 == k;
                    bytes[c][k][2 * d] = here ? static_cast<std::int8_t>(2 * (source % 8)) : std::int8_t(-128);
                    bytes[c][k][2 * d + 1] = here ? static_cast<std::int8_t>(2 * (source % 8) + 1) : std::int8_t(-128);
                }
    }
};
const ChannelShuffles kChannelShuffles;

__attribute__((target("avx,f16c,ssse3"))) std::size_t rows_from_interleaved_f16c(const float* rgb, char* r, char* g,
                                                                                   char* b, std::size_t width) {
    __m128i shuffle[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            shuffle[c][k] = _mm_load_si128(reinterpret_cast<const __m128i*>(kChannelShuffles.bytes[c][k]));
    char* const out[3] = {r, g, b};
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const float* src = rgb + 3 * x;
        const __m256 v0 = _mm256_loadu_ps(src);
        const __m256 v1 = _mm256_loadu_ps(src + 8);
        const __m256 v2 = _mm256_loadu_ps(src + 16);
        const __m256 nan = _mm256_or_ps(_mm256_cmp_ps(v0, v0, _CMP_UNORD_Q),
                                        _mm256_or_ps(_mm256_cmp_ps(v1, v1, _CMP_UNORD_Q),
                                                     _mm256_cmp_ps(v2, v2, _CMP_UNORD_Q)));
        if (_mm256_movemask_ps(nan) != 0) {
            for (std::size_t p = x; p < x + 8; ++p)
                for (int c = 0; c < 3; ++c)
                    put_half(out[c] + 2 * p, rgb[3 * p + c]);
            continue;
        }
        const __m128i h[3] = {_mm256_cvtps_ph(v0, _MM_FROUND_TO_NEAREST_INT),
                              _mm256_cvtps_ph(v1, _MM_FROUND_TO_NEAREST_INT),
                              _mm256_cvtps_ph(v2, _MM_FROUND_TO_NEAREST_INT)};
        for (int c = 0; c < 3; ++c) {
            const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(h[0], shuffle[c][0]),
                                                        _mm_shuffle_epi8(h[1], shuffle[c][1])),
                                           _mm_shuffle_epi8(h[2], shuffle[c][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[c] + 2 * x), v);
        }
    }
    return x;
}

const bool kHasShuffledF16c = kHasF16c && __builtin_cpu_supports("ssse3");
#endif

} // namespace

void scan_line_from_interleaved_rgb(const float* rgb, char* line, std::size_t width) {
    fill_opaque_alpha(line, width);
    char* b = line + 2 * width;
    char* g = line + 4 * width;
    char* r = line + 6 * width;
    std::size_t x = 0;
#if defined(__x86_64__)
    if (kHasShuffledF16c)
        x = rows_from_interleaved_f16c(rgb, r, g, b, width);
#endif
    for (; x < width; ++x) {
        put_half(r + 2 * x, rgb[3 * x]);
        put_half(g + 2 * x, rgb[3 * x + 1]);
        put_half(b + 2 * x, rgb[3 * x + 2]);
    }
}

bool WriteScanLineFrame(char* chunks, int width, int height, const ExrMetadata& metadata,
                        const std::string& file_name, Imf::Compression compression) {
    return write_frame_file(file_name, [&](AtomicExrStream& stream) {
               const Imf::Header header = frame_header(width, height, metadata, compression);
               if (compression == Imf::NO_COMPRESSION) {
                   const std::size_t chunk_bytes = write_uncompressed_head(stream, header, width, height);
                   const auto w = static_cast<std::size_t>(width);
                   const auto h = static_cast<std::size_t>(height);
                   for (std::size_t y = 0; y < h; ++y)
                       put_chunk_prefix(chunks + y * chunk_bytes, y, w);
                   stream.write_through(chunks, h * chunk_bytes);
                   return;
               }
               // The chunks as OpenEXR's frame buffer: each channel's run of
               // a line is one slice row, lines a chunk apart.
               const auto w = static_cast<std::size_t>(width);
               char* const channels[4] = {chunks + 8, chunks + 8 + 2 * w, chunks + 8 + 4 * w, chunks + 8 + 6 * w};
               write_with_openexr(stream, header, height, channels, 2, scan_line_chunk_bytes(w));
           }) == WriteOutcome::Written;
}

void scan_line_from_gbr_rows(const float* g, const float* b, const float* r, char* line, std::size_t width) {
    fill_opaque_alpha(line, width);
    halves_from_floats(b, line + 2 * width, width);
    halves_from_floats(g, line + 4 * width, width);
    halves_from_floats(r, line + 6 * width, width);
}

} // namespace braw
