// The generator's options for a capture and a scan as real ones come: the
// sensor model and the scan's variations, each with a preset and knobs that
// override it whatever their order on the command line.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/twk_synth/scan.hpp"
#include "tools/twk_synth/sensor.hpp"

namespace synth {

inline bool realism_option(const std::string& a) {
    return a == "--sensor" || a == "--axial-noise" || a == "--lateral-noise" || a == "--mixed-pixels" ||
           a == "--edge-holes" || a == "--grazing-deg" || a == "--holes" || a == "--scan" || a == "--scan-round" ||
           a == "--scan-noise" || a == "--scan-cell" || a == "--scan-moved" || a == "--scan-missing" || a == "--scan-mirror" ||
           a == "--seed";
}

struct Realism {
    SensorModel sensor;
    ScanVariation scan;

    // Sets one option (realism_option(name) holds); false for a bad value.
    bool set(const std::string& name, const std::string& v) {
        if (name == "--sensor") {
            if (v != "exact" && v != "realistic") return false;
            sensor_preset_ = v == "realistic";
            return true;
        }
        if (name == "--scan") {
            if (v != "exact" && v != "realistic") return false;
            scan_preset_ = v == "realistic";
            return true;
        }
        // The seed accepts any 64-bit value, and a signed, empty or overflowing one fails in
        // whole.
        if (name == "--seed") return whole(v, seed_, 0, ~std::uint64_t{0});
        // Moved and missing counts must be whole numbers from 0 to 100.
        if (name == "--scan-moved") return count(v, moved_);
        if (name == "--scan-missing") return count(v, missing_);
        // Only the exact strings "0" and "1" are accepted, so "true" or "01" fails.
        if (name == "--scan-mirror") {
            if (v != "0" && v != "1") return false;
            mirror_ = v == "1";
            return true;
        }
        // Every option not handled above takes a real value, parsed before the name is matched; an
        // unknown name returns false either way.
        double x = 0;
        if (!real(v, x)) return false;
        // Stores x only when it lies within [lo, hi], both ends included; for example,
        // "--scan-round 0.6" fails because it is above 0.5, and the slot keeps its earlier value.
        const auto in = [&](double lo, double hi, std::optional<double>& slot) {
            if (!(x >= lo && x <= hi)) return false;
            slot = x;
            return true;
        };
        if (name == "--axial-noise") return in(0, 100, axial_);
        if (name == "--lateral-noise") return in(0, 20, lateral_);
        if (name == "--mixed-pixels") return in(0, 1, mixed_);
        if (name == "--edge-holes") return in(0, 1, edge_holes_);
        if (name == "--grazing-deg") return in(0, 90, grazing_);
        if (name == "--holes") return in(0, 1, holes_);
        if (name == "--scan-round") return in(0, 0.5, round_);
        if (name == "--scan-noise") return in(0, 0.1, noise_);
        if (name == "--scan-cell") return in(0.02, 5, cell_);
        return false;
    }

    // The presets, then the knobs given.
    void resolve() {
        // Both models are rebuilt from their presets on each call before the knobs are applied, so
        // a knob wins whatever its place on the command line: "--axial-noise 2 --sensor realistic"
        // still gives axial_scale 2.
        sensor = sensor_preset_ ? SensorModel::realistic() : SensorModel{};
        scan = scan_preset_ ? ScanVariation::realistic() : ScanVariation{};
        if (axial_) sensor.axial_scale = *axial_;
        if (lateral_) sensor.lateral_px = *lateral_;
        if (mixed_) sensor.mixed_share = *mixed_;
        if (edge_holes_) sensor.edge_hole_share = *edge_holes_;
        if (grazing_) sensor.grazing_deg = *grazing_;
        if (holes_) sensor.hole_share = *holes_;
        if (round_) scan.round_m = *round_;
        if (noise_) scan.noise_m = *noise_;
        if (cell_) scan.cell_m = *cell_;
        if (moved_) scan.moved = *moved_;
        if (missing_) scan.missing = *missing_;
        if (mirror_) scan.mirrored = *mirror_;
        // Both models always get the same seed, which is 1 when --seed was not given.
        sensor.seed = scan.seed = seed_;
    }

private:
    // A leading '+' is skipped because from_chars rejects it, and "+" alone then fails on b != e.
    // The whole string must be consumed and the value finite, so "inf" and "1.5m" fail.
    static bool real(const std::string& s, double& out) {
        const char* b = s.data();
        const char* e = b + s.size();
        if (b != e && *b == '+') ++b;
        const auto r = std::from_chars(b, e, out);
        return r.ec == std::errc() && r.ptr == e && b != e && std::isfinite(out);
    }
    // The bounds are inclusive, and the whole string must be digits, since from_chars for an
    // unsigned type takes no sign.
    static bool whole(const std::string& s, std::uint64_t& out, std::uint64_t lo, std::uint64_t hi) {
        std::uint64_t x = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), x);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty() || x < lo || x > hi) return false;
        out = x;
        return true;
    }
    // The 0..100 bound keeps the cast to int in range.
    static bool count(const std::string& s, std::optional<int>& slot) {
        std::uint64_t x = 0;
        if (!whole(s, x, 0, 100)) return false;
        slot = static_cast<int>(x);
        return true;
    }

    // Both presets start as exact, so with no options resolve gives the default-built SensorModel
    // and ScanVariation.
    bool sensor_preset_ = false, scan_preset_ = false;
    std::uint64_t seed_ = 1;
    // An empty optional leaves the preset's value for that field untouched.
    std::optional<double> axial_, lateral_, mixed_, edge_holes_, grazing_, holes_, round_, noise_, cell_;
    std::optional<int> moved_, missing_;
    std::optional<bool> mirror_;
};

// A disabled model is written as JSON null. axial_sd_m is a text description of the formula, not a
// number computed from m.
inline nlohmann::json sensor_json(const SensorModel& m) {
    if (!m.enabled()) return nullptr;
    return {{"axial_scale", m.axial_scale},
            {"axial_sd_m", "0.0012 + 0.0019 (z - 0.4)^2 + 0.0001 / sqrt(z) * a^2 / (pi/2 - a)^2, a = incidence "
                           "angle (at most 80 degrees)"},
            {"lateral_px", m.lateral_px},
            {"mixed_share", m.mixed_share},
            {"edge_hole_share", m.edge_hole_share},
            {"grazing_deg", m.grazing_deg},
            {"grazing_ramp_deg", SensorModel::kRampDeg},
            {"hole_share", m.hole_share},
            {"seed", m.seed}};
}

// An exact variation, or a missing mesh, yields only {"exact": ...}. Otherwise the parameters, the
// mesh's furniture changes and its boxes are written out.
inline nlohmann::json scan_json(const ScanVariation& v, const ScanMesh* mesh) {
    nlohmann::json j = {{"exact", v.exact()}};
    if (v.exact() || !mesh) return j;
    j["round_m"] = v.round_m;
    j["noise_m"] = v.noise_m;
    // Reports the effective cell size: a rounded or rough scan with no cell given shows
    // kDefaultCell, and an untessellated one shows 0.
    j["cell_m"] = v.tessellated() ? v.cell() : 0.0;
    j["seed"] = v.seed;
    // The key is written only when the scan is mirrored.
    if (v.mirrored) j["mirrored"] = true;
    nlohmann::json changes = nlohmann::json::array();
    // A missing piece gets only the missing flag, and a moved piece only its x, y, z shift.
    for (const ScanChange& c : mesh->changes) {
        if (c.missing)
            changes.push_back({{"name", c.name}, {"missing", true}});
        else
            changes.push_back({{"name", c.name}, {"shift", {c.shift[0], c.shift[1], c.shift[2]}}});
    }
    j["changes"] = changes;
    nlohmann::json boxes = nlohmann::json::array();
    // These are the scan's boxes before rounding and roughness, each with its inside flag.
    for (const Box& b : mesh->boxes)
        boxes.push_back({{"name", b.name},
                         {"min", {b.min[0], b.min[1], b.min[2]}},
                         {"max", {b.max[0], b.max[1], b.max[2]}},
                         {"inside", b.inside}});
    j["boxes"] = boxes;
    return j;
}

}  // namespace synth
