// Good H.264 videos spoilt on purpose, the ways that lose frames without the
// decoder flagging one: a key frame whose data is gone, and two frames that
// arrive in the wrong order. The packaged ffmpeg and ffprobe do the
// container work; the bytes are edited here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

inline std::string shell_quote(const std::filesystem::path& p) {
    std::string s = "'";
    for (char c : p.string()) {
        if (c == '\'') s += "'\\''";
        else s += c;
    }
    return s + "'";
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Writes `src` to `dst` with the first video packet's bytes from offset 5 on
// set to 0: in an mp4 the first NAL unit keeps its length and its header,
// and the key frame's data is gone. False when ffprobe could not place the
// packet.
inline bool zero_first_packet(const std::filesystem::path& src, const std::filesystem::path& dst) {
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -read_intervals "
                            "%+#1 -of default=nw=1 " +
                            shell_quote(src);
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    long long pos = -1, size = -1;
    char line[128];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        const std::string l(line);
        if (l.rfind("pos=", 0) == 0) pos = std::atoll(l.c_str() + 4);
        if (l.rfind("size=", 0) == 0) size = std::atoll(l.c_str() + 5);
    }
    if (::pclose(p) != 0 || pos < 0 || size <= 5) return false;
    std::vector<std::uint8_t> bytes = read_bytes(src);
    if (static_cast<std::uint64_t>(pos + size) > bytes.size()) return false;
    for (long long i = pos + 5; i < pos + size; ++i) bytes[static_cast<std::size_t>(i)] = 0;
    return write_bytes(dst, bytes);
}

// The access units of an Annex B H.264 stream, in order, for a stream of one
// slice per frame: each unit runs to the end of its slice and holds the
// parameter sets and SEI that come before it.
inline std::vector<std::vector<std::uint8_t>> access_units(const std::vector<std::uint8_t>& b) {
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<std::size_t> starts;  // first byte of each NAL unit's start code
    for (std::size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::size_t from = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t header = starts[k];
        while (b[header] == 0) ++header;
        const int type = b[header + 1] & 0x1f;
        if (type != 1 && type != 5) continue;  // not a slice
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
        units.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(end));
        from = end;
    }
    return units;
}

// Writes the H.264 video `src` to `dst` (mp4 at 25 fps, timestamps in the
// new order) with frames a and b (in decoding order) swapped. False when a
// step failed.
inline bool swap_frames(const std::filesystem::path& src, const std::filesystem::path& dst, std::size_t a,
                        std::size_t b) {
    const std::filesystem::path raw = dst.string() + ".h264";
    const std::filesystem::path swapped = dst.string() + ".swapped.h264";
    if (std::system(("ffmpeg -nostdin -loglevel error -y -i " + shell_quote(src) +
                     " -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 " + shell_quote(raw))
                        .c_str()) != 0)
        return false;
    auto units = access_units(read_bytes(raw));
    if (a >= units.size() || b >= units.size()) return false;
    std::swap(units[a], units[b]);
    std::vector<std::uint8_t> out;
    for (const auto& u : units) out.insert(out.end(), u.begin(), u.end());
    if (!write_bytes(swapped, out)) return false;
    const bool ok = std::system(("ffmpeg -nostdin -loglevel error -y -r 25 -f h264 -i " + shell_quote(swapped) +
                                 " -c copy " + shell_quote(dst))
                                    .c_str()) == 0;
    std::error_code ec;
    std::filesystem::remove(raw, ec);
    std::filesystem::remove(swapped, ec);
    return ok;
}

}  // namespace test_support
