// Shared by the harnesses that write well-formed files holding extreme
// numbers: the values a byte of the fuzzer's input picks, a small room for
// the inputs to be placed in, and helpers to run the commands on them.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace values_support {

// The value one byte picks: the extremes a float or a double can hold, and
// for the rest ordinary coordinates of a room (-3.5 to 3.6 m).
inline double value_of(std::uint8_t b) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    switch (b) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return std::numeric_limits<double>::denorm_min();
        case 3: return -std::numeric_limits<double>::denorm_min();
        case 4: return 1e18;
        case 5: return -1e18;
        case 6: return 1e30;
        case 7: return -1e30;
        case 8: return 3.4028234663852886e38;
        case 9: return -3.4028234663852886e38;
        case 10: return std::numeric_limits<double>::quiet_NaN();
        case 11: return inf;
        case 12: return -inf;
        case 13: return 2147483648.0;
        case 14: return 9007199254740992.0;
        case 15: return 9223372036854775808.0;
        case 16: return 1e6;
        case 17: return 1000001.0;
        case 18: return 1e300;
        case 19: return 1.401298464324817e-45;  // the smallest float
        default: return (b - 20) * 0.03 - 3.5;
    }
}

// The same extremes as an OBJ file may write them, some as text a double
// cannot hold exactly (too small: zero; too large: refused).
inline std::string text_of(std::uint8_t b) {
    switch (b) {
        case 0: return "0";
        case 1: return "-0";
        case 2: return "4.9e-324";
        case 3: return "-1e-400";
        case 4: return "1e18";
        case 5: return "-1e18";
        case 6: return "1e30";
        case 7: return "-1e30";
        case 8: return "3.4028234663852886e38";
        case 9: return "-3.4e38";
        case 10: return "nan";
        case 11: return "inf";
        case 12: return "-inf";
        case 13: return "1e-400";
        case 14: return "9007199254740993";
        case 15: return "1e400";
        case 16: return "1e6";
        case 17: return "1000001";
        case 18: return "1.7976931348623157e308";
        case 19: return "1e-45";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.3f", value_of(b));
            return buf;
        }
    }
}

// A room 4 x 2.5 x 3 m standing on y = 0, with a block on its floor, as
// triangles of corners (x, y, z).
inline std::vector<std::array<std::array<double, 3>, 3>> room() {
    std::vector<std::array<std::array<double, 3>, 3>> t;
    auto box = [&](std::array<double, 3> lo, std::array<double, 3> hi) {
        const std::array<double, 3> c[8] = {{lo[0], lo[1], lo[2]}, {hi[0], lo[1], lo[2]}, {hi[0], lo[1], hi[2]},
                                            {lo[0], lo[1], hi[2]}, {lo[0], hi[1], lo[2]}, {hi[0], hi[1], lo[2]},
                                            {hi[0], hi[1], hi[2]}, {lo[0], hi[1], hi[2]}};
        const int f[6][4] = {{0, 1, 2, 3}, {4, 7, 6, 5}, {0, 4, 5, 1}, {3, 2, 6, 7}, {0, 3, 7, 4}, {1, 5, 6, 2}};
        for (const auto& q : f) {
            t.push_back({c[q[0]], c[q[1]], c[q[2]]});
            t.push_back({c[q[0]], c[q[2]], c[q[3]]});
        }
    };
    box({-2, 0, -1.5}, {2, 2.5, 1.5});
    box({0.6, 0, -0.9}, {1.4, 0.9, -0.4});
    return t;
}

// Points on the room's surface, evenly spread by a fixed rule.
inline std::vector<std::array<double, 3>> room_points(int n) {
    const auto tris = room();
    std::vector<std::array<double, 3>> out;
    for (int i = 0; i < n; ++i) {
        const auto& t = tris[static_cast<std::size_t>(i) % tris.size()];
        double a = std::fmod(0.618034 * i, 1.0), b = std::fmod(0.754878 * i, 1.0);
        if (a + b > 1) a = 1 - a, b = 1 - b;
        std::array<double, 3> p;
        for (int k = 0; k < 3; ++k) p[k] = t[0][k] + a * (t[1][k] - t[0][k]) + b * (t[2][k] - t[0][k]);
        out.push_back(p);
    }
    return out;
}

// Two workers per pool unless TWK_THREADS says otherwise: the pools still
// run their tasks side by side, and an input no longer starts and stops a
// thread per core several times over for work of a few milliseconds.
inline void few_threads() {
    static const bool once = [] { return ::setenv("TWK_THREADS", "2", 0) == 0; }();
    (void)once;
}

inline void write_room_obj(const std::filesystem::path& path) {
    std::ofstream out(path);
    for (const auto& t : room())
        for (const auto& v : t) out << "v " << v[0] << ' ' << v[1] << ' ' << v[2] << '\n';
    for (std::size_t i = 0; i < room().size(); ++i) out << "f " << 3 * i + 1 << ' ' << 3 * i + 2 << ' ' << 3 * i + 3 << '\n';
}

}  // namespace values_support
