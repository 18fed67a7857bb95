#pragma once
// The EXR frame writer shared by both transcoders: the per-frame metadata
// record, the compression names of `-c`, the half RGBA frame buffer, the
// float-to-half conversions and WriteRawFrame itself.

#include <ImfCompression.h>
#include <ImfRgba.h>

#include "core/large_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace braw {

// The attributes of one frame as the source gives them; copied by value from
// the producer to the writer. Empty texts and zeros mean "unknown".
struct ExrMetadata {
    float frame_rate = 0.0f;   // frames per second
    std::uint32_t iso = 0;     // ISO speed
    std::string shutter_value; // shutter angle, e.g. "180°"
    std::string focal_length;  // e.g. "35mm"
    std::string aperture;      // e.g. "f2.8"
    std::string timecode;      // "HH:MM:SS:FF"
};

// The OpenEXR compression for a `-c` name ("none", "rle", "zips", "zip",
// "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"; exact, case-sensitive).
std::optional<Imf::Compression> compression_from_name(std::string_view name);

// The sixteen-line list that "-c ?" prints.
extern const char* const kCompressionListText;
void PrintCompressionList(std::FILE* out);

// Whole-frame buffers come from large_buffer::allocate.
using LargeBufferDeleter = ::large_buffer::Deleter;

// A frame buffer that grows to the largest frame it has held and never
// shrinks: a new buffer of exactly `pixels` elements replaces the old one
// when it is empty or too small, otherwise the old one is kept.
template <typename T>
struct FrameBuffer {
    std::unique_ptr<T[], LargeBufferDeleter> data;
    std::size_t capacity = 0;

    // Returns false when the allocation fails (the buffer is then left
    // empty), so that an absurd frame size is an error rather than a crash.
    bool ensure(std::size_t pixels, bool zero_fill = false) {
        if (capacity != 0 && capacity >= pixels)
            return true;
        data.reset();
        capacity = 0;
        (void)zero_fill; // large buffers always come zeroed
        if (pixels > SIZE_MAX / sizeof(T))
            return false;
        T* p = static_cast<T*>(::large_buffer::allocate(pixels * sizeof(T)));
        if (p == nullptr)
            return false;
        data.reset(p);
        capacity = pixels;
        return true;
    }
};
using HalfRgbaBuffer = FrameBuffer<Imf::Rgba>;

// Float to half RGBA with alpha 1.0, through Imath's conversion (round to
// nearest even, overflow to infinity, NaN kept).
// `planes`: three planes of `pixels` floats each, in the order green, blue, red.
void rgba_from_gbr_planes(const float* planes, Imf::Rgba* out, std::size_t pixels);

// `n` floats to halves as Imath rounds them, stored little-endian at `out`.
void halves_from_floats(const float* in, char* out, std::size_t n);

// One scan line of an uncompressed file as it is stored: the channels in
// name order (A, B, G, R), each a run of `width` little-endian halves, so
// `line` receives 8 × `width` bytes.
void scan_line_from_rgba(const Imf::Rgba* pixels, char* line, std::size_t width);
// The same from one row of interleaved red, green, blue floats, with alpha 1.0.
void scan_line_from_interleaved_rgb(const float* rgb, char* line, std::size_t width);
// The same from rows of green, blue and red floats, with alpha 1.0.
void scan_line_from_gbr_rows(const float* g, const float* b, const float* r, char* line, std::size_t width);

// `folder` (ending in "/") + `prefix` + "_%05llu.exr" of `number`.
std::string ExrFrameFileName(std::string_view folder, std::string_view prefix,
                             unsigned long long number);

// The zlib level of "zip" and "zips" files.
inline constexpr int kZipLevel = 2;

// Why `fps` cannot be a frame rate of the files, or nothing when it can: it
// must be a finite number above 0 that the frames-per-second attribute (a
// rational of 32-bit parts) holds as a positive fraction.
std::optional<std::string> frame_rate_problem(float fps);

// "Cannot write file '<path>': <the system's reason>".
std::string write_error_text(const std::string& path, int err);

// Writes one scan-line OpenEXR file of `width` × `height` half RGBA pixels
// with the frame's header attributes. The file appears under its name
// complete or not at all (it is written to a temporary beside it and renamed
// when done; an earlier file of that name stays until then). On failure it queues
// "Failed to write OpenEXR file for frame" and the library's message with
// SetError and returns false; the caller adds its own follow-up.
bool WriteRawFrame(const Imf::Rgba* pixels, int width, int height, const ExrMetadata& metadata,
                   const std::string& file_name, Imf::Compression compression);

// A frame held as the chunks of an uncompressed scan-line file: for each
// line (top first), an 8-byte prefix and the line as scan_line_from_rgba lays
// it out. Such a frame goes to a file without compression in one write, and
// through OpenEXR's frame buffer with any other compression.
constexpr std::size_t scan_line_chunk_bytes(std::size_t width) { return 8 + 8 * width; }
using ScanLineFrameBuffer = FrameBuffer<char>;

// Writes a frame held as chunks (the prefixes are the writer's to fill, so
// `chunks` must be writable): the same file, and the same failures, as
// WriteRawFrame writes from the same pixels.
bool WriteScanLineFrame(char* chunks, int width, int height, const ExrMetadata& metadata,
                        const std::string& file_name, Imf::Compression compression);

// Fills scan line `y` (0 = top) of an uncompressed frame, laid out as
// scan_line_from_rgba lays it out. Returning false stops the frame; the
// source has then queued its own reason.
using ScanLineSource = std::function<bool(std::size_t y, char* line)>;

enum class WriteOutcome {
    Written,
    WriteFailed,  // the writer's messages are queued, as WriteRawFrame queues them
    SourceFailed, // the source stopped the frame and queued its reason
};

// An uncompressed frame whose lines are made as they are written, so a
// frame needs no buffer of its own: the same file, and the same failures,
// as WriteRawFrame with NO_COMPRESSION writes from the same pixels. No file
// is left when the source stops.
WriteOutcome WriteUncompressedFrame(const ScanLineSource& source, int width, int height,
                                    const ExrMetadata& metadata, const std::string& file_name);

} // namespace braw
