// Binary PLY point clouds: the writer the build emits through, and the
// readers that preview and align load clouds with.
//
// The writer puts a header of a fixed 1024 bytes first, announcing 0
// vertices, streams 15-byte vertices after it and at the end seeks back and
// rewrites the header with the final count. Keeping the header size fixed is
// what lets the build emit in a single pass without counting first.
#pragma once

#include "io/error.hpp"
#include "io/file_writer.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ply_writer {

inline constexpr std::size_t kHeaderSize = 1024;
inline constexpr std::size_t kVertexSize = 15;

// One vertex as the reader returns it.
struct PlyPoint {
    double x = 0;
    double y = 0;
    double z = 0;
    std::uint8_t red = 255;
    std::uint8_t green = 255;
    std::uint8_t blue = 255;
};

// The 15-byte record of one vertex: x, y, z as the nearest 32-bit floats,
// little-endian, then red, green, blue.
void format_vertex(char* out, const std::array<double, 3>& point, const std::array<std::uint8_t, 3>& colour);

// The text cut to at most `most` bytes (never fewer than five) by putting
// "..." in place of its middle, between characters: the start and the end
// of a path say most of where it leads. Text that fits is returned whole.
std::string elide_middle(std::string_view text, std::size_t most);

// The comments as the header holds them: when they would not fit beside the
// fixed lines with the longest count there is, the longest are shortened to
// one length by elide_middle, the largest at which they all fit, and the
// shorter ones stay whole. None when even that cannot make them fit (too
// many comments). The result does not depend on the count, so a header
// rewritten with the final count holds the same comments.
std::optional<std::vector<std::string>> fit_comments(const std::vector<std::string>& comments);

// The 1024 header bytes for these comments (as fit_comments gives them) and
// vertex count, or Invalid naming the path when they do not fit. Usable
// before any file exists.
error::Result<std::string> header_bytes(const std::filesystem::path& path,
                                        const std::vector<std::string>& comments, std::uint64_t count);

// Refuses an output the file cannot be written to: the header, written last
// with the final count, needs an output that can go back to its start, which
// a pipe or a terminal cannot. Invalid naming the path, saying why.
error::Result<void> check_seekable(const std::filesystem::path& path, const file_writer::BufferedWriter& out);
// The same, by the name alone, before anything is opened: a FIFO is refused
// at once instead of waiting for a reader only to be refused then.
error::Result<void> check_seekable(const std::filesystem::path& path);

class PlyWriter {
public:
    // Formed by the owner over a freshly created file; the owner then writes
    // header(0) through the same buffer.
    PlyWriter(std::filesystem::path path, file_writer::BufferedWriter out, std::vector<std::string> comments);

    // Creates the file's temporary beside path and writes the header with a
    // count of 0. Parent folders are the caller's business.
    static error::Result<PlyWriter> create(const std::filesystem::path& path, std::vector<std::string> comments);

    error::Result<std::string> header(std::uint64_t count) const;
    error::Result<void> write_header(std::uint64_t count);
    // Writes the header with a count of 0 at the file's start at once,
    // bypassing the buffer, for an owner that then places its vertices with
    // put_vertices: until complete() rewrites it, an output cut short (a
    // failed run written through a descriptor, which no temporary hides)
    // reads as a PLY file of no vertices.
    error::Result<void> put_header();
    error::Result<void> write_point(const std::array<double, 3>& point, const std::array<std::uint8_t, 3>& colour);
    // Appends n records already made by format_vertex.
    error::Result<void> write_vertices(std::string_view records, std::uint64_t n);
    // Writes records made by format_vertex in place as vertices first,
    // first + 1, ... of the file, without counting them; disjoint ranges may
    // be written from several threads at once. The owner counts them with
    // counted() and must have written nothing through write_point or
    // write_vertices past the header.
    error::Result<void> put_vertices(std::uint64_t first, std::string_view records) const;
    void counted(std::uint64_t n) { count_ += n; }
    // Flushes and rewrites the header with the final count; the file stays
    // under its temporary name until commit(). Split so that a caller with
    // several outputs puts none of them in place until all are complete.
    error::Result<std::uint64_t> complete();
    error::Result<void> commit();
    // complete() then commit().
    error::Result<std::uint64_t> finish() &&;

    std::uint64_t count() const { return count_; }
    const std::filesystem::path& path() const { return path_; }
    // The file underneath, for committing it together with others.
    file_writer::BufferedWriter& file() { return out_; }

private:
    std::filesystem::path path_;
    file_writer::BufferedWriter out_;
    std::vector<std::string> comments_;
    std::uint64_t count_ = 0;
};

// The message of a cloud found changed while a stream read it.
inline constexpr std::string_view kChangedWhileRead = "changed while it was read";

// A cloud's vertices in file order, a block at a time, so that a reader
// that keeps a sample of a large cloud never holds all of it. Binary little-
// or big-endian; x, y, z of any scalar type, red, green, blue used when they
// are bytes (else 255).
//
// A regular file can be read again from the same descriptor (rewind), so a
// second pass reads the file the first one read, even when another has
// been renamed over its name meanwhile. Each pass ends by checking that the
// file is as it was when its header was read (device, inode, size,
// modification time, and the header's bytes): one written over in place is
// Invalid naming the path with kChangedWhileRead, at the end of the pass
// that found it and at any rewind after it.
class PlyStream {
public:
    // Reads the header; a regular file shorter than its vertex count says is
    // refused here.
    static error::Result<PlyStream> open(const std::filesystem::path& path);
    PlyStream(PlyStream&&) noexcept;
    PlyStream& operator=(PlyStream&&) noexcept;
    ~PlyStream();

    // The vertices the header declares.
    std::uint64_t count() const;
    // The header's comment texts, as read_ply_comments gives them.
    const std::vector<std::string>& comments() const;
    // Replaces out's contents with the next up to `most` vertices; empty once
    // all are read, after the check above. A file that ends early is Invalid
    // naming the path.
    error::Result<void> next(std::vector<PlyPoint>& out, std::size_t most = 65536);
    // The same with x, y and z alone, for a reader that needs no colours:
    // a cloud's positions come at close to the speed the file is read.
    error::Result<void> next_positions(std::vector<std::array<double, 3>>& out, std::size_t most = 65536);

    // Whether rewind can go back: a regular file.
    bool rewindable() const;
    // Back to the first vertex, on the same descriptor, after the check
    // above; Invalid for a stream that can be read only once.
    error::Result<void> rewind();
    // The check above, on its own: nothing for a stream read once.
    error::Result<void> unchanged() const;

private:
    struct Layout;
    explicit PlyStream(std::unique_ptr<Layout> layout);
    // Reads the next up to `most` records into the layout's block and gives
    // how many; none at the end of a pass, after the check above.
    error::Result<std::uint64_t> read_records(std::size_t most);
    std::unique_ptr<Layout> layout_;
};

// All vertices in file order. Binary little- or big-endian; x, y, z of any
// scalar type, red, green, blue used when they are bytes (else 255).
error::Result<std::vector<PlyPoint>> read_ply(const std::filesystem::path& path);

// The header's comment texts, in order (empty comments, such as the writer's
// padding line, contribute nothing).
error::Result<std::vector<std::string>> read_ply_comments(const std::filesystem::path& path);

// The up-axis rule: the first word "up_axis=z" or "up_axis=y" among the
// comments' words decides; with neither the cloud is in the tracking frame.
bool is_z_up(const std::vector<std::string>& comments);
// The same rule, telling "up_axis=y" from no such word: 'z', 'y' or none.
std::optional<char> stated_up_axis(const std::vector<std::string>& comments);

}  // namespace ply_writer
