#pragma once
// The clip format the RAW SDK layer decodes: a fixed header followed by
// fixed-size frame records, so any frame can be read by index without a scan.
// All numbers are little-endian.
//
//   header (48 bytes): magic "QRAWCLIP" | version u32 | width u32 | height u32
//                      | frame rate f32 | frame count u64 | fault bits u32
//                      | reserved (12 bytes, zero)
//   frame record:      fault bits u32 | ISO u32 | timecode, shutter, focal
//                      length, aperture (32 bytes each, NUL-padded UTF-8)
//                      | width × height × 3 f32 samples, interleaved RGB,
//                      rows top-down
//
// Fault bits make the layer fail on purpose, so that every failure path of a
// program built on it can be exercised with an ordinary clip file.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace clip_format {

inline constexpr char kMagic[8] = {'Q', 'R', 'A', 'W', 'C', 'L', 'I', 'P'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kTextSize = 32;
inline constexpr std::size_t kFramePrefixSize = 8 + 4 * kTextSize;

// Header fault bits: operations on the clip itself.
enum ClipFault : std::uint32_t {
    kNoProcessingAttributes = 1u << 0,  // clip gives no processing-attributes interface
    kGammaRejected = 1u << 1,           // 'gama' cannot be set
    kGamutRejected = 1u << 2,           // 'gamt' cannot be set
    kLutModeRejected = 1u << 3,         // 'lutm' cannot be set
    kNoFrameCount = 1u << 4,
    kNoFrameRate = 1u << 5,
};

// Frame-record fault bits: one frame's road through the layer.
enum FrameFault : std::uint32_t {
    kMissing = 1u << 0,               // read completes with "frame not readable" (0x8000FFFF)
    kReadFails = 1u << 1,             // read completes with a general failure
    kNoFrameAttributes = 1u << 2,     // frame gives no processing-attributes interface
    kNoIso = 1u << 3,                 // 'fiso' cannot be read
    kNoTimecode = 1u << 4,
    kNoMetadata = 1u << 5,            // metadata look-ups fail
    kFormatRejected = 1u << 6,        // resource format cannot be set
    kScaleRejected = 1u << 7,         // resolution scale cannot be set
    kNoProcessJob = 1u << 8,          // decode-and-process job cannot be created
    kProcessSubmitFails = 1u << 9,
    kProcessFails = 1u << 10,         // process completes with a failure
    kImageQueryFails = 1u << 11,      // processed image cannot report its width
    kDeviceMemory = 1u << 12,         // image is delivered as a GPU buffer
    kNoReadJob = 1u << 13,            // read job cannot be created for this frame
    kReadSubmitFails = 1u << 14,
    kSlowProcess = 1u << 15,          // process completes only after half a second
};

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float frame_rate = 0.0f;
    std::uint64_t frame_count = 0;
    std::uint32_t faults = 0;
};

struct FrameInfo {
    std::uint32_t faults = 0;
    std::uint32_t iso = 0;
    std::string timecode, shutter, focal_length, aperture;
};

// Sizes come from the file: each is worked out in checked 64-bit arithmetic,
// none when it does not fit.
inline std::optional<std::uint64_t> frame_samples(const Header& h) {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(std::uint64_t{h.width}, std::uint64_t{h.height}, &n) ||
        __builtin_mul_overflow(n, std::uint64_t{3}, &n))
        return std::nullopt;
    return n;
}

inline std::optional<std::uint64_t> frame_record_size(const Header& h) {
    const auto samples = frame_samples(h);
    std::uint64_t n = 0;
    if (!samples || __builtin_mul_overflow(*samples, std::uint64_t{sizeof(float)}, &n) ||
        __builtin_add_overflow(n, std::uint64_t{kFramePrefixSize}, &n))
        return std::nullopt;
    return n;
}

// The size of a whole clip with the header's frames.
inline std::optional<std::uint64_t> clip_size(const Header& h) {
    const auto record = frame_record_size(h);
    std::uint64_t n = 0;
    if (!record || __builtin_mul_overflow(*record, h.frame_count, &n) ||
        __builtin_add_overflow(n, std::uint64_t{kHeaderSize}, &n))
        return std::nullopt;
    return n;
}

namespace detail {
inline void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void put64(std::vector<unsigned char>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline std::uint32_t get32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t get64(const unsigned char* p) {
    return std::uint64_t(get32(p)) | std::uint64_t(get32(p + 4)) << 32;
}
inline void put_text(std::vector<unsigned char>& out, const std::string& s) {
    std::array<unsigned char, kTextSize> field{};
    std::memcpy(field.data(), s.data(), s.size() < kTextSize - 1 ? s.size() : kTextSize - 1);
    out.insert(out.end(), field.begin(), field.end());
}
inline std::string get_text(const unsigned char* p) {
    std::size_t n = 0;
    while (n < kTextSize && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}
}  // namespace detail

inline std::vector<unsigned char> encode_header(const Header& h) {
    std::vector<unsigned char> out(kMagic, kMagic + 8);
    detail::put32(out, kVersion);
    detail::put32(out, h.width);
    detail::put32(out, h.height);
    std::uint32_t rate_bits;
    std::memcpy(&rate_bits, &h.frame_rate, 4);
    detail::put32(out, rate_bits);
    detail::put64(out, h.frame_count);
    detail::put32(out, h.faults);
    out.resize(kHeaderSize, 0);
    return out;
}

// False when the bytes are not a header of this format and version.
inline bool decode_header(const unsigned char* p, Header& h) {
    if (std::memcmp(p, kMagic, 8) != 0 || detail::get32(p + 8) != kVersion) return false;
    h.width = detail::get32(p + 12);
    h.height = detail::get32(p + 16);
    const std::uint32_t rate_bits = detail::get32(p + 20);
    std::memcpy(&h.frame_rate, &rate_bits, 4);
    h.frame_count = detail::get64(p + 24);
    h.faults = detail::get32(p + 32);
    return true;
}

inline std::vector<unsigned char> encode_frame_prefix(const FrameInfo& f) {
    std::vector<unsigned char> out;
    detail::put32(out, f.faults);
    detail::put32(out, f.iso);
    detail::put_text(out, f.timecode);
    detail::put_text(out, f.shutter);
    detail::put_text(out, f.focal_length);
    detail::put_text(out, f.aperture);
    return out;
}

inline FrameInfo decode_frame_prefix(const unsigned char* p) {
    FrameInfo f;
    f.faults = detail::get32(p);
    f.iso = detail::get32(p + 4);
    f.timecode = detail::get_text(p + 8);
    f.shutter = detail::get_text(p + 8 + kTextSize);
    f.focal_length = detail::get_text(p + 8 + 2 * kTextSize);
    f.aperture = detail::get_text(p + 8 + 3 * kTextSize);
    return f;
}

// Samples are stored as the host's float bytes; every supported build host is
// little-endian, which the format requires.
inline bool write_frame(std::FILE* out, const FrameInfo& info, const float* rgb, std::size_t samples) {
    const auto prefix = encode_frame_prefix(info);
    return std::fwrite(prefix.data(), 1, prefix.size(), out) == prefix.size() &&
           std::fwrite(rgb, sizeof(float), samples, out) == samples;
}

}  // namespace clip_format
