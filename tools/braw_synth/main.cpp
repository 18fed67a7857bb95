// braw_synth: writes a clip in the RAW SDK layer's own format, with the test
// pattern of pattern.hpp, per-frame metadata and optional fault bits.
//
//   braw_synth OUT [--width W] [--height H] [--frames N] [--fps R] [--iso I]
//              [--timecode HH:MM:SS:FF] [--shutter TEXT] [--focal TEXT]
//              [--aperture TEXT] [--header-faults BITS]
//              [--frame-faults INDEX:BITS]... [--cut BYTES] [--raw-planes RAW]
//              [--noise SEED]
//   braw_synth --help
//
// The timecode advances by one frame per frame at the rounded frame rate.
// --cut leaves BYTES off the end of the file (a damaged clip).
// --raw-planes also writes the same pixels as headerless frames of three
// float planes in the order G, B, R (the raw-frame transcoder's input), so
// both transcoders can be compared on identical images.
// --noise replaces the test pattern by a smooth image plus seeded noise
// (braw_synth::NoisyImage), the hard case for compression.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "braw/sdk/clip_format.hpp"
#include "tools/braw_synth/pattern.hpp"

namespace {

const char* const kUsage =
    "usage: braw_synth OUT [options]\n"
    "Writes a clip in the RAW SDK stand-in's own format (what quellmark reads):\n"
    "a test pattern, per-frame metadata and optional fault bits.\n"
    "\n"
    "  --width W                image width (default 8)\n"
    "  --height H               image height (default 6)\n"
    "  --frames N               frame count (default 3)\n"
    "  --fps R                  frame rate (default 24)\n"
    "  --iso I                  ISO of every frame (default 800)\n"
    "  --timecode HH:MM:SS:FF   timecode of the first frame (default 01:00:00:00);\n"
    "                           it advances one frame per frame\n"
    "  --shutter TEXT           shutter text (default 180\xC2\xB0)\n"
    "  --focal TEXT             focal-length text (default 35mm)\n"
    "  --aperture TEXT          aperture text (default f2.8)\n"
    "  --header-faults BITS     fault bits of the clip header\n"
    "  --frame-faults I:BITS    fault bits of frame I (repeatable)\n"
    "  --cut BYTES              leave BYTES off the end of the file (a damaged clip)\n"
    "  --raw-planes RAW         also write the same pixels as headerless frames of\n"
    "                           three float planes G, B, R (ferrowind's input)\n"
    "  --noise SEED             a smooth image plus seeded noise instead of the\n"
    "                           test pattern\n"
    "  --help                   show this text\n";

int usage(const std::string& why) {
    std::fprintf(stderr, "braw_synth: %s\n\n%s", why.c_str(), kUsage);
    return 2;
}

std::string timecode_at(int h, int m, int s, int f, std::uint64_t advance, int fps) {
    std::uint64_t total = ((std::uint64_t(h) * 60 + m) * 60 + s) * fps + f + advance;
    const int ff = int(total % fps);
    total /= fps;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", int(total / 3600 % 24), int(total / 60 % 60),
                  int(total % 60), ff);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (argc < 2) return usage("OUT is required");
    const std::string out_path = argv[1];
    // An option in the place of OUT would otherwise become the clip's name.
    if (out_path.empty() || out_path[0] == '-') return usage("OUT comes first, before the options: " + out_path);
    clip_format::Header header{8, 6, 24.0f, 3, 0};
    clip_format::FrameInfo base;
    base.iso = 800;
    base.shutter = "180\xC2\xB0";
    base.focal_length = "35mm";
    base.aperture = "f2.8";
    std::string timecode = "01:00:00:00";
    std::map<std::uint64_t, std::uint32_t> frame_faults;
    long cut = 0;
    std::string raw_path;
    bool noisy = false;
    std::uint64_t noise_seed = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) return usage(opt + " needs a value");
        const std::string v = argv[++i];
        if (opt == "--width") header.width = std::uint32_t(std::strtoul(v.c_str(), nullptr, 10));
        else if (opt == "--height") header.height = std::uint32_t(std::strtoul(v.c_str(), nullptr, 10));
        else if (opt == "--frames") header.frame_count = std::strtoull(v.c_str(), nullptr, 10);
        else if (opt == "--fps") header.frame_rate = std::strtof(v.c_str(), nullptr);
        else if (opt == "--iso") base.iso = std::uint32_t(std::strtoul(v.c_str(), nullptr, 10));
        else if (opt == "--timecode") timecode = v;
        else if (opt == "--shutter") base.shutter = v;
        else if (opt == "--focal") base.focal_length = v;
        else if (opt == "--aperture") base.aperture = v;
        else if (opt == "--header-faults") header.faults = std::uint32_t(std::strtoul(v.c_str(), nullptr, 0));
        else if (opt == "--frame-faults") {
            const auto colon = v.find(':');
            if (colon == std::string::npos) return usage("bad value for --frame-faults: " + v + " (INDEX:BITS)");
            frame_faults[std::strtoull(v.substr(0, colon).c_str(), nullptr, 10)] |=
                std::uint32_t(std::strtoul(v.substr(colon + 1).c_str(), nullptr, 0));
        } else if (opt == "--cut") cut = std::strtol(v.c_str(), nullptr, 10);
        else if (opt == "--raw-planes") raw_path = v;
        else if (opt == "--noise") {
            noisy = true;
            noise_seed = std::strtoull(v.c_str(), nullptr, 10);
        }
        else return usage("unknown option " + opt);
    }
    int th = 0, tm = 0, ts = 0, tf = 0;
    const bool has_timecode = std::sscanf(timecode.c_str(), "%d:%d:%d:%d", &th, &tm, &ts, &tf) == 4;
    const int fps = std::max(1, int(std::lround(header.frame_rate > 0 ? header.frame_rate : 24.0f)));

    std::FILE* out = std::fopen(out_path.c_str(), "wb");
    if (!out) {
        std::perror(out_path.c_str());
        return 1;
    }
    const auto head = clip_format::encode_header(header);
    bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
    std::FILE* raw = raw_path.empty() ? nullptr : std::fopen(raw_path.c_str(), "wb");
    if (!raw_path.empty() && !raw) {
        std::perror(raw_path.c_str());
        std::fclose(out);
        return 1;
    }
    const std::size_t plane = std::size_t(header.width) * header.height;
    std::vector<float> rgb(plane * 3), gbr(raw ? plane * 3 : 0);
    braw_synth::NoisyImage noise(noise_seed);
    for (std::uint64_t f = 0; ok && f < header.frame_count; ++f) {
        clip_format::FrameInfo info = base;
        info.timecode = has_timecode ? timecode_at(th, tm, ts, tf, f, fps) : timecode;
        if (auto it = frame_faults.find(f); it != frame_faults.end()) info.faults = it->second;
        for (std::uint32_t y = 0; y < header.height; ++y)
            for (std::uint32_t x = 0; x < header.width; ++x)
                for (std::uint32_t c = 0; c < 3; ++c)
                    rgb[(std::size_t(y) * header.width + x) * 3 + c] =
                        noisy ? noise.next(x, y, c) : braw_synth::sample(x, y, c, f);
        ok = clip_format::write_frame(out, info, rgb.data(), rgb.size());
        if (ok && raw) {
            static constexpr int kPlaneOf[3] = {2, 0, 1};  // red, green, blue go to planes 2, 0, 1
            for (std::size_t p = 0; p < plane; ++p)
                for (int c = 0; c < 3; ++c) gbr[kPlaneOf[c] * plane + p] = rgb[p * 3 + c];
            ok = std::fwrite(gbr.data(), sizeof(float), gbr.size(), raw) == gbr.size();
        }
    }
    if (raw) ok = std::fclose(raw) == 0 && ok;
    ok = std::fflush(out) == 0 && ok;
    if (ok && cut > 0) {
        const long size = std::ftell(out);
        ok = ::ftruncate(fileno(out), size > cut ? size - cut : 0) == 0;
    }
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "braw_synth: failed to write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}
