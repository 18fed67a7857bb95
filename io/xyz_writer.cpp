#include "io/xyz_writer.hpp"

#include <cstdio>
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

error::Result<void> XyzWriter::write_point(const std::array<double, 3>& p, const std::array<std::uint8_t, 3>& c) {
    char buf[2048];
    int n;
    switch (format_) {
        case XyzFormat::Positions: n = std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f\n", p[0], p[1], p[2]); break;
        case XyzFormat::XyzRgbInt:
            n = std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f %u %u %u\n", p[0], p[1], p[2], unsigned{c[0]},
                              unsigned{c[1]}, unsigned{c[2]});
            break;
        case XyzFormat::XyzRgbFloat:
        default:
            n = std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f %.6f %.6f %.6f\n", p[0], p[1], p[2], c[0] / 255.0,
                              c[1] / 255.0, c[2] / 255.0);
            break;
    }
    if (n < 0) return std::unexpected(error::Error::io(path_, error::IoError::custom("formatting failed")));
    // Three coordinates of at most 317 characters each (the largest finite
    // double in fixed point) and three colour fields always fit.
    if (static_cast<std::size_t>(n) >= sizeof buf) {
        return std::unexpected(error::Error::io(path_, error::IoError::custom("line too long")));
    }
    auto r = out_.write(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!r) return r;
    ++count_;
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
