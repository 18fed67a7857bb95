#include "braw/ExrWriter.hpp"

#include "braw/Errors.hpp"

#include <ImfFramesPerSecond.h>
#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <ImfThreading.h>
#include <ImfTimeCode.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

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

} // namespace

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

void rgba_from_interleaved_rgb(const float* rgb, Imf::Rgba* out, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        out[i].r = half(rgb[3 * i]);
        out[i].g = half(rgb[3 * i + 1]);
        out[i].b = half(rgb[3 * i + 2]);
        out[i].a = kOpaque.a;
    }
}

void rgba_from_gbr_planes(const float* planes, Imf::Rgba* out, std::size_t pixels) {
    const float* g = planes;
    const float* b = planes + pixels;
    const float* r = planes + 2 * pixels;
    for (std::size_t i = 0; i < pixels; ++i) {
        out[i].r = half(r[i]);
        out[i].g = half(g[i]);
        out[i].b = half(b[i]);
        out[i].a = kOpaque.a;
    }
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

bool WriteRawFrame(const Imf::Rgba* pixels, int width, int height, const ExrMetadata& metadata,
                   const std::string& file_name, Imf::Compression compression) {
    try {
        Imf::Header header(width, height, 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y,
                           compression);
        add_timecode(header, metadata.timecode);
        Imf::addFramesPerSecond(header, Imf::guessExactFps(static_cast<double>(metadata.frame_rate)));
        add_exposure(header, metadata.shutter_value, metadata.frame_rate);
        Imf::addIsoSpeed(header, static_cast<float>(metadata.iso));
        add_aperture(header, metadata.aperture);
        add_focus(header, metadata.focal_length);

        Imf::RgbaOutputFile file(file_name.c_str(), header, Imf::WRITE_RGBA,
                                 Imf::globalThreadCount());
        file.setFrameBuffer(pixels, 1, static_cast<std::size_t>(width));
        file.writePixels(height);
        return true;
    } catch (const std::exception& e) {
        SetError("Failed to write OpenEXR file for frame");
        SetError(e.what());
        return false;
    }
}

} // namespace braw
