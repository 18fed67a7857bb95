// ASCII XYZ point files for camera-tracking software: one line per point,
// numbers separated by single blanks, no header.
#pragma once

#include "io/error.hpp"
#include "io/file_writer.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace xyz_writer {

// Line layout; the command line's values map onto it in this order.
enum class XyzFormat : std::uint8_t {
    Positions = 0,    // x y z
    XyzRgbInt = 1,    // x y z r g b, colour 0..255
    XyzRgbFloat = 2,  // x y z r g b, colour 0..1
};

// The debugging form: the value's name.
std::string_view format_name(XyzFormat f);

// Longest line format_line can produce: three coordinates of at most 317
// characters each (the largest finite double in fixed point), three colour
// fields and the separators.
inline constexpr std::size_t kMaxLine = 1024;

// Writes v as printf's "%.6f" does (six decimals, rounded to nearest with
// exact halves to even, a minus sign on every negative value including -0)
// and returns the length. At least 330 bytes must be free at out.
std::size_t format_fixed6(char* out, double v);

// One line of the layout, line feed included; kMaxLine bytes must be free.
std::size_t format_line(char* out, XyzFormat format, const std::array<double, 3>& point,
                        const std::array<std::uint8_t, 3>& colour);

class XyzWriter {
public:
    // Formed by the owner over a freshly created file; nothing is written yet.
    XyzWriter(std::filesystem::path path, file_writer::BufferedWriter out, XyzFormat format);
    // Creates the file's temporary beside path. Parent folders are the
    // caller's business.
    static error::Result<XyzWriter> create(const std::filesystem::path& path, XyzFormat format);

    error::Result<void> write_point(const std::array<double, 3>& point, const std::array<std::uint8_t, 3>& colour);
    // Appends n lines already made by format_line.
    error::Result<void> write_lines(std::string_view lines, std::uint64_t n);
    // Flushes; the file stays under its temporary name until commit().
    // Returns the number of points written.
    error::Result<std::uint64_t> complete();
    error::Result<void> commit();
    // complete() then commit().
    error::Result<std::uint64_t> finish() &&;

    std::uint64_t count() const { return count_; }
    XyzFormat format() const { return format_; }
    // The file underneath, for committing it together with others.
    file_writer::BufferedWriter& file() { return out_; }

private:
    std::filesystem::path path_;
    file_writer::BufferedWriter out_;
    XyzFormat format_;
    std::uint64_t count_ = 0;
};

}  // namespace xyz_writer
