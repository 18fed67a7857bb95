#include "io/corvane_tracking.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <ios>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/fmt.hpp"
#include "io/align.hpp"

namespace corvane_tracking {

std::string_view debug_name(ForwardSense sense) {
    switch (sense) {
        case ForwardSense::CameraPlusZ:
            return "CameraPlusZ";
        case ForwardSense::ViewDirection:
            return "ViewDirection";
    }
    return "CameraPlusZ";
}

// ---------------------------------------------------------------------------
// Camera samples

namespace {

using Vec3 = std::array<double, 3>;

double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 scaled(const Vec3& v, double k) { return {v[0] / k, v[1] / k, v[2] / k}; }

// A length that can serve as a divisor for a unit vector. Written as "not at
// least" so that a NaN length (vectors interpolated from huge values) is
// rejected like a zero one instead of spreading NaN through the pose.
bool degenerate(double len) { return !(len >= 1e-12); }

constexpr double kDegToRad = 0.017453292519943295;

}  // namespace

std::expected<types::CameraSample, std::string> camera_sample(const RawCameraRecord& record,
                                                              const TrackingMeta& meta,
                                                              ForwardSense sense) {
    auto colinear = [&] {
        return std::unexpected(fmt::format("frmcnt {}: forward {:?} and up {:?} are colinear or degenerate",
                                           record.frmcnt, record.forward, record.up));
    };
    Vec3 d = record.forward;
    if (sense == ForwardSense::CameraPlusZ) d = {-d[0], -d[1], -d[2]};
    const double dl = length(d);
    if (degenerate(dl)) return colinear();
    const Vec3 z = scaled(d, dl);
    const Vec3 c = cross(z, record.up);
    const double cl = length(c);
    if (degenerate(cl)) return colinear();
    const Vec3 x = scaled(c, cl);
    const Vec3 e = cross(z, x);
    const double el = length(e);
    if (degenerate(el)) return colinear();
    const Vec3 y = scaled(e, el);

    const double fov = record.x_fov_degrees;
    // Also refuses NaN, which no comparison admits.
    if (!(fov > 0.0 && fov < 180.0)) {
        return std::unexpected(
            fmt::format("frmcnt {}: xFovDegrees {} is not usable", record.frmcnt, fov));
    }

    types::CameraSample s;
    s.rotation = {x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]};
    s.position = record.pose;
    s.tstamp = record.tstamp;
    s.frmcnt = record.frmcnt;
    const double w = static_cast<double>(meta.camerawidth);
    const double h = static_cast<double>(meta.cameraheight);
    // The horizontal field of view and the image width set one focal length
    // for both axes: the camera's pixels are square.
    const double f = (w * 0.5) / std::tan(fov * kDegToRad * 0.5);
    s.intrinsics.fx = f;
    s.intrinsics.fy = f;
    s.intrinsics.cx = std::isfinite(record.cx) ? record.cx : w * 0.5;
    s.intrinsics.cy = std::isfinite(record.cy) ? record.cy : h * 0.5;
    s.intrinsics.width = meta.camerawidth;
    s.intrinsics.height = meta.cameraheight;
    return s;
}

// ---------------------------------------------------------------------------
// Lookup

std::optional<RawCameraRecord> CorvaneTrackingJsonl::raw_at(std::int64_t t) const {
    if (raw.empty()) return std::nullopt;
    const auto it = std::lower_bound(raw.begin(), raw.end(), t,
                                     [](const RawCameraRecord& r, std::int64_t v) { return r.tstamp < v; });
    const std::size_t i = static_cast<std::size_t>(it - raw.begin());
    if (i == raw.size()) return std::nullopt;
    if (i == 0) return raw.front();
    const RawCameraRecord& b = raw[i];
    if (b.tstamp == t) return b;
    const RawCameraRecord& a = raw[i - 1];
    // Tick differences taken in 128 bits: timestamps come from the file, and
    // two far-apart ones may differ by more than 64 bits can hold.
    const double num = static_cast<double>(static_cast<__int128>(t) - a.tstamp);
    const double den = static_cast<double>(static_cast<__int128>(b.tstamp) - a.tstamp);
    const double s = num / den;
    auto lerp = [s](double p, double q) { return p + (q - p) * s; };
    RawCameraRecord r;
    r.frmcnt = a.frmcnt;
    r.tstamp = t;
    for (int k = 0; k < 3; ++k) {
        r.pose[k] = lerp(a.pose[k], b.pose[k]);
        r.forward[k] = lerp(a.forward[k], b.forward[k]);
        r.up[k] = lerp(a.up[k], b.up[k]);
    }
    r.cx = lerp(a.cx, b.cx);
    r.cy = lerp(a.cy, b.cy);
    r.x_fov_degrees = lerp(a.x_fov_degrees, b.x_fov_degrees);
    return r;
}

TrackingGaps TrackingGaps::find(std::span<const RawCameraRecord> records) {
    TrackingGaps g;
    if (!records.empty()) g.first = records.front().tstamp;
    std::vector<double> intervals;
    intervals.reserve(records.size());
    for (std::size_t i = 1; i < records.size(); ++i) {
        const double d = align::seconds_between(records[i - 1].tstamp, records[i].tstamp);
        if (d > 0) intervals.push_back(d);
    }
    if (intervals.empty()) return g;
    const auto mid = intervals.begin() + static_cast<std::ptrdiff_t>((intervals.size() - 1) / 2);
    std::nth_element(intervals.begin(), mid, intervals.end());
    g.median_interval = *mid;
    g.bound = kGapIntervals * g.median_interval;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const double d = align::seconds_between(records[i - 1].tstamp, records[i].tstamp);
        if (!(d > g.bound)) continue;
        TrackingGap gap;
        gap.before = i - 1;
        gap.frmcnt = records[i - 1].frmcnt;
        gap.from = records[i - 1].tstamp;
        gap.to = records[i].tstamp;
        gap.into = align::seconds_between(records.front().tstamp, gap.from);
        gap.seconds = d;
        g.gaps.push_back(gap);
    }
    return g;
}

std::optional<std::size_t> TrackingGaps::at(std::int64_t t) const {
    // The first gap that ends after t; t is inside it when it starts before t.
    const auto it = std::upper_bound(gaps.begin(), gaps.end(), t,
                                     [](std::int64_t v, const TrackingGap& g) { return v < g.to; });
    if (it == gaps.end() || !(it->from < t)) return std::nullopt;
    return static_cast<std::size_t>(it - gaps.begin());
}

bool TrackingGaps::before_start(std::int64_t t) const {
    if (!first || t >= *first) return false;
    return align::seconds_between(t, *first) > bound;
}

std::vector<std::string> CorvaneTrackingJsonl::warnings() const {
    std::vector<std::string> out;
    if (ignored_lines != 0) {
        // Named by the last line read: the blank one after it ends the file.
        out.push_back(fmt::format("{}: {} non-empty lines after line {} ignored (a blank line ends the file)", path,
                                  ignored_lines, end_line - 1));
    }
    if (cut_line) {
        out.push_back(fmt::format("{}:{}: last line skipped: the file ends inside it (no line feed) and it does not "
                                  "parse: {}",
                                  path, cut_line->line, cut_line->reason));
    }
    return out;
}

types::Intrinsics CorvaneTrackingJsonl::nominal_intrinsics() const {
    // A reader is only handed out with at least one sample.
    if (samples_.empty()) return {};
    return samples_.front().intrinsics;
}

std::optional<types::CameraSample> CorvaneTrackingJsonl::sample_at(std::int64_t t) const {
    const auto r = raw_at(t);
    if (!r) return std::nullopt;
    auto s = camera_sample(*r, meta, forward_sense);
    if (!s) return std::nullopt;
    return *s;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

using nlohmann::json;

// --- UTF-8 and white space -------------------------------------------------

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The characters with the Unicode White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the character starting at byte i of valid UTF-8; sets its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    char32_t cp;
    if (c < 0xE0) {
        len = 2;
        cp = c & 0x1F;
    } else if (c < 0xF0) {
        len = 3;
        cp = c & 0x0F;
    } else {
        len = 4;
        cp = c & 0x07;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Trims white space at both ends of valid UTF-8.
std::string_view trim(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_space(decode_at(s, 0, len))) s.remove_prefix(len);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_space(decode_at(s, start, len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// Whether a line left out after the end holds anything, judged as its bytes
// arrive and in constant memory: what trimming the whole line and looking
// for a character other than NUL in it would tell. Bytes that are not valid
// UTF-8 count as something.
class LeftOverLine {
public:
    void take(std::string_view part) {
        const auto* p = reinterpret_cast<const unsigned char*>(part.data());
        const std::size_t n = part.size();
        for (std::size_t i = 0; i < n && !content_;) {
            // Runs of NULs (the usual padding) change nothing after the first.
            if (need_ == 0 && p[i] == 0 && seen_nul_ && !space_after_nul_) {
                while (i < n && p[i] == 0) ++i;
                continue;
            }
            step(p[i++]);
        }
    }
    // Whether the line held anything.
    bool finish() const { return content_ || need_ != 0; }

private:
    void step(unsigned char c) {
        if (need_ != 0) {
            if ((c & 0xC0) != 0x80) {
                content_ = true;
                return;
            }
            cp_ = (cp_ << 6) | (c & 0x3F);
            if (--need_ == 0) character();
            return;
        }
        if (c < 0x80) {
            cp_ = c;
            len_ = 1;
            character();
        } else if (c >= 0xC2 && c <= 0xDF) {
            need_ = 1;
            len_ = 2;
            cp_ = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need_ = 2;
            len_ = 3;
            cp_ = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need_ = 3;
            len_ = 4;
            cp_ = c & 0x07;
        } else {
            content_ = true;
        }
    }
    // One whole character: white space inside the trimmed line (between two
    // NULs) is something, as any other character but NUL is.
    void character() {
        if ((len_ == 3 && cp_ < 0x800) || (len_ == 4 && cp_ < 0x10000) || cp_ > 0x10FFFF ||
            (cp_ >= 0xD800 && cp_ <= 0xDFFF)) {
            content_ = true;
        } else if (cp_ == 0) {
            if (space_after_nul_) content_ = true;
            seen_nul_ = true;
        } else if (is_space(cp_)) {
            if (seen_nul_) space_after_nul_ = true;
        } else {
            content_ = true;
        }
    }

    char32_t cp_ = 0;
    int need_ = 0;  // continuation bytes still to come
    int len_ = 0;
    bool seen_nul_ = false;
    bool space_after_nul_ = false;
    bool content_ = false;
};

// --- Repeated keys ---------------------------------------------------------
//
// The JSON library keeps the last of repeated keys without a word, but a key
// a line's kind names may appear only once. The parser callback sees every
// key; the key sets are kept for the two object levels whose keys are named
// (the line's object and the entries of its "td" array), and every repeat
// there is remembered. Whether a repeat is a fault depends on the line's
// kind, which is known only after parsing.

struct Repeat {
    bool in_entry;       // false: the line's object; true: an element of "td"
    std::size_t entry;   // element index within "td"
    std::string key;
};

class RepeatFinder {
public:
    bool operator()(int /*depth*/, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start: {
                Frame f;
                f.object = ev == json::parse_event_t::object_start;
                if (!stack_.empty() && !stack_.back().object) f.entry = stack_.back().elements++;
                if (f.object) {
                    // The line's own object, or an object directly inside the
                    // "td" array of the line's object.
                    f.tracked = stack_.empty() || (stack_.size() == 2 && stack_[1].td);
                    f.in_entry = !stack_.empty();
                } else {
                    f.td = stack_.size() == 1 && stack_[0].object && stack_[0].last_key == "td";
                }
                stack_.push_back(std::move(f));
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!stack_.empty()) stack_.pop_back();
                break;
            case json::parse_event_t::key:
                if (!stack_.empty() && stack_.back().object) {
                    Frame& f = stack_.back();
                    if (parsed.is_string()) {
                        const auto& k = parsed.get_ref<const std::string&>();
                        if (stack_.size() == 1) f.last_key = k;
                        // Only keys that are read matter: the value of any
                        // other is parsed but not kept, and its repeats not
                        // looked for, so that a line's memory grows only with
                        // what is read from it.
                        if (f.tracked && !read_key(k, f.in_entry)) return false;
                        if (f.tracked && !f.keys.insert(k).second)
                            repeats_.push_back(Repeat{f.in_entry, f.entry, k});
                    }
                }
                break;
            case json::parse_event_t::value:
                if (!stack_.empty() && !stack_.back().object) ++stack_.back().elements;
                break;
        }
        return true;
    }

    const std::vector<Repeat>& repeats() const { return repeats_; }

private:
    static bool read_key(std::string_view k, bool in_entry) {
        static constexpr std::string_view line_keys[] = {
            "com",  "camerawidth", "cameraheight", "sensorwidth", "focallength", "sceneloc",
            "uuid", "devicemodel", "start",        "lastscan",    "frmcnt",      "td"};
        static constexpr std::string_view entry_keys[] = {"tag", "tstamp", "pose", "forward",
                                                          "up",  "cx",     "cy",   "xFovDegrees"};
        if (in_entry) return std::find(std::begin(entry_keys), std::end(entry_keys), k) != std::end(entry_keys);
        return std::find(std::begin(line_keys), std::end(line_keys), k) != std::end(line_keys);
    }

    struct Frame {
        bool object = false;
        bool tracked = false;
        bool in_entry = false;
        bool td = false;
        std::size_t entry = 0;
        std::size_t elements = 0;
        std::string last_key;
        std::set<std::string> keys;
    };
    std::vector<Frame> stack_;
    std::vector<Repeat> repeats_;
};

// --- Typed access to one object ---------------------------------------------

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::string:
            return "a string";
        default:
            return v.dump();
    }
}

using Fault = std::string;

// One object of a line, with the repeats that concern it. A key is looked up
// once; a repeat of a key that is looked up is a fault.
class Fields {
public:
    Fields(const json& obj, const std::vector<Repeat>& repeats, bool in_entry, std::size_t entry)
        : obj_(obj), repeats_(repeats), in_entry_(in_entry), entry_(entry) {}

    // The value of a key (null counts as absent unless keep_null), after
    // checking that it is not repeated.
    std::expected<const json*, Fault> find(const char* key, bool required) const {
        for (const Repeat& r : repeats_)
            if (r.in_entry == in_entry_ && r.entry == entry_ && r.key == key)
                return std::unexpected(where() + fmt::format("duplicate key \"{}\"", key));
        const auto it = obj_.find(key);
        if (it == obj_.end() || it->is_null()) {
            if (required) {
                if (it != obj_.end())
                    return std::unexpected(where() + fmt::format("key \"{}\" must not be null", key));
                return std::unexpected(where() + fmt::format("missing key \"{}\"", key));
            }
            return nullptr;
        }
        return &*it;
    }

    std::expected<std::optional<std::int64_t>, Fault> i64(const char* key, bool required) const {
        auto v = find(key, required);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::nullopt;
        const json& j = **v;
        if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
        if (j.is_number_unsigned() &&
            j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(j.get<std::uint64_t>());
        return std::unexpected(where() + fmt::format(
                                             "key \"{}\": expected an integer from -9223372036854775808 to "
                                             "9223372036854775807, found {}",
                                             key, describe(j)));
    }

    std::expected<std::optional<std::uint32_t>, Fault> u32(const char* key) const {
        auto v = find(key, false);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::nullopt;
        const json& j = **v;
        if (j.is_number_unsigned() && j.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(j.get<std::uint64_t>());
        return std::unexpected(where() + fmt::format(
                                             "key \"{}\": expected an integer from 0 to 4294967295, found {}",
                                             key, describe(j)));
    }

    std::expected<std::optional<double>, Fault> number(const char* key) const {
        auto v = find(key, false);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::nullopt;
        const json& j = **v;
        if (j.is_number()) return j.get<double>();
        return std::unexpected(where() + fmt::format("key \"{}\": expected a number, found {}", key, describe(j)));
    }

    std::expected<std::optional<std::string>, Fault> string(const char* key, bool required) const {
        auto v = find(key, required);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::nullopt;
        const json& j = **v;
        if (j.is_string()) return j.get<std::string>();
        return std::unexpected(where() + fmt::format("key \"{}\": expected a string, found {}", key, describe(j)));
    }

    std::expected<Vec3, Fault> vec3(const char* key) const {
        auto v = find(key, true);
        if (!v) return std::unexpected(v.error());
        const json& j = **v;
        if (!j.is_array())
            return std::unexpected(
                where() + fmt::format("key \"{}\": expected an array of 3 numbers, found {}", key, describe(j)));
        if (j.size() != 3)
            return std::unexpected(where() + fmt::format(
                                                 "key \"{}\": expected an array of 3 numbers, found {} elements",
                                                 key, j.size()));
        Vec3 out{};
        for (std::size_t k = 0; k < 3; ++k) {
            if (!j[k].is_number())
                return std::unexpected(where() + fmt::format("key \"{}\": element {} is not a number, found {}",
                                                             key, k, describe(j[k])));
            out[k] = j[k].get<double>();
        }
        return out;
    }

private:
    std::string where() const { return in_entry_ ? fmt::format("td[{}]: ", entry_) : std::string(); }

    const json& obj_;
    const std::vector<Repeat>& repeats_;
    bool in_entry_;
    std::size_t entry_;
};

// --- One line ---------------------------------------------------------------

enum class Kind : std::uint8_t { Meta, Render, Anim, SceneLocs, ObjectLocs, Other };

struct TrackingDatum {
    std::string tag;
    RawCameraRecord record;  // frmcnt filled from the render line
};

struct RenderLine {
    std::int64_t frmcnt = 0;
    std::vector<TrackingDatum> td;
};

struct TrackingLine {
    Kind kind = Kind::Other;
    TrackingMeta meta;
    RenderLine render;
};

#define TRY_ASSIGN(var, expr)                                     \
    auto var##_r = (expr);                                        \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

std::expected<TrackingMeta, Fault> read_meta(const Fields& f) {
    TrackingMeta m;
    TRY_ASSIGN(w, f.u32("camerawidth"));
    TRY_ASSIGN(h, f.u32("cameraheight"));
    TRY_ASSIGN(sw, f.number("sensorwidth"));
    TRY_ASSIGN(fl, f.number("focallength"));
    TRY_ASSIGN(sceneloc, f.string("sceneloc", false));
    TRY_ASSIGN(lastscan, f.string("lastscan", false));
    TRY_ASSIGN(uuid, f.string("uuid", false));
    TRY_ASSIGN(devicemodel, f.string("devicemodel", false));
    TRY_ASSIGN(start, f.string("start", false));
    (void)sw;
    (void)fl;
    m.camerawidth = w.value_or(0);
    m.cameraheight = h.value_or(0);
    m.sceneloc = std::move(sceneloc);
    m.lastscan = std::move(lastscan);
    m.uuid = std::move(uuid);
    m.devicemodel = std::move(devicemodel);
    m.start = std::move(start);
    return m;
}

std::expected<TrackingDatum, Fault> read_datum(const Fields& f) {
    TrackingDatum d;
    TRY_ASSIGN(tag, f.string("tag", true));
    TRY_ASSIGN(tstamp, f.i64("tstamp", true));
    TRY_ASSIGN(pose, f.vec3("pose"));
    TRY_ASSIGN(forward, f.vec3("forward"));
    TRY_ASSIGN(up, f.vec3("up"));
    TRY_ASSIGN(cx, f.number("cx"));
    TRY_ASSIGN(cy, f.number("cy"));
    TRY_ASSIGN(fov, f.number("xFovDegrees"));
    d.tag = std::move(*tag);
    d.record.tstamp = *tstamp;
    d.record.pose = pose;
    d.record.forward = forward;
    d.record.up = up;
    d.record.cx = cx.value_or(std::numeric_limits<double>::quiet_NaN());
    d.record.cy = cy.value_or(std::numeric_limits<double>::quiet_NaN());
    d.record.x_fov_degrees = fov.value_or(0.0);
    return d;
}

std::expected<RenderLine, Fault> read_render(const json& obj, const std::vector<Repeat>& repeats) {
    const Fields f(obj, repeats, false, 0);
    RenderLine r;
    TRY_ASSIGN(frmcnt, f.i64("frmcnt", true));
    TRY_ASSIGN(td, f.find("td", true));
    r.frmcnt = *frmcnt;
    if (!td->is_array())
        return std::unexpected(fmt::format("key \"td\": expected an array, found {}", describe(*td)));
    r.td.reserve(std::min<std::size_t>(td->size(), 16));
    for (std::size_t i = 0; i < td->size(); ++i) {
        const json& e = (*td)[i];
        if (!e.is_object())
            return std::unexpected(fmt::format("td[{}]: expected an object, found {}", i, describe(e)));
        TRY_ASSIGN(datum, read_datum(Fields(e, repeats, true, i)));
        datum.record.frmcnt = r.frmcnt;
        r.td.push_back(std::move(datum));
    }
    return r;
}

// The library's text without its "[json.exception.<name>.<id>] " tag: the
// description and the position within the line are what a reader needs.
std::string json_description(const json::exception& e) {
    std::string_view w = e.what();
    if (w.starts_with("[json.exception.")) {
        const auto close = w.find("] ");
        if (close != std::string_view::npos) w.remove_prefix(close + 2);
    }
    return std::string(w);
}

// Deepest nesting a line may have. A camera record nests three levels; the
// JSON library builds every level before a callback could stop it, at about
// two hundred bytes each, so a line of brackets alone would cost far more
// memory than its own length.
constexpr std::size_t kMaxDepth = 64;

// The byte offset of the bracket that opens level kMaxDepth + 1, found by a
// linear scan outside strings; none when the line stays within the limit.
// Only nesting is judged: the syntax is the JSON library's to check.
std::optional<std::size_t> too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxDepth) return i;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

std::expected<TrackingLine, Fault> read_line(std::string_view text) {
    // The JSON library passes over a byte-order mark at the start of its
    // input; the file format has none, and U+FEFF is not white space.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string("unexpected byte-order mark (U+FEFF) before the JSON value"));
    if (const auto at = too_deep(text))
        return std::unexpected(fmt::format("column {}: nesting deeper than {} levels", *at + 1, kMaxDepth));
    // The JSON library takes a NUL for the end of its input and would accept
    // a value followed by one; a NUL is no white space, and the line is read
    // only up to it.
    if (const auto at = text.find('\0'); at != std::string_view::npos)
        return std::unexpected(fmt::format("column {}: unexpected NUL character (U+0000)", at + 1));
    RepeatFinder finder;
    json value;
    try {
        // Strict: anything but white space after the value is a fault.
        value = json::parse(text, std::ref(finder), /*allow_exceptions=*/true);
    } catch (const json::exception& e) {
        return std::unexpected(json_description(e));
    }
    if (!value.is_object())
        return std::unexpected(fmt::format("expected a JSON object, found {}", describe(value)));
    const Fields top(value, finder.repeats(), false, 0);
    TRY_ASSIGN(com, top.string("com", true));
    TrackingLine line;
    if (*com == "meta") {
        line.kind = Kind::Meta;
        TRY_ASSIGN(meta, read_meta(top));
        line.meta = std::move(meta);
    } else if (*com == "render") {
        line.kind = Kind::Render;
        TRY_ASSIGN(render, read_render(value, finder.repeats()));
        line.render = std::move(render);
    } else if (*com == "anim") {
        line.kind = Kind::Anim;
    } else if (*com == "scenelocs") {
        line.kind = Kind::SceneLocs;
    } else if (*com == "objectlocs") {
        line.kind = Kind::ObjectLocs;
    } else {
        line.kind = Kind::Other;
    }
    return line;
}

#undef TRY_ASSIGN

}  // namespace

// Collects the lines of one file; friend of the reader so that it may fill
// the samples.
class TrackingCollector {
public:
    explicit TrackingCollector(const std::filesystem::path& path) { out_.path = path; }

    // Takes one line as read (up to its first NUL), line feed included;
    // `last` marks the file's last line when no line feed ends it. Returns false once the line that
    // ends the data has been seen; every later line goes to `after_end`.
    std::expected<bool, error::Error> feed(std::string_view bytes, bool last = false) {
        if (!valid_utf8(bytes)) {
            auto e = error::Error::io(out_.path,
                                      error::IoError::custom(fmt::format("line {} is not valid UTF-8", line_ + 1)));
            // The app killed mid-write may cut a character in two.
            if (last) return skip_cut(line_ + 1, std::move(e));
            return std::unexpected(std::move(e));
        }
        ++line_;
        if (!bytes.empty() && bytes.back() == '\n') {
            bytes.remove_suffix(1);
            if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
        }
        const std::string_view text = trim(bytes);
        // An empty line, or one of NULs, is where the capture app stopped
        // writing; whatever follows is not part of the take.
        if (text.empty() || text.front() == '\0') {
            out_.end_line = line_;
            return false;
        }

        auto parsed = read_line(text);
        if (!parsed) {
            auto e = error::Error::json(out_.path, line_, error::JsonError{parsed.error()});
            // A last line cut off mid-write (the app was stopped): the take
            // before it stands.
            if (last) return skip_cut(line_, std::move(e));
            return std::unexpected(std::move(e));
        }
        TrackingLine& l = *parsed;
        switch (l.kind) {
            case Kind::Meta:
                ++out_.meta_lines;
                if (!have_meta_) {
                    out_.meta = std::move(l.meta);
                    have_meta_ = true;
                }
                break;
            case Kind::Render: {
                if (l.render.td.empty())
                    return std::unexpected(error::Error::invalid(
                        out_.path, fmt::format("line {}: render record has an empty `td` array", line_)));
                TrackingDatum& d = l.render.td.front();
                if (d.record.tstamp < last_tstamp_)
                    return std::unexpected(error::Error::invalid(
                        out_.path, fmt::format("line {}: tstamp went backwards ({} after {}) at frmcnt {}; "
                                               "the file is corrupt",
                                               line_, d.record.tstamp, last_tstamp_, l.render.frmcnt)));
                last_tstamp_ = d.record.tstamp;
                if (d.tag == "camera") {
                    out_.raw.push_back(d.record);
                    record_lines_.push_back(line_);
                } else {
                    auto it = std::find_if(out_.other_tags.begin(), out_.other_tags.end(),
                                           [&](const auto& p) { return p.first == d.tag; });
                    if (it != out_.other_tags.end())
                        ++it->second;
                    else
                        out_.other_tags.emplace_back(std::move(d.tag), 1);
                }
                ++out_.render_lines;
                break;
            }
            case Kind::Anim:
                ++out_.anim_lines;
                break;
            case Kind::SceneLocs:
                ++out_.scenelocs_lines;
                break;
            case Kind::ObjectLocs:
                ++out_.objectlocs_lines;
                break;
            case Kind::Other:
                ++out_.other_lines;
                break;
        }
        return true;
    }

    // Part of a line after the one that ended the data, as it is read;
    // `line_end` when the part ends the line. The line is counted when it
    // holds anything, and is never kept: what follows the end may be any
    // size (a capture app that died leaves gigabytes of NULs behind).
    void after_end(std::string_view part, bool line_end) {
        rest_.take(part);
        if (line_end) {
            if (rest_.finish()) ++out_.ignored_lines;
            rest_ = {};
        }
    }

    error::Result<CorvaneTrackingJsonl> finish() && {
        auto checked = std::move(*this).end_checks();
        // Without the skipped last line nothing usable is left: its fault is
        // the one to report.
        if (!checked && cut_error_) return std::unexpected(std::move(*cut_error_));
        return checked;
    }

private:
    std::expected<bool, error::Error> skip_cut(std::uint64_t line, error::Error e) {
        line_ = line;
        std::string reason = e.cause().value_or(e.msg());
        out_.cut_line = CorvaneTrackingJsonl::SkippedLine{line, std::move(reason)};
        cut_error_ = std::move(e);
        return true;
    }

    error::Result<CorvaneTrackingJsonl> end_checks() && {
        if (!have_meta_) return std::unexpected(error::Error::invalid(out_.path, "no `meta` line found"));
        if (out_.raw.empty())
            return std::unexpected(error::Error::invalid(out_.path, "no `render` records with tag `camera`"));
        if (out_.meta.camerawidth == 0 || out_.meta.cameraheight == 0)
            return std::unexpected(error::Error::invalid(
                out_.path, "meta has no camerawidth/cameraheight; intrinsics cannot be scaled"));
        out_.samples_.reserve(out_.raw.size());
        for (const RawCameraRecord& r : out_.raw) {
            auto s = camera_sample(r, out_.meta, ForwardSense::CameraPlusZ);
            if (!s) return std::unexpected(error::Error::invalid(out_.path, std::move(s.error())));
            out_.samples_.push_back(*s);
        }
        // Values every record passes on its own but that no step can use.
        for (std::size_t i = 0; i < out_.raw.size(); ++i) {
            const RawCameraRecord& r = out_.raw[i];
            if (r.x_fov_degrees >= kMinFovDegrees && r.x_fov_degrees <= kMaxFovDegrees) continue;
            return std::unexpected(error::Error::invalid(
                out_.path, fmt::format("line {}: xFovDegrees {} at frmcnt {} is not usable: a pinhole camera's "
                                       "horizontal field of view must lie between {} and {} degrees",
                                       record_lines_[i], shortest(r.x_fov_degrees), r.frmcnt, kMinFovDegrees,
                                       kMaxFovDegrees)));
        }
        // Time stamps never decrease, so the first and the last are equal
        // only when all are: a take without time between its poses.
        if (out_.raw.size() > 1 && out_.raw.front().tstamp == out_.raw.back().tstamp) {
            return std::unexpected(error::Error::invalid(
                out_.path, fmt::format("all {} camera records share one tstamp ({}): without time between the "
                                       "poses, no video frame can be given one",
                                       out_.raw.size(), out_.raw.front().tstamp)));
        }
        out_.forward_sense = ForwardSense::CameraPlusZ;
        return std::move(out_);
    }

    // A double as its shortest text, with an exponent where that is shorter
    // (1e-300, not three hundred zeros).
    static std::string shortest(double v) {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        return std::string(buf, r.ptr);
    }

    CorvaneTrackingJsonl out_;
    std::vector<std::uint64_t> record_lines_;  // the line of each camera record
    std::optional<error::Error> cut_error_;
    LeftOverLine rest_;
    std::uint64_t line_ = 0;
    bool have_meta_ = false;
    std::int64_t last_tstamp_ = std::numeric_limits<std::int64_t>::min();
};

namespace {

constexpr std::size_t kBufferSize = 8192;

// Splits what `fill` delivers into lines and feeds them to the collector
// until the data ends, then counts the lines after that. fill(buf, cap)
// returns the bytes read, 0 at the end. A line is kept only up to its first
// NUL: a line that begins with one ends the data, and in any other line the
// NUL is a fault already, so nothing after it can change what the line
// means. A run of NULs without a line feed (the preallocated tail of a file
// whose writer died) therefore costs no memory, whatever its length.
// The collector comes back ready for its end checks, which run after the
// caller has closed the file.
template <class Fill>
std::expected<void, error::Error> read_lines(TrackingCollector& collector, Fill fill) {
    std::string pending;  // the line being read, up to its first NUL
    bool at_nul = false;  // pending holds its line's NUL: the rest of the line is passed over
    bool in_line = false; // bytes of a line after the end have been read
    // Once a line has ended the data, the rest is only counted, so that the
    // lines left out can be reported.
    bool ended = false;
    auto line_done = [&](bool last) -> std::expected<void, error::Error> {
        auto more = collector.feed(pending, last);
        if (!more) return std::unexpected(std::move(more.error()));
        ended = !*more;
        pending.clear();
        at_nul = false;
        return {};
    };
    char buf[kBufferSize];
    while (true) {
        auto got = fill(buf, sizeof buf);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        std::string_view chunk(buf, *got);
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            const bool line_end = nl != std::string_view::npos;
            const std::string_view part = chunk.substr(0, line_end ? nl + 1 : chunk.size());
            chunk.remove_prefix(part.size());
            if (ended) {
                collector.after_end(part, line_end);
                in_line = !line_end;
                continue;
            }
            if (!at_nul) {
                const std::size_t z = part.find('\0');
                at_nul = z != std::string_view::npos;
                pending.append(part.substr(0, at_nul ? z + 1 : part.size()));
            }
            if (line_end) {
                if (at_nul) pending += '\n';
                if (auto r = line_done(false); !r) return r;
            }
        }
    }
    if (ended) {
        if (in_line) collector.after_end({}, true);
    } else if (!pending.empty()) {
        if (auto r = line_done(true); !r) return r;
    }
    return {};
}

}  // namespace

error::Result<CorvaneTrackingJsonl> CorvaneTrackingJsonl::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error::Error::io_errno(path, errno));
    auto fill = [fd, &path](char* buf, std::size_t cap) -> error::Result<std::size_t> {
        while (true) {
            const ssize_t n = ::read(fd, buf, cap);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            return std::unexpected(error::Error::io_errno(path, errno));
        }
    };
    TrackingCollector collector(path);
    auto read = read_lines(collector, fill);
    ::close(fd);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(collector).finish();
}

error::Result<CorvaneTrackingJsonl> CorvaneTrackingJsonl::parse(const std::filesystem::path& path,
                                                                std::istream& reader) {
    auto fill = [&reader, &path](char* buf, std::size_t cap) -> error::Result<std::size_t> {
        try {
            reader.read(buf, static_cast<std::streamsize>(cap));
            const auto n = reader.gcount();
            if (reader.bad()) return std::unexpected(error::Error::io(path, error::IoError::custom("read error")));
            return static_cast<std::size_t>(n);
        } catch (const std::ios_base::failure& e) {
            // A stream set to throw at its end has still delivered its bytes.
            if (!reader.bad() && reader.eof()) return static_cast<std::size_t>(reader.gcount());
            return std::unexpected(error::Error::io(path, error::IoError::custom(e.what())));
        }
    };
    TrackingCollector collector(path);
    auto read = read_lines(collector, fill);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(collector).finish();
}

}  // namespace corvane_tracking
