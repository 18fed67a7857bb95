/*
 * Builds the synthetic takes and the cached video files that the decoder tests read. make_take
 * fills per-frame Y, U and V planes from formulas of row, column and frame. raw_file writes those
 * planes to a .yuv file, which raw_input hands to ffmpeg as rawvideo at 25 fps. make runs a shell
 * command with {out} replaced by a temporary path, then renames the result to a name carrying the
 * command's hash, so later calls return the existing file. Derived fixtures take h264() or gop10()
 * as input, so calling them makes their sources first; spoilt and edited name their damaged copies
 * by seed, count or source size instead.
 */
#include "fixtures.hpp"

#include "support/video_damage.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vfix {

namespace fs = std::filesystem;

Take make_take(int w, int h, int frames, int shift_w, int shift_h) {
    Take t;
    t.w = w;
    t.h = h;
    // Ceiling division by 2^shift: w = 65 with shift 1 gives (65 + 1) >> 1 = 33, and shift 0
    // leaves the width unchanged.
    t.cw = (w + (1 << shift_w) - 1) >> shift_w;
    t.ch = (h + (1 << shift_h) - 1) >> shift_h;
    t.frames = frames;
    for (int f = 0; f < frames; ++f) {
        std::vector<std::uint8_t> y, u, v;
        // Luma steps by 7 per row, 3 per column and 11 per frame, and % 220 + 16 keeps every
        // sample in 16..235. For example, row 1, column 2, frame 0 gives 13 % 220 + 16 = 29.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) y.push_back(static_cast<std::uint8_t>((r * 7 + c * 3 + f * 11) % 220 + 16));
        for (int r = 0; r < t.ch; ++r)
            for (int c = 0; c < t.cw; ++c) {
                // U stays in 20..219 and V in 30..229, with different row and column steps, so the
                // two chroma planes never share a pattern.
                u.push_back(static_cast<std::uint8_t>((c * 5 + r + f) % 200 + 20));
                v.push_back(static_cast<std::uint8_t>((c + r * 9 + f * 3) % 200 + 30));
            }
        t.y.push_back(std::move(y));
        t.u.push_back(std::move(u));
        t.v.push_back(std::move(v));
    }
    return t;
}

// Writes each source pixel at its clockwise-turned position in an output that is ow wide: h for 90
// and 270, w otherwise. Any rotation other than 90, 180 or 270 leaves the plane as it is.
std::vector<std::uint8_t> turned(const std::vector<std::uint8_t>& plane, int w, int h, int rotation) {
    const bool quarter = rotation == 90 || rotation == 270;
    const int ow = quarter ? h : w;
    const int oh = quarter ? w : h;
    std::vector<std::uint8_t> out(plane.size());
    // For every source pixel, where it lands on the display.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            int orow = r, ocol = c;
            if (rotation == 90) { orow = c; ocol = h - 1 - r; }
            if (rotation == 180) { orow = h - 1 - r; ocol = w - 1 - c; }
            if (rotation == 270) { orow = w - 1 - c; ocol = r; }
            // The index uses the output width ow, not w. For 270 on a 3 x 2 plane, source (0,0)
            // goes to row 2, column 0, which is index 2 * 2 + 0 = 4.
            out[static_cast<std::size_t>(orow * ow + ocol)] = plane[static_cast<std::size_t>(r * w + c)];
        }
    (void)oh;
    return out;
}

// Created once per process on first call, under the build folder given by TWK_BINARY_DIR; every
// fixture path lies inside it.
fs::path dir() {
    static const fs::path d = [] {
        fs::path p = fs::path(TWK_BINARY_DIR) / "test-fixtures" / "video";
        fs::create_directories(p);
        return p;
    }();
    return d;
}

// Wraps the path in single quotes for the shell, and turns each embedded quote into '\'' (close,
// escaped quote, reopen). For example, it's.mp4 becomes 'it'\''s.mp4'.
std::string q(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) {
        if (c == '\'') s += "'\\''";
        else s += c;
    }
    return s + "'";
}

// The name splits at its last dot, so the hash goes before the extension: "h264.mp4" becomes
// h264-<hex>.mp4, and a name without a dot gets no extension. On a cache hit nothing runs, so a
// file left by an earlier run or another process is reused.
fs::path make(const std::string& name, const std::string& command) {
    const auto dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    char hash[32];
    // std::hash of the whole command, printed in hex and zero-padded to at least 16 digits; the
    // 32-byte buffer holds any 64-bit value.
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(command));
    const fs::path out = dir() / (stem + "-" + hash + ext);
    if (fs::exists(out)) return out;
    // Made under a private name and renamed, so that test processes running
    // side by side never see a half-written file.
    const fs::path tmp = dir() / ("tmp" + std::to_string(::getpid()) + "-" + out.filename().string());
    std::string cmd = command;
    // Replaces every occurrence of {out} (5 characters) with the quoted temporary path, so a
    // command may name its output more than once.
    for (std::size_t at; (at = cmd.find("{out}")) != std::string::npos;) cmd.replace(at, 5, q(tmp));
    // A nonzero exit status or a missing temporary file both throw, with the expanded command in
    // the message; in that case the cached name is never created.
    if (std::system(cmd.c_str()) != 0 || !fs::exists(tmp))
        throw std::runtime_error("fixture command failed: " + cmd);
    fs::rename(tmp, out);
    return out;
}

namespace {

// Shared prefix for every ffmpeg call: no reading from stdin, errors only in the log, and existing
// outputs overwritten without asking.
std::string ffmpeg_cmd() { return "ffmpeg -nostdin -loglevel error -y "; }

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so this also catches a file that could not be opened.
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Writes or reuses the take's raw file and describes it to ffmpeg as rawvideo of pix_fmt at w x h
// and 25 fps. pix_fmt must match the take's chroma layout, because ffmpeg sizes each frame from
// it.
std::string raw_input(const Take& t, const std::string& name, const char* pix_fmt = "yuv420p") {
    return "-f rawvideo -pix_fmt " + std::string(pix_fmt) + " -s " + std::to_string(t.w) + "x" +
           std::to_string(t.h) + " -r 25 -i " + q(raw_file(t, name)) + " ";
}

}  // namespace

// Concatenates Y, then U, then V for each frame, which is the planar layout rawvideo reads. The
// file name carries the luma and chroma sizes but not the content, so takes with the same name and
// sizes share one file.
fs::path raw_file(const Take& take, const std::string& name) {
    std::vector<std::uint8_t> bytes;
    for (int f = 0; f < take.frames; ++f) {
        bytes.insert(bytes.end(), take.y[f].begin(), take.y[f].end());
        bytes.insert(bytes.end(), take.u[f].begin(), take.u[f].end());
        bytes.insert(bytes.end(), take.v[f].begin(), take.v[f].end());
    }
    const fs::path p = dir() / (name + "-" + std::to_string(take.w) + "x" + std::to_string(take.h) +
                                "-" + std::to_string(take.cw) + "x" + std::to_string(take.ch) + ".yuv");
    if (!fs::exists(p)) {
        const fs::path tmp = dir() / ("tmp" + std::to_string(::getpid()) + "-" + p.filename().string());
        write_file(tmp, bytes);
        fs::rename(tmp, p);
    }
    return p;
}

// The ffmpeg command decodes the video into a cached raw yuv420p file. The function then steps
// through it in frames of ysize + 2 * csize bytes and keeps only the first ysize bytes of each.
// For 64 x 48 that is 3072 + 2 * 768 = 4608 bytes per frame. A trailing partial frame is dropped.
std::vector<std::vector<std::uint8_t>> ffmpeg_luma(const fs::path& video, int w, int h) {
    const fs::path out =
        make("decoded-" + video.stem().string() + ".yuv",
             ffmpeg_cmd() + "-i " + q(video) + " -f rawvideo -pix_fmt yuv420p {out}");
    std::ifstream f(out, std::ios::binary);
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t ysize = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // Chroma rounds up, as in make_take: 65 x 49 gives 33 * 25 = 825 bytes.
    const std::size_t csize = static_cast<std::size_t>((w + 1) / 2) * static_cast<std::size_t>((h + 1) / 2);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at + ysize + 2 * csize <= all.size(); at += ysize + 2 * csize)
        frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                            all.begin() + static_cast<std::ptrdiff_t>(at + ysize));
    return frames;
}

const Take& take() {
    // Built once per process: 64 x 48, 4 frames, 4:2:0 by the default shifts.
    static const Take t = make_take(64, 48, 4);
    return t;
}

fs::path h264() {
    return make("h264.mp4", ffmpeg_cmd() + raw_input(take(), "take") +
                                "-c:v libx264 -qp 0 -bf 0 -pix_fmt yuv420p -timecode 01:02:03:04 {out}");
}

fs::path hevc() {
    return make("hevc.mov", ffmpeg_cmd() + raw_input(take(), "take") +
                                "-c:v libx265 -x265-params lossless=1:log-level=error -tag:v hvc1 "
                                "-pix_fmt yuv420p -timecode 10:00:00:12 {out}");
}

fs::path rotated(int rotation) {
    // The "rotate" tag is written as a display matrix of the opposite sense:
    // a tag of 270 is a matrix of -90, i.e. a clockwise display turn of 90.
    return make("rot" + std::to_string(rotation) + ".mp4",
                ffmpeg_cmd() + "-i " + q(h264()) + " -c copy -metadata:s:v:0 rotate=" +
                    std::to_string((360 - rotation) % 360) + " {out}");
}

fs::path full_range() {
    return make("full.mp4", ffmpeg_cmd() + raw_input(take(), "take") +
                                "-c:v libx264 -qp 0 -bf 0 -pix_fmt yuv420p -color_range pc {out}");
}

fs::path raw_stream() {
    return make("raw.h264", ffmpeg_cmd() + raw_input(take(), "take") +
                                "-c:v libx264 -qp 0 -bf 0 -pix_fmt yuv420p -f h264 {out}");
}

fs::path truncated_stream() {
    const auto size = fs::file_size(raw_stream());
    // Every frame of the lossless take is about a quarter of the file.
    return make("truncated.h264", "head -c " + std::to_string(size * 5 / 8) + " " + q(raw_stream()) + " > {out}");
}

fs::path repeated_ts() {
    // The setts filter lowers the pts of packet N = 2 only (N counts from 0) by 512 time-base
    // units. The commas inside if and eq are escaped with backslashes so that the option is not
    // split at them.
    return make("dup.mkv", ffmpeg_cmd() + "-i " + q(h264()) +
                               " -map 0:v -c copy -bsf:v \"setts=ts='if(eq(N\\,2)\\,PTS-512\\,PTS)'\" {out}");
}

fs::path start_offset() {
    // Same command as offset_without_start; only the container differs, mp4 here and mkv there.
    return make("off.mp4", ffmpeg_cmd() + "-i " + q(h264()) + " -map 0:v -c copy -output_ts_offset 10 {out}");
}

fs::path offset_without_start() {
    return make("off.mkv", ffmpeg_cmd() + "-i " + q(h264()) + " -map 0:v -c copy -output_ts_offset 10 {out}");
}

fs::path container_timecode() {
    // The two -map_metadata -1 options drop the input's global and stream metadata, including its
    // timecode, before a new timecode is set at container level only.
    return make("tc-container.mkv",
                ffmpeg_cmd() + "-i " + q(h264()) +
                    " -map 0:v -c copy -map_metadata -1 -map_metadata:s:v -1 -metadata timecode=00:00:10:06 {out}");
}

// The container and the first video stream get different values, so a test can tell which one was
// read.
fs::path both_timecodes() {
    return make("tc-both.mkv", ffmpeg_cmd() + "-i " + q(h264()) +
                                   " -map 0:v -c copy -map_metadata -1 -map_metadata:s:v -1 "
                                   "-metadata timecode=02:00:00:00 -metadata:s:v:0 timecode=01:00:00:05 {out}");
}

fs::path bad_timecode() {
    // The value uses a period before the frame field, where the other fixtures use colons.
    return make("tc-bad.mkv", ffmpeg_cmd() + "-i " + q(h264()) +
                                  " -map 0:v -c copy -map_metadata -1 -map_metadata:s:v -1 "
                                  "-metadata:s:v:0 timecode=10:00:00.05 {out}");
}

fs::path audio_only() {
    // lavfi's sine source for 0.2 s gives a file with an audio stream and no video.
    return make("audio.m4a", ffmpeg_cmd() + "-f lavfi -i sine=d=0.2 {out}");
}

fs::path ten_bit() {
    return make("ten.mp4", ffmpeg_cmd() + raw_input(take(), "take") +
                               "-c:v libx264 -qp 0 -bf 0 -pix_fmt yuv420p10le {out}");
}

fs::path raw_nut(const char* pix_fmt, int w, int h) {
    // Two frames of a byte ramp, stored as they are (rawvideo in NUT).
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // awk prints w * h * 8 bytes with values i % 251 + 1, so every byte is in 1..251 and none is
    // 0. Eight bytes a pixel covers two frames of any format using up to 4 bytes a pixel, and
    // -frames:v 2 stops after two frames.
    return make(std::string("raw-") + pix_fmt + "-" + size + ".nut",
                "LC_ALL=C awk 'BEGIN { for (i = 0; i < " + std::to_string(w * h * 8) +
                    "; i++) printf \"%c\", i % 251 + 1 }' | " + ffmpeg_cmd() + "-f rawvideo -pix_fmt " + pix_fmt +
                    " -s " + size + " -r 25 -i - -frames:v 2 -c:v rawvideo {out}");
}

fs::path garbage() {
    return make("garbage.txt", "printf 'this is not a video, only a line of text\\n' > {out}");
}

// Annex B streams need no container, so cat-ing the 64 x 48 stream and the 32 x 32 stream gives
// one stream whose frame size changes after the take's 4 frames.
fs::path size_change() {
    static const Take small = make_take(32, 32, 2);
    const std::string enc = "-c:v libx264 -qp 0 -bf 0 -pix_fmt yuv420p -f h264 ";
    const fs::path a = make("big.h264", ffmpeg_cmd() + raw_input(take(), "take") + enc + "{out}");
    const fs::path b = make("small.h264", ffmpeg_cmd() + raw_input(small, "small") + enc + "{out}");
    return make("sizechange.h264", "cat " + q(a) + " " + q(b) + " > {out}");
}

const Take& odd_take() {
    // 65 x 49 makes chroma round up to 33 x 25.
    static const Take t = make_take(65, 49, 2);
    return t;
}

fs::path odd_size() {
    // FFV1 stores the odd-sized frames losslessly.
    return make("odd.mkv", ffmpeg_cmd() + raw_input(odd_take(), "odd") + "-c:v ffv1 -pix_fmt yuv420p {out}");
}

const Take& take444() {
    // Shifts of 0, 0 give full-size chroma planes of 32 x 16.
    static const Take t = make_take(32, 16, 2, 0, 0);
    return t;
}

fs::path yuv444() {
    // The raw input is declared yuv444p to match take444's full-size chroma.
    return make("yuv444.mp4", ffmpeg_cmd() + raw_input(take444(), "t444", "yuv444p") +
                                  "-c:v libx264 -qp 0 -bf 0 -pix_fmt yuv444p {out}");
}

const Take& gop_take() {
    // 30 frames with -g 10 give three groups of 10, each starting with a key frame.
    static const Take t = make_take(128, 96, 30);
    return t;
}

fs::path gop10() {
    // -threads 1 keeps the encoded bytes fixed, so the seeded damage in spoilt lands on the same
    // bytes every time.
    return make("gop10.mp4", ffmpeg_cmd() + raw_input(gop_take(), "gop") +
                                 "-c:v libx264 -threads 1 -qp 0 -bf 0 -g 10 -pix_fmt yuv420p {out}");
}

// Cached by name, seed, count and the source's size, not by a command hash. It overwrites up to
// count bytes from the middle with the low byte of each mt19937 draw, stopping at the end of the
// file. For a 1000-byte source and a count of 300, bytes 500..799 change.
fs::path spoilt(const fs::path& src, const std::string& name, unsigned seed, std::size_t count) {
    const fs::path out = dir() / (name + "-" + std::to_string(seed) + "-" + std::to_string(count) + "-" +
                                  std::to_string(fs::file_size(src)) + src.extension().string());
    if (fs::exists(out)) return out;
    std::ifstream in(src, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::mt19937 gen(seed);
    const std::size_t at = bytes.size() / 2;
    for (std::size_t i = 0; i < count && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<std::uint8_t>(gen());
    const fs::path tmp = dir() / ("tmp" + std::to_string(::getpid()) + "-" + out.filename().string());
    write_file(tmp, bytes);
    fs::rename(tmp, out);
    return out;
}

// Seed 2 and 300 bytes, applied to gop10().
fs::path damaged() { return spoilt(gop10(), "damaged", 2, 300); }

fs::path cut_mkv() {
    // Remuxes gop10() to Matroska; the cut below keeps the first half of its bytes, rounded down.
    const fs::path mkv = make("gop10.mkv", ffmpeg_cmd() + "-i " + q(gop10()) + " -map 0:v -c copy {out}");
    return make("cut.mkv", "head -c " + std::to_string(fs::file_size(mkv) / 2) + " " + q(mkv) + " > {out}");
}

fs::path cut_mp4() {
    // faststart puts the mp4 index ahead of the media data, so the half that is kept still holds
    // the index but loses the later frames' data.
    const fs::path mp4 =
        make("gop10-faststart.mp4", ffmpeg_cmd() + "-i " + q(gop10()) + " -map 0:v -c copy -movflags +faststart {out}");
    return make("cut.mp4", "head -c " + std::to_string(fs::file_size(mp4) / 2) + " " + q(mp4) + " > {out}");
}

namespace {

// A copy of gop10() edited by `edit` (src, dst), made once under `name`.
template <class Edit>
fs::path edited(const std::string& name, Edit&& edit) {
    // The output name carries gop10()'s size, so a changed source gets a new copy. edit must write
    // dst and return true; false throws, and the cached name is not created.
    const fs::path src = gop10();
    const fs::path out = dir() / (name + "-" + std::to_string(fs::file_size(src)) + ".mp4");
    if (fs::exists(out)) return out;
    const fs::path tmp = dir() / ("tmp" + std::to_string(::getpid()) + "-" + out.filename().string());
    if (!edit(src, tmp)) throw std::runtime_error("fixture edit failed: " + name);
    fs::rename(tmp, out);
    return out;
}

}  // namespace

// zero_first_packet is passed straight through as the (src, dst) edit.
fs::path zeroed_key() { return edited("zeroed-key", test_support::zero_first_packet); }

fs::path swapped() {
    return edited("swapped", [](const fs::path& src, const fs::path& dst) {
        // The lambda fixes frames 3 and 4, which swap_frames takes after src and dst.
        return test_support::swap_frames(src, dst, 3, 4);
    });
}

}  // namespace vfix
