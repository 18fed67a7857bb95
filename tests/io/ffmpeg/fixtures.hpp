// Small videos for the decoder's tests, made with the packaged ffmpeg from
// byte codes written here, so that every decoded sample can be checked
// against the code that went in (the encodes are lossless).
//
// Files are made on first use and kept under the build folder, named by a
// hash of the command that makes them, so the test processes of one run
// share them and a changed recipe makes a new file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vfix {

// The codes of one synthetic take: per frame a Y plane of w x h and U, V
// planes of the chroma size cw x ch, all distinct enough that a turned or
// shifted plane cannot pass for the original.
struct Take {
    int w = 0;
    int h = 0;
    int cw = 0;
    int ch = 0;
    int frames = 0;
    std::vector<std::vector<std::uint8_t>> y, u, v;
};
// 4:2:0 (chroma_shift 1, 1), 4:2:2 (1, 0) or 4:4:4 (0, 0).
Take make_take(int w, int h, int frames, int shift_w = 1, int shift_h = 1);

// A plane of w x h turned clockwise by rotation degrees (the test's own,
// plain reading of the display convention).
std::vector<std::uint8_t> turned(const std::vector<std::uint8_t>& plane, int w, int h, int rotation);

std::filesystem::path dir();

// Runs a shell command writing {out} (and reading files named in it); the
// result is cached under dir() as name with the command's hash.
std::filesystem::path make(const std::string& name, const std::string& command);

// The take's planes as one raw file (frames of Y, U, V).
std::filesystem::path raw_file(const Take& take, const std::string& name);

// Shell-quoted path.
std::string q(const std::filesystem::path& p);

// What the ffmpeg command itself decodes from a file: its Y planes as
// yuv420p (display-rotated, as ffmpeg turns them by default).
std::vector<std::vector<std::uint8_t>> ffmpeg_luma(const std::filesystem::path& video, int w, int h);

// The standard take and its encodes.
const Take& take();  // 64 x 48, 4 frames, 4:2:0
std::filesystem::path h264();            // mp4, 25 fps, timecode 01:02:03:04
std::filesystem::path hevc();            // mov, lossless x265, timecode 10:00:00:12
std::filesystem::path rotated(int rotation);  // h264() remuxed to display turned clockwise
std::filesystem::path full_range();      // h264 flagged full range (pc)
std::filesystem::path raw_stream();      // Annex B H.264: no timestamps
std::filesystem::path truncated_stream();  // raw_stream() cut off inside its third frame
std::filesystem::path repeated_ts();     // mkv, third frame's pts equal to the second's
std::filesystem::path start_offset();    // mp4 whose stream starts at 10 s
// mkv whose timestamps start at 10 s but that states no start time.
std::filesystem::path offset_without_start();
std::filesystem::path container_timecode();  // mkv, timecode only on the container
std::filesystem::path both_timecodes();  // mkv, stream and container timecodes differ
std::filesystem::path bad_timecode();    // mkv, stream timecode "10:00:00.05"
std::filesystem::path audio_only();
std::filesystem::path ten_bit();
std::filesystem::path garbage();
// Two frames of pix_fmt as rawvideo in NUT, stored as written.
std::filesystem::path raw_nut(const char* pix_fmt, int w, int h);
std::filesystem::path size_change();     // raw H.264: 64x48 frames then 32x32 frames
std::filesystem::path odd_size();        // FFV1 65 x 49, 4:2:0
const Take& odd_take();
std::filesystem::path yuv444();          // lossless x264 4:4:4
const Take& take444();

// Damage. A take of 128 x 96 and 30 frames, encoded losslessly with a key
// frame every 10 frames (x264 on one thread, so the bytes are the same on
// every machine), and copies of it spoilt the ways files get spoilt.
const Take& gop_take();
std::filesystem::path gop10();
// gop10() with 300 random bytes (seeded) written into the middle of the file:
// the decoder conceals errors in frame 14 and flags it.
std::filesystem::path damaged();
// A copy of `src` with `count` bytes from a generator seeded with `seed`
// written at its middle.
std::filesystem::path spoilt(const std::filesystem::path& src, const std::string& name, unsigned seed,
                             std::size_t count);
// gop10() with its first packet's bytes from offset 5 on set to 0: the key
// frame is refused, and the decoder drops the frames predicted from it.
std::filesystem::path zeroed_key();
// gop10() with its frames 3 and 4 swapped in decoding order (mp4, 25 fps).
std::filesystem::path swapped();
std::filesystem::path cut_mkv();  // gop10() as mkv, cut at half its size
std::filesystem::path cut_mp4();  // gop10() with its index first (faststart), cut at half its size

}  // namespace vfix
