// A small capture made at test time: a camera looking down -Z at a flat wall,
// optionally with a patch of nearer depth that stands in front of the wall
// for part of the take (something that moved through the room), encoded
// losslessly with the packaged ffmpeg so the depth codes survive exactly.
#pragma once

#include "pipeline/build.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace testing_build {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "twk_e2e_XXXXXX").string();
        dir_ = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const std::string& n) const { return dir_ / n; }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
};

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Fixture commands must work; a failure says which one and stops the test
// program rather than testing against a missing file.
inline void must_run(const std::string& cmd) {
    if (run(cmd) != 0) {
        std::fprintf(stderr, "fixture command failed: %s\n", cmd.c_str());
        std::abort();
    }
}

inline std::string quote(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) {
        if (c == '\'') s += "'\\''";
        else s += c;
    }
    return s + "'";
}

struct CaptureSpec {
    std::uint32_t width = 32;
    std::uint32_t height = 24;
    int frames = 50;
    double wall = 2.0;                   // metres in front of the camera
    std::optional<std::string> timecode;  // "HH:MM:SS:FF"
    int rotate = 0;                      // display rotation set by remuxing
    // Tracking time of the first sample: a day boundary plus this many
    // seconds of the day (UTC).
    double tracking_time_of_day = 36'000.0;
    bool object = false;  // a nearer patch over the middle of the image
    int object_from = 10;
    int object_to = 30;  // exclusive
    double object_depth = 1.2;
    int tracking_frames = -1;  // camera records; -1: one per video frame
    bool colour_video = false;  // left half red, right half blue
};

// Limited-range code of a depth in metres (inverted, 5 m full scale).
inline int depth_code(double metres) {
    const double expanded = 255.0 - metres * 51.0;
    return static_cast<int>(std::lround(expanded * 219.0 / 255.0 + 16.0));
}

struct Capture {
    fs::path tracking;
    fs::path depth;
    fs::path video;
};

inline Capture make_capture(const fs::path& dir, const CaptureSpec& s) {
    Capture c{dir / "take.jsonl", dir / "depth.mp4", dir / "camera.mp4"};
    const std::uint32_t w = s.width, h = s.height;
    {
        std::ofstream yuv(dir / "codes.yuv", std::ios::binary);
        std::vector<char> y(static_cast<std::size_t>(w) * h), uv(static_cast<std::size_t>(w / 2) * (h / 2), char(128));
        for (int f = 0; f < s.frames; ++f) {
            for (std::uint32_t r = 0; r < h; ++r)
                for (std::uint32_t col = 0; col < w; ++col) {
                    const bool obj = s.object && f >= s.object_from && f < s.object_to && col >= w / 4 &&
                                     col < 3 * w / 4 && r >= h / 4 && r < 3 * h / 4;
                    y[r * w + col] = static_cast<char>(depth_code(obj ? s.object_depth : s.wall));
                }
            yuv.write(y.data(), static_cast<std::streamsize>(y.size()));
            yuv.write(uv.data(), static_cast<std::streamsize>(uv.size()));
            yuv.write(uv.data(), static_cast<std::streamsize>(uv.size()));
        }
    }
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " + size + " -r 25 -i " +
                      quote(dir / "codes.yuv") + " -c:v libx264 -qp 0 -bf 0 -pix_fmt yuv420p";
    if (s.timecode) cmd += " -timecode " + *s.timecode;
    const fs::path encoded = s.rotate ? dir / "plain.mp4" : c.depth;
    cmd += " " + quote(encoded);
    must_run(cmd);
    if (s.rotate) {
        must_run("ffmpeg -loglevel error -y -i " + quote(encoded) + " -c copy -metadata:s:v:0 rotate=" +
                 std::to_string(s.rotate) + " " + quote(c.depth));
    }
    if (s.colour_video) {
        // Y/U/V of pure red and pure blue in limited-range BT.601.
        std::ofstream yuv(dir / "colour.yuv", std::ios::binary);
        const std::uint32_t cw = w / 2, ch = h / 2;
        std::vector<char> y(static_cast<std::size_t>(w) * h), u(static_cast<std::size_t>(cw) * ch),
            v(static_cast<std::size_t>(cw) * ch);
        for (std::uint32_t r = 0; r < h; ++r)
            for (std::uint32_t col = 0; col < w; ++col) y[r * w + col] = static_cast<char>(col < w / 2 ? 81 : 41);
        for (std::uint32_t r = 0; r < ch; ++r)
            for (std::uint32_t col = 0; col < cw; ++col) {
                u[r * cw + col] = static_cast<char>(col < cw / 2 ? 90 : 240);
                v[r * cw + col] = static_cast<char>(col < cw / 2 ? 240 : 110);
            }
        for (int f = 0; f < s.frames; ++f) {
            yuv.write(y.data(), static_cast<std::streamsize>(y.size()));
            yuv.write(u.data(), static_cast<std::streamsize>(u.size()));
            yuv.write(v.data(), static_cast<std::streamsize>(v.size()));
        }
        yuv.close();
        must_run("ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " + size + " -r 25 -i " +
                 quote(dir / "colour.yuv") + " -c:v libx264 -qp 0 -bf 0 -pix_fmt yuv420p " + quote(c.video));
    }
    {
        // 2024-05-01 00:00:00 UTC plus the time of day.
        const std::int64_t day = 1'714'521'600;
        const auto t0 = static_cast<std::int64_t>(std::llround((static_cast<double>(day) + s.tracking_time_of_day) * 1e7));
        std::ofstream t(c.tracking);
        t << "{\"com\":\"meta\",\"camerawidth\":" << w * 10 << ",\"cameraheight\":" << h * 10 << "}\n";
        const int n = s.tracking_frames < 0 ? s.frames : s.tracking_frames;
        for (int f = 0; f < n; ++f) {
            t << "{\"com\":\"render\",\"frmcnt\":" << 1000 + f << ",\"td\":[{\"tag\":\"camera\",\"tstamp\":"
              << t0 + 400'000LL * f
              << ",\"pose\":[0.0,0.0,0.0],\"forward\":[0.0,0.0,1.0],\"up\":[0.0,1.0,0.0],\"xFovDegrees\":60.0}]}\n";
        }
    }
    return c;
}

// The configuration of a plain build of a capture into `out` (and `xyz`).
inline build::Config config_for(const Capture& c, const fs::path& out, const fs::path& xyz = {}) {
    build::Config cfg;
    cfg.tracking = c.tracking;
    cfg.depth = c.depth;
    cfg.out = out;
    if (!xyz.empty()) cfg.out_xyz = xyz;
    return cfg;
}

inline bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

}  // namespace testing_build
