#include "io/xyz_writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace xyz_writer {

std::string_view format_name(XyzFormat f) {
    switch (f) {
        case XyzFormat::Positions: return "Positions";
        case XyzFormat::XyzRgbInt: return "XyzRgbInt";
        case XyzFormat::XyzRgbFloat: return "XyzRgbFloat";
    }
    return "Positions";
}

XyzWriter::XyzWriter(std::filesystem::path path, file_writer::BufferedWriter out, XyzFormat format)
    : path_(std::move(path)), out_(std::move(out)), format_(format) {}

error::Result<XyzWriter> XyzWriter::create(const std::filesystem::path& path, XyzFormat format) {
    auto out = file_writer::BufferedWriter::create(path);
    if (!out) return std::unexpected(out.error());
    return XyzWriter(path, std::move(*out), format);
}

namespace {

// Digits of v (at most 20) written at out; returns the count.
std::size_t put_uint(char* out, std::uint64_t v) {
    char tmp[20];
    std::size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// The colour fields of both colour layouts, one text per byte value: "%u"
// and "%.6f" of value / 255.
struct ColourTexts {
    std::array<std::array<char, 4>, 256> ints{};
    std::array<std::uint8_t, 256> int_len{};
    std::array<std::array<char, 8>, 256> fractions{};  // always "d.dddddd"
    ColourTexts() {
        for (int c = 0; c < 256; ++c) {
            int_len[c] = static_cast<std::uint8_t>(put_uint(ints[c].data(), static_cast<std::uint64_t>(c)));
            char buf[400];
            const std::size_t n = format_fixed6(buf, c / 255.0);
            std::memcpy(fractions[c].data(), buf, std::min<std::size_t>(n, 8));
        }
    }
};

const ColourTexts& colour_texts() {
    static const ColourTexts t;
    return t;
}

}  // namespace

std::size_t format_fixed6(char* out, double v) {
    // Beyond 10^12 the scaled value no longer fits 64 bits; those values, and
    // infinities and NaN, take the C library's path.
    if (!(std::fabs(v) < 1e12)) {
        const int n = std::snprintf(out, 330, "%.6f", v);
        return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), 329);
    }
    // |v| = m * 2^e exactly; round(|v| * 10^6) in integers, halves to even.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int e = biased == 0 ? -1074 : biased - 1075;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * 1000000u;
    std::uint64_t r;
    if (e >= 0) {
        r = static_cast<std::uint64_t>(scaled << e);  // below 10^18: |v| < 10^12
    } else if (-e >= 128) {
        r = 0;  // below 2^-55: rounds to zero
    } else {
        const int shift = -e;
        unsigned __int128 q = scaled >> shift;
        const unsigned __int128 rest = scaled - (q << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
        r = static_cast<std::uint64_t>(q);
    }
    std::size_t n = 0;
    if (negative) out[n++] = '-';
    n += put_uint(out + n, r / 1000000);
    out[n++] = '.';
    std::uint64_t f = r % 1000000;
    for (int i = 5; i >= 0; --i) {
        out[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + f % 10);
        f /= 10;
    }
    return n + 6;
}

std::size_t format_line(char* out, XyzFormat format, const std::array<double, 3>& p,
                        const std::array<std::uint8_t, 3>& c) {
    std::size_t n = format_fixed6(out, p[0]);
    out[n++] = ' ';
    n += format_fixed6(out + n, p[1]);
    out[n++] = ' ';
    n += format_fixed6(out + n, p[2]);
    if (format == XyzFormat::XyzRgbInt) {
        const auto& t = colour_texts();
        for (int i = 0; i < 3; ++i) {
            out[n++] = ' ';
            std::memcpy(out + n, t.ints[c[i]].data(), 4);
            n += t.int_len[c[i]];
        }
    } else if (format != XyzFormat::Positions) {
        const auto& t = colour_texts();
        for (int i = 0; i < 3; ++i) {
            out[n++] = ' ';
            std::memcpy(out + n, t.fractions[c[i]].data(), 8);
            n += 8;
        }
    }
    out[n++] = '\n';
    return n;
}

error::Result<void> XyzWriter::write_point(const std::array<double, 3>& p, const std::array<std::uint8_t, 3>& c) {
    auto at = out_.claim(kMaxLine);
    if (!at) return std::unexpected(at.error());
    out_.advance(format_line(*at, format_, p, c));
    ++count_;
    return {};
}

error::Result<void> XyzWriter::write_lines(std::string_view lines, std::uint64_t n) {
    if (auto r = out_.write(lines); !r) return r;
    count_ += n;
    return {};
}

error::Result<std::uint64_t> XyzWriter::complete() {
    if (auto r = out_.flush(); !r) return std::unexpected(r.error());
    return count_;
}

error::Result<void> XyzWriter::commit() { return out_.commit(); }

error::Result<std::uint64_t> XyzWriter::finish() && {
    auto n = complete();
    if (!n) return n;
    if (auto r = commit(); !r) return std::unexpected(r.error());
    return n;
}

}  // namespace xyz_writer
