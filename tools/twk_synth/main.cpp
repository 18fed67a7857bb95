// twk_synth: writes a synthetic capture of a known scene from a known camera
// path, for end-to-end tests of tarnwick.
//
// Output folder contents:
//   depth.mp4        depth video (depth.mov with --hevc): 8-bit luma holding
//                    the inverted depth code, encoded losslessly, 25 fps by
//                    default, optional timecode and display rotation
//   tracking.jsonl   camera tracking: a "meta" line (camera image size) and
//                    one "render" line per tracking sample, each with a
//                    "camera" entry (pose, forward = camera +Z, i.e. opposite
//                    to the view direction, up, xFovDegrees, cx, cy)
//   colour.mp4       (--colour) flat-coloured colour video of the same take,
//                    limited-range BT.601 (tagged SMPTE 170M)
//   scan.obj         (--obj) the static geometry as an OBJ mesh (v and f only),
//                    optionally moved by a yaw about +Y and an offset
//   truth.json       ground truth: boxes, the mover's box per frame, camera
//                    and encoding parameters, clock and OBJ transform
//   codes.yuv        (--keep-raw) the raw yuv420p frames fed to the encoder
//
// Options (all optional except --out):
//   --out DIR              output folder (created when missing)
//   --size WxH             depth (and colour) video display size, even numbers;
//                          default 256x192
//   --frames N             frame count, default 100
//   --fps N                frame rate (whole frames per second), default 25;
//                          25 makes frame times whole ticks (400,000 per frame)
//   --timecode HH:MM:SS:FF timecode of the first frame (local time of day)
//   --utc-offset-minutes M local time minus UTC for the timecode, default 60;
//                          the tracking clock runs in UTC
//   --tracking-lead S      tracking starts S seconds before video frame 0
//                          (default 0); with a timecode the build recovers
//                          it, without one frame 0 is pinned to sample 0
//   --tracking-rate HZ     tracking samples per second, default = --fps
//                          (other rates make the reader interpolate poses)
//   --rotate R             display rotation tag 0, 90, 180 or 270 (remuxed)
//   --full-range           full-range codes (0..255) instead of limited
//   --full-scale M         metres at the far end of the code, default 5
//   --hevc                 H.265 instead of H.264 (depth.mov)
//   --crf N                lossy H.264 at that quality instead of lossless:
//                          codes drift and some "no depth" pixels turn into
//                          phantom depths near full scale (the file then no
//                          longer decodes to codes.yuv)
//   --path orbit|still|high-first
//                          camera path: orbit (default), barely moving, or
//                          the orbit looking up at the upper walls and the
//                          ceiling for its first 45% and down at the floor
//                          and furniture from 55% on
//   --room W,H,D           room width (x), height and depth (z) in metres,
//                          centred on the origin with the floor at 0;
//                          default 4,2.5,3, at least 4,2,3 (the furniture
//                          keeps its place whatever the size)
//   --no-mover             no moving object
//   --mover-leave F        fraction of the take after which the mover is
//                          gone (default 0.55; 1 keeps it to the end, which
//                          leaves some of its voxels unremovable)
//   --mover-size W,H,D     the moving object's width (x), height and depth
//                          (z) in metres (default 0.4,1.6,0.3)
//   --noise M              add Gaussian depth noise of M metres standard
//                          deviation before encoding (seeded: the same every
//                          run); default 0
//   --colour               also write colour.mp4
//   --obj                  also write scan.obj
//   --obj-yaw DEG          yaw of the OBJ about +Y (default 0)
//   --obj-offset X,Y,Z     offset of the OBJ in metres (default 0,0,0)
//   --camera-size WxH      camera image size stated in the tracking meta line;
//                          default 7.5 x --size (1920x1440 for 256x192)
//   --fov DEG              horizontal field of view, default 63
//   --keep-raw             keep codes.yuv beside the video
//   --sensor exact|realistic
//                          exact depths (default) or a structured-light
//                          camera's: axial noise growing with the square of
//                          the distance, lateral jitter, mixed pixels and
//                          dropouts at depth edges, grazing dropouts, random
//                          holes (sensor.hpp has the figures and sources)
//   --axial-noise K        axial noise, K times the measured sd (0: none)
//   --lateral-noise PX     lateral jitter sd in depth-image pixels at normal
//                          incidence (0: none)
//   --mixed-pixels F       share of depth-edge pixels read between the two
//                          surfaces
//   --edge-holes F         share of the other far-side edge pixels dropped
//   --grazing-deg D        surfaces seen more obliquely than D degrees start
//                          dropping out, all 15 degrees further on (90: none)
//   --holes F              share of pixels dropped at random
//   --scan exact|realistic the OBJ as the exact boxes (default) or as a scan
//                          made apart from the capture (the four below)
//   --scan-round M         rounded edges and corners of radius M metres
//   --scan-noise M         vertex displacement sd in metres
//   --scan-cell M          irregular triangles of about M metres
//   --scan-moved N         N pieces of furniture shifted 10-30 cm
//   --scan-missing N       N pieces of furniture left out of the scan
//   --scan-mirror 0|1      1: the furniture mirrored across x = 0 (a like
//                          room furnished the other way round)
//   --seed N               seed of the sensor model and the scan (default 1)
//   --help                 this text
//
// Exit status: 0 on success, 2 on a usage error, 1 when a file cannot be
// written or ffmpeg fails (the message names the file).
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/twk_synth/realism.hpp"
#include "tools/twk_synth/scene.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using synth::Vec3;

const char* const kUsage =
    "usage: twk_synth --out DIR [options]\n"
    "Writes a synthetic capture of a known room: depth video, tracking JSONL,\n"
    "ground truth, and on request a colour video and an OBJ scan.\n"
    "\n"
    "  --out DIR              output folder (created when missing)\n"
    "  --size WxH             video size, even numbers (default 256x192)\n"
    "  --frames N             frame count (default 100)\n"
    "  --fps N                frames per second (default 25)\n"
    "  --timecode HH:MM:SS:FF timecode of the first frame\n"
    "  --utc-offset-minutes M timecode's local time minus UTC (default 60)\n"
    "  --tracking-lead S      tracking starts S seconds before frame 0 (default 0)\n"
    "  --tracking-rate HZ     tracking samples per second (default: fps)\n"
    "  --rotate R             display rotation tag: 0, 90, 180 or 270\n"
    "  --full-range           full-range depth codes\n"
    "  --full-scale M         metres at full scale (default 5)\n"
    "  --hevc                 encode with H.265 (depth.mov)\n"
    "  --crf N                lossy H.264 at quality N (default: lossless)\n"
    "  --path orbit|still|high-first\n"
    "                         camera path (default orbit); high-first looks up at\n"
    "                         walls and ceiling for 45% of the take, then down\n"
    "  --room W,H,D           room width, height and depth in metres\n"
    "                         (default 4,2.5,3; at least 4,2,3)\n"
    "  --no-mover             leave out the moving object\n"
    "  --mover-leave F        fraction of the take after which the mover is gone\n"
    "                         (default 0.55; 1 keeps it to the end)\n"
    "  --mover-size W,H,D     the moving object's size in metres (default 0.4,1.6,0.3)\n"
    "  --noise M              Gaussian depth noise, M metres standard deviation\n"
    "  --colour               also write colour.mp4\n"
    "  --obj                  also write scan.obj\n"
    "  --obj-yaw DEG          yaw of the OBJ about +Y (default 0)\n"
    "  --obj-offset X,Y,Z     offset of the OBJ (default 0,0,0)\n"
    "  --camera-size WxH      camera image size in the tracking meta line\n"
    "                         (default 7.5 x --size)\n"
    "  --fov DEG              horizontal field of view (default 63)\n"
    "  --keep-raw             keep codes.yuv (the encoder's raw input)\n"
    "  --sensor exact|realistic\n"
    "                         exact depths (default) or a depth camera's noise,\n"
    "                         mixed pixels and holes (the knobs below)\n"
    "  --axial-noise K        axial noise, K x the measured sd (realistic: 1)\n"
    "  --lateral-noise PX     lateral jitter sd in pixels (realistic: 0.8)\n"
    "  --mixed-pixels F       share of depth-edge pixels mixed (realistic: 0.5)\n"
    "  --edge-holes F         share of other far-side edge pixels dropped (0.25)\n"
    "  --grazing-deg D        dropouts from D degrees incidence (realistic: 70)\n"
    "  --holes F              share of pixels dropped at random (realistic: 0.02)\n"
    "  --scan exact|realistic the OBJ as exact boxes (default) or as a separate\n"
    "                         scan: rounded, rough, re-tessellated, a piece moved\n"
    "  --scan-round M         rounded edges of radius M metres (realistic: 0.03)\n"
    "  --scan-noise M         vertex noise sd in metres (realistic: 0.003)\n"
    "  --scan-cell M          irregular triangles of about M metres (0.15)\n"
    "  --scan-moved N         pieces of furniture shifted 10-30 cm (realistic: 1)\n"
    "  --scan-missing N       pieces of furniture left out (realistic: 0)\n"
    "  --scan-mirror 0|1      1: the furniture mirrored across x = 0 (realistic: 0)\n"
    "  --seed N               seed of the sensor model and the scan (default 1)\n"
    "  --help                 show this text\n";

struct Options {
    fs::path out;
    std::uint32_t width = 256, height = 192;
    std::uint64_t frames = 100;
    int fps = 25;
    std::optional<std::string> timecode;
    int utc_offset_minutes = 60;
    double tracking_lead = 0.0;
    std::optional<double> tracking_rate;
    int rotate = 0;
    bool full_range = false;
    double full_scale = 5.0;
    bool hevc = false;
    std::optional<int> crf;
    synth::PathKind path = synth::PathKind::Orbit;
    Vec3 room = synth::Scene::kDefaultRoom;
    bool mover = true;
    double mover_leave = 0.55;
    std::optional<std::array<double, 3>> mover_size;
    double noise = 0.0;
    bool colour = false;
    bool obj = false;
    double obj_yaw_deg = 0.0;
    Vec3 obj_offset{0, 0, 0};
    std::optional<std::pair<std::uint32_t, std::uint32_t>> camera_size;
    double fov = 63.0;
    bool keep_raw = false;
    synth::Realism realism;
};

struct UsageError {
    std::string message;
};

template <class T>
bool parse_number(const std::string& s, T& out) {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e && b != e;
}

bool parse_size(const std::string& s, std::uint32_t& w, std::uint32_t& h) {
    const auto x = s.find('x');
    if (x == std::string::npos) return false;
    return parse_number(s.substr(0, x), w) && parse_number(s.substr(x + 1), h) && w > 0 && h > 0;
}

// Parses the command line; throws UsageError (kept inside this file).
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    bool have_out = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{a + " needs a value"};
            return argv[++i];
        };
        auto bad = [&](const std::string& v) { throw UsageError{"bad value for " + a + ": " + v}; };
        if (a == "--help" || a == "-h") {
            return std::nullopt;
        } else if (a == "--out") {
            o.out = value();
            have_out = true;
        } else if (a == "--size") {
            const std::string v = value();
            if (!parse_size(v, o.width, o.height) || o.width % 2 || o.height % 2 || o.width > 8192 ||
                o.height > 8192)
                bad(v);
        } else if (a == "--frames") {
            const std::string v = value();
            if (!parse_number(v, o.frames) || o.frames == 0 || o.frames > 100000) bad(v);
        } else if (a == "--fps") {
            const std::string v = value();
            if (!parse_number(v, o.fps) || o.fps < 1 || o.fps > 240) bad(v);
        } else if (a == "--timecode") {
            o.timecode = value();
        } else if (a == "--utc-offset-minutes") {
            const std::string v = value();
            if (!parse_number(v, o.utc_offset_minutes) || std::abs(o.utc_offset_minutes) > 14 * 60) bad(v);
        } else if (a == "--tracking-lead") {
            const std::string v = value();
            if (!parse_number(v, o.tracking_lead) || !(std::fabs(o.tracking_lead) <= 3600)) bad(v);
        } else if (a == "--tracking-rate") {
            const std::string v = value();
            double r = 0;
            if (!parse_number(v, r) || !(r >= 1 && r <= 1000)) bad(v);
            o.tracking_rate = r;
        } else if (a == "--rotate") {
            const std::string v = value();
            if (!parse_number(v, o.rotate) || (o.rotate != 0 && o.rotate != 90 && o.rotate != 180 && o.rotate != 270))
                bad(v);
        } else if (a == "--full-range") {
            o.full_range = true;
        } else if (a == "--full-scale") {
            const std::string v = value();
            if (!parse_number(v, o.full_scale) || !(o.full_scale > 0.1 && o.full_scale < 1000)) bad(v);
        } else if (a == "--hevc") {
            o.hevc = true;
        } else if (a == "--crf") {
            const std::string v = value();
            int crf = 0;
            if (!parse_number(v, crf) || crf < 1 || crf > 51) bad(v);
            o.crf = crf;
        } else if (a == "--path") {
            const std::string v = value();
            if (v == "orbit")
                o.path = synth::PathKind::Orbit;
            else if (v == "still")
                o.path = synth::PathKind::Still;
            else if (v == "high-first")
                o.path = synth::PathKind::HighFirst;
            else
                bad(v);
        } else if (a == "--room") {
            const std::string v = value();
            std::stringstream ss(v);
            std::string part;
            int n = 0;
            while (std::getline(ss, part, ',')) {
                if (n >= 3 || !parse_number(part, o.room[n]) ||
                    !(o.room[n] >= synth::Scene::kSmallestRoom[n] && o.room[n] <= 50))
                    bad(v);
                ++n;
            }
            if (n != 3) bad(v);
        } else if (a == "--no-mover") {
            o.mover = false;
        } else if (a == "--mover-leave") {
            const std::string v = value();
            if (!parse_number(v, o.mover_leave) || !(o.mover_leave > 0.0 && o.mover_leave <= 1.0)) bad(v);
        } else if (a == "--mover-size") {
            const std::string v = value();
            std::stringstream ss(v);
            std::string part;
            std::array<double, 3> size{};
            int n = 0;
            while (std::getline(ss, part, ',')) {
                if (n >= 3 || !parse_number(part, size[n]) || !(size[n] > 0 && size[n] <= 10)) bad(v);
                ++n;
            }
            if (n != 3) bad(v);
            o.mover_size = size;
        } else if (a == "--noise") {
            const std::string v = value();
            if (!parse_number(v, o.noise) || !(o.noise >= 0.0 && o.noise <= 1.0)) bad(v);
        } else if (a == "--colour" || a == "--color") {
            o.colour = true;
        } else if (a == "--obj") {
            o.obj = true;
        } else if (a == "--obj-yaw") {
            const std::string v = value();
            if (!parse_number(v, o.obj_yaw_deg) || !std::isfinite(o.obj_yaw_deg)) bad(v);
        } else if (a == "--obj-offset") {
            const std::string v = value();
            std::stringstream ss(v);
            std::string part;
            int n = 0;
            while (std::getline(ss, part, ',')) {
                if (n >= 3 || !parse_number(part, o.obj_offset[n]) || !std::isfinite(o.obj_offset[n])) bad(v);
                ++n;
            }
            if (n != 3) bad(v);
        } else if (a == "--camera-size") {
            const std::string v = value();
            std::uint32_t w = 0, h = 0;
            if (!parse_size(v, w, h)) bad(v);
            o.camera_size = std::make_pair(w, h);
        } else if (a == "--fov") {
            const std::string v = value();
            if (!parse_number(v, o.fov) || !(o.fov > 1 && o.fov < 179)) bad(v);
        } else if (a == "--keep-raw") {
            o.keep_raw = true;
        } else if (synth::realism_option(a)) {
            const std::string v = value();
            if (!o.realism.set(a, v)) bad(v);
        } else {
            throw UsageError{"unknown option " + a};
        }
    }
    if (!have_out) throw UsageError{"--out is required"};
    o.realism.resolve();
    if (o.crf && o.hevc) throw UsageError{"--crf applies to H.264 only"};
    if (o.timecode && !synth::parse_timecode(*o.timecode, o.fps))
        throw UsageError{"bad value for --timecode: " + *o.timecode + " (HH:MM:SS:FF, FF below the frame rate)"};
    return o;
}

struct Failure {
    std::string message;
};

// Shortest text that reads back as the same double.
std::string num(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string vec(const Vec3& v) { return "[" + num(v[0]) + "," + num(v[1]) + "," + num(v[2]) + "]"; }

// Runs a program with arguments (no shell); fails unless it exits with 0.
void run(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw Failure{output.string() + ": cannot run " + args[0] + ": " + std::strerror(rc)};
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) throw Failure{output.string() + ": waiting for " + args[0] + " failed"};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Failure{output.string() + ": " + args[0] + " failed (status " + std::to_string(status) + ")"};
}

void check_stream(std::ofstream& f, const fs::path& p) {
    if (!f) throw Failure{p.string() + ": write failed: " + std::strerror(errno)};
}

std::ofstream open_out(const fs::path& p, bool binary = false) {
    std::ofstream f(p, binary ? std::ios::binary | std::ios::trunc : std::ios::trunc);
    if (!f) throw Failure{p.string() + ": cannot create: " + std::strerror(errno)};
    return f;
}

// Encodes raw yuv420p frames (coded size cw x ch) losslessly into `video`,
// then applies the display rotation tag by remuxing (setting it while
// encoding writes no display matrix).
void encode(const Options& o, const fs::path& raw, const fs::path& video, std::uint32_t cw,
            std::uint32_t ch, bool bt601 = false) {
    const fs::path encoded = o.rotate ? video.parent_path() / ("unrotated" + video.extension().string()) : video;
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo",
                                  "-pix_fmt", "yuv420p", "-s", std::to_string(cw) + "x" + std::to_string(ch),
                                  "-r", std::to_string(o.fps), "-i", raw.string()};
    if (o.hevc) {
        for (const char* a : {"-c:v", "libx265", "-x265-params", "lossless=1:log-level=error", "-tag:v", "hvc1"})
            args.emplace_back(a);
    } else {
        for (const char* a : {"-c:v", "libx264", "-bf", "0"}) args.emplace_back(a);
        if (o.crf) {
            args.emplace_back("-crf");
            args.push_back(std::to_string(*o.crf));
        } else {
            args.emplace_back("-qp");
            args.emplace_back("0");
        }
    }
    for (const char* a : {"-pix_fmt", "yuv420p"}) args.emplace_back(a);
    if (o.full_range) {
        // Marks the stream full range; the codes stay as written.
        for (const char* a : {"-color_range", "pc"}) args.emplace_back(a);
    }
    if (bt601) {
        // Tagged, so readers need not guess the matrix from the frame size.
        for (const char* a : {"-colorspace", "smpte170m"}) args.emplace_back(a);
    }
    if (o.timecode) {
        args.emplace_back("-timecode");
        args.push_back(*o.timecode);
    }
    args.push_back(encoded.string());
    run(args, encoded);
    if (o.rotate) {
        run({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", encoded.string(), "-c", "copy",
             "-metadata:s:v:0", "rotate=" + std::to_string(o.rotate), video.string()},
            video);
        fs::remove(encoded);
    }
}

// Limited-range BT.601 YUV of an RGB colour.
std::array<double, 3> yuv_of(const synth::Rgb& c) {
    const double r = c[0], g = c[1], b = c[2];
    return {16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0,
            128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0,
            128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0};
}

std::uint8_t byte_of(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// Applies the OBJ's yaw about +Y and offset: (c x + s z + tx, y + ty, c z - s x + tz).
Vec3 obj_transform(const Options& o, const Vec3& p) {
    const double yaw = o.obj_yaw_deg * 0.017453292519943295;
    const double c = std::cos(yaw), s = std::sin(yaw);
    return {c * p[0] + s * p[2] + o.obj_offset[0], p[1] + o.obj_offset[1], c * p[2] - s * p[0] + o.obj_offset[2]};
}

void write_obj(const Options& o, const synth::Scene& scene, const fs::path& p) {
    std::ofstream f = open_out(p);
    f << "# synthetic room scan: static boxes only\n";
    std::size_t base = 0;
    for (const synth::Box& b : scene.statics) {
        f << "o " << b.name << "\n";
        for (int i = 0; i < 8; ++i) {
            const Vec3 v{(i & 1) ? b.max[0] : b.min[0], (i & 2) ? b.max[1] : b.min[1], (i & 4) ? b.max[2] : b.min[2]};
            const Vec3 t = obj_transform(o, v);
            f << "v " << num(t[0]) << " " << num(t[1]) << " " << num(t[2]) << "\n";
        }
        // Quads wound counter-clockwise seen from outside (normals outward);
        // the room's are reversed so its normals face the inside.
        static const int quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                        {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
        for (const auto& q : quads) {
            f << "f";
            for (int k = 0; k < 4; ++k) {
                const int corner = b.inside ? q[3 - k] : q[k];
                f << " " << (base + static_cast<std::size_t>(corner) + 1);
            }
            f << "\n";
        }
        base += 8;
    }
    f.flush();
    check_stream(f, p);
}

// The scan made apart from the capture, as triangles per object.
void write_mesh_obj(const Options& o, const synth::ScanMesh& m, const fs::path& p) {
    std::ofstream f = open_out(p);
    f << "# synthetic room scan: static boxes only, not the exact geometry\n";
    for (const synth::ScanMesh::Object& obj : m.objects) {
        f << "o " << obj.name << "\n";
        const std::size_t end = &obj == &m.objects.back() ? m.vertices.size() : (&obj + 1)->first_vertex;
        for (std::size_t i = obj.first_vertex; i < end; ++i) {
            const Vec3 t = obj_transform(o, m.vertices[i]);
            f << "v " << num(t[0]) << " " << num(t[1]) << " " << num(t[2]) << "\n";
        }
        for (const auto& t : obj.triangles)
            f << "f " << (t[0] + 1) << " " << (t[1] + 1) << " " << (t[2] + 1) << "\n";
    }
    f.flush();
    check_stream(f, p);
}

nlohmann::json box_json(const synth::Box& b) {
    return {{"name", b.name},
            {"min", {b.min[0], b.min[1], b.min[2]}},
            {"max", {b.max[0], b.max[1], b.max[2]}},
            {"inside", b.inside},
            {"colour", {b.colour[0], b.colour[1], b.colour[2]}}};
}

int generate(const Options& o) {
    std::error_code ec;
    fs::create_directories(o.out, ec);
    if (ec) throw Failure{o.out.string() + ": cannot create folder: " + ec.message()};

    synth::Scene scene = synth::Scene::standard(o.mover, o.room);
    if (scene.mover) {
        scene.mover->leave = o.mover_leave;
        scene.mover->move_end = std::min(scene.mover->move_end, o.mover_leave);
        if (o.mover_size) scene.mover->size = {(*o.mover_size)[0], (*o.mover_size)[1], (*o.mover_size)[2]};
    }
    const synth::DepthCode code{o.full_range, o.full_scale};
    const std::uint32_t cam_w = o.camera_size ? o.camera_size->first : o.width * 15 / 2;
    const std::uint32_t cam_h = o.camera_size ? o.camera_size->second : o.height * 15 / 2;
    const types::Intrinsics K = synth::depth_intrinsics(cam_w, cam_h, o.fov, o.width, o.height);
    const double duration = static_cast<double>(o.frames) / o.fps;
    const int cw_rotation = synth::clockwise_rotation_for_tag(o.rotate);
    const bool swapped = cw_rotation == 90 || cw_rotation == 270;
    const std::uint32_t coded_w = swapped ? o.height : o.width;
    const std::uint32_t coded_h = swapped ? o.width : o.height;

    // Clock: the tracking clock runs in UTC; the timecode is local time.
    const std::int64_t tick = synth::kTicksPerSecond;
    std::int64_t frame0_ticks = synth::kBaseDayTicks + synth::kDefaultStartSeconds * tick;
    std::optional<double> tc_seconds;
    if (o.timecode) {
        tc_seconds = synth::parse_timecode(*o.timecode, o.fps);
        frame0_ticks = synth::kBaseDayTicks +
                       std::llround((*tc_seconds - o.utc_offset_minutes * 60.0) * static_cast<double>(tick));
    }
    const std::int64_t lead_ticks = std::llround(o.tracking_lead * static_cast<double>(tick));
    const double rate = o.tracking_rate.value_or(static_cast<double>(o.fps));

    // Tracking: samples from -lead through one sample past the last frame, so
    // every frame time lies within the samples even after the reader's
    // double-precision clock arithmetic.
    const fs::path tracking_path = o.out / "tracking.jsonl";
    {
        std::ofstream f = open_out(tracking_path);
        f << "{\"com\":\"meta\",\"camerawidth\":" << cam_w << ",\"cameraheight\":" << cam_h
          << ",\"devicemodel\":\"twk_synth\",\"uuid\":\"00000000-0000-4000-8000-000000000000\""
          << ",\"sceneloc\":\"synthetic room\",\"start\":\"2025-04-20\"}\n";
        const double last_frame_time = static_cast<double>(o.frames - 1) / o.fps;
        const double cx = cam_w * 0.5, cy = cam_h * 0.5;
        for (std::int64_t j = 0;; ++j) {
            const double t = -o.tracking_lead + static_cast<double>(j) / rate;
            const std::int64_t ts = frame0_ticks - lead_ticks +
                                    std::llround(static_cast<double>(j) * static_cast<double>(tick) / rate);
            const synth::TrackedPose p = synth::camera_pose(o.path, t, duration);
            f << "{\"com\":\"render\",\"frmcnt\":" << (1000 + j) << ",\"td\":[{\"tag\":\"camera\",\"tstamp\":" << ts
              << ",\"pose\":" << vec(p.position) << ",\"forward\":" << vec(p.forward) << ",\"up\":" << vec(p.up)
              << ",\"xFovDegrees\":" << num(o.fov) << ",\"cx\":" << num(cx) << ",\"cy\":" << num(cy) << "}]}\n";
            if (t > last_frame_time + 1e-9) break;
        }
        f.flush();
        check_stream(f, tracking_path);
    }

    // Frames.
    const fs::path raw_path = o.out / "codes.yuv";
    const fs::path colour_raw_path = o.out / "colour.yuv";
    {
        std::ofstream raw = open_out(raw_path, true);
        std::ofstream craw;
        if (o.colour) craw = open_out(colour_raw_path, true);
        const std::size_t n = static_cast<std::size_t>(o.width) * o.height;
        const std::vector<std::uint8_t> neutral_chroma(n / 2, 128);  // U and V planes
        synth::Gaussian noise(20250420);
        for (std::uint64_t k = 0; k < o.frames; ++k) {
            const double t = static_cast<double>(k) / o.fps;
            const synth::TrackedPose p = synth::camera_pose(o.path, t, duration);
            const auto R = synth::rotation_from(p);
            if (!R) throw Failure{"internal: degenerate camera at frame " + std::to_string(k)};
            synth::Rendered r = synth::render(scene, k, o.frames, *R, p.position, K);
            if (o.realism.sensor.enabled())
                r.depth = synth::sense(o.realism.sensor, scene.boxes_at(k, o.frames), *R, p.position, K, k);
            std::vector<std::uint8_t> y(n);
            for (std::size_t i = 0; i < n; ++i) {
                double d = r.depth[i];
                if (o.noise > 0 && std::isfinite(d)) d += o.noise * noise.next();
                y[i] = code.encode(d);
            }
            const auto coded = synth::to_coded(y, o.width, o.height, cw_rotation);
            raw.write(reinterpret_cast<const char*>(coded.data()), static_cast<std::streamsize>(coded.size()));
            raw.write(reinterpret_cast<const char*>(neutral_chroma.data()),
                      static_cast<std::streamsize>(neutral_chroma.size()));
            if (o.colour) {
                const auto cc = synth::to_coded(r.colour, o.width, o.height, cw_rotation);
                std::vector<std::uint8_t> Y(n), U(n / 4), V(n / 4);
                for (std::size_t i = 0; i < n; ++i) Y[i] = byte_of(yuv_of(cc[i])[0]);
                for (std::uint32_t row = 0; row < coded_h / 2; ++row)
                    for (std::uint32_t col = 0; col < coded_w / 2; ++col) {
                        double u = 0, v = 0;
                        for (std::uint32_t dy = 0; dy < 2; ++dy)
                            for (std::uint32_t dx = 0; dx < 2; ++dx) {
                                const auto yuv = yuv_of(cc[(2 * row + dy) * coded_w + 2 * col + dx]);
                                u += yuv[1];
                                v += yuv[2];
                            }
                        U[row * (coded_w / 2) + col] = byte_of(u / 4);
                        V[row * (coded_w / 2) + col] = byte_of(v / 4);
                    }
                craw.write(reinterpret_cast<const char*>(Y.data()), static_cast<std::streamsize>(n));
                craw.write(reinterpret_cast<const char*>(U.data()), static_cast<std::streamsize>(U.size()));
                craw.write(reinterpret_cast<const char*>(V.data()), static_cast<std::streamsize>(V.size()));
            }
        }
        raw.flush();
        check_stream(raw, raw_path);
        if (o.colour) {
            craw.flush();
            check_stream(craw, colour_raw_path);
        }
    }

    const fs::path depth_path = o.out / (o.hevc ? "depth.mov" : "depth.mp4");
    encode(o, raw_path, depth_path, coded_w, coded_h);
    if (!o.keep_raw) fs::remove(raw_path);
    if (o.colour) {
        Options co = o;
        co.hevc = false;
        co.full_range = false;
        co.crf.reset();
        encode(co, colour_raw_path, o.out / "colour.mp4", coded_w, coded_h, true);
        fs::remove(colour_raw_path);
    }
    std::optional<synth::ScanMesh> scan_mesh;
    if (o.obj && !o.realism.scan.exact()) {
        scan_mesh = synth::make_scan(scene.statics, o.realism.scan);
        write_mesh_obj(o, *scan_mesh, o.out / "scan.obj");
    } else if (o.obj) {
        write_obj(o, scene, o.out / "scan.obj");
    }

    // Ground truth.
    nlohmann::json truth;
    truth["generator"] = "twk_synth 1";
    nlohmann::json statics = nlohmann::json::array();
    for (const auto& b : scene.statics) statics.push_back(box_json(b));
    truth["static_boxes"] = statics;
    truth["room_face_colours"] = nlohmann::json::array();
    for (const auto& c : scene.room_face_colours) truth["room_face_colours"].push_back({c[0], c[1], c[2]});
    nlohmann::json mover = nullptr;
    if (scene.mover) {
        mover = nlohmann::json::object();
        mover["present_frames"] = scene.mover->present_frames(o.frames);
        nlohmann::json boxes = nlohmann::json::array();
        for (std::uint64_t k = 0; k < o.frames; ++k)
            if (auto b = scene.mover->box_at(k, o.frames))
                boxes.push_back({{"frame", k}, {"min", {b->min[0], b->min[1], b->min[2]}}, {"max", {b->max[0], b->max[1], b->max[2]}}});
        mover["boxes"] = boxes;
    }
    truth["mover"] = mover;
    truth["video"] = {{"file", depth_path.filename().string()},
                      {"width", o.width},
                      {"height", o.height},
                      {"coded_width", coded_w},
                      {"coded_height", coded_h},
                      {"frames", o.frames},
                      {"fps", o.fps},
                      {"codec", o.hevc ? "hevc" : "h264"},
                      {"lossless", !o.crf},
                      {"rotate_tag", o.rotate},
                      {"display_rotation_cw", cw_rotation},
                      {"timecode", o.timecode ? nlohmann::json(*o.timecode) : nlohmann::json(nullptr)},
                      {"timecode_seconds", tc_seconds ? nlohmann::json(*tc_seconds) : nlohmann::json(nullptr)}};
    truth["depth_code"] = {{"full_range", o.full_range},
                           {"full_scale_m", o.full_scale},
                           {"no_depth_code", code.no_depth()},
                           {"quantum_m", code.quantum()},
                           {"noise_sd_m", o.noise},
                           {"depth", "distance along the camera z axis at pixel centres"}};
    const char* path_name = o.path == synth::PathKind::Orbit   ? "orbit"
                            : o.path == synth::PathKind::Still ? "still"
                                                               : "high-first";
    truth["camera"] = {{"path", path_name},
                       {"camerawidth", cam_w},
                       {"cameraheight", cam_h},
                       {"xFovDegrees", o.fov},
                       {"depth_intrinsics", {{"fx", K.fx}, {"fy", K.fy}, {"cx", K.cx}, {"cy", K.cy}}}};
    truth["clock"] = {{"frame0_tstamp", frame0_ticks},
                      {"first_sample_tstamp", frame0_ticks - lead_ticks},
                      {"ticks_per_frame", static_cast<double>(tick) / o.fps},
                      {"tracking_rate", rate},
                      {"tracking_lead_s", o.tracking_lead},
                      {"utc_offset_minutes", o.utc_offset_minutes}};
    truth["obj"] = o.obj ? nlohmann::json{{"file", "scan.obj"},
                                          {"yaw_deg", o.obj_yaw_deg},
                                          {"offset", {o.obj_offset[0], o.obj_offset[1], o.obj_offset[2]}},
                                          {"rule", "obj = (cos(yaw) x + sin(yaw) z + tx, y + ty, cos(yaw) z - sin(yaw) x + tz)"}}
                         : nlohmann::json(nullptr);
    truth["sensor"] = synth::sensor_json(o.realism.sensor);
    truth["scan"] = o.obj ? synth::scan_json(o.realism.scan, scan_mesh ? &*scan_mesh : nullptr) : nlohmann::json(nullptr);
    const fs::path truth_path = o.out / "truth.json";
    std::ofstream f = open_out(truth_path);
    f << truth.dump(1) << "\n";
    f.flush();
    check_stream(f, truth_path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> o;
    try {
        o = parse(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "twk_synth: " << e.message << "\n\n" << kUsage;
        return 2;
    }
    if (!o) {
        std::cout << kUsage;
        return 0;
    }
    try {
        return generate(*o);
    } catch (const Failure& e) {
        std::cerr << "twk_synth: " << e.message << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "twk_synth: " << e.what() << "\n";
        return 1;
    }
}
