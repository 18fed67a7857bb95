/*
 * Produces the text report of the info subcommand for a tracking JSONL file. run opens and parses
 * the file, refuses one with no camera records, writes the parser's warnings to a stream and then
 * asks summary for the report. summary prints one labelled line per fact and relies on
 * dropped_frames, which walks the raw records' frame counters for forward gaps and backward steps.
 * It also uses the tracking gap finder and the build's own rate estimate to explain irregular
 * timing.
 */
#include "cli/info.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "core/fmt.hpp"
#include "pipeline/build.hpp"

namespace info {

// Compares each record's frmcnt with the one before it. For counters 10, 11, 14, 13, 15: 11 to 14
// drops 12 and 13; 14 to 13 is one backward step, first seen at index 3; 13 to 15 drops 14. The
// result is count 3, list [12, 13, 14], backwards 1. Equal counters count as neither a drop nor a
// backward step.
Dropped dropped_frames(const std::vector<corvane_tracking::RawCameraRecord>& records) {
    Dropped d;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::int64_t a = records[i - 1].frmcnt;
        const std::int64_t b = records[i].frmcnt;
        // The post-increment tests the old value, so first_backwards is set only at the first
        // backward step and later steps only raise the count.
        if (b < a && d.backwards++ == 0) d.first_backwards = i;
        if (b <= a) continue;
        // b - a computed without signed overflow: both fit, their distance may not.
        const std::uint64_t gap = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a) - 1;
        if (gap == 0) continue;
        // Saturating addition: once the total reaches the uint64 maximum it stays there instead of
        // wrapping to a small number.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - d.count;
        d.count += gap < room ? gap : room;
        // The size test lets the list grow to kListedDrops + 1 entries. Once it is full the loop
        // ends at once, so a huge gap costs no iterations.
        for (std::int64_t c = a + 1; c < b && d.first.size() <= kListedDrops; ++c) d.first.push_back(c);
    }
    return d;
}

std::string summary(const corvane_tracking::CorvaneTrackingJsonl& t) {
    const auto& raw = t.raw;
    const auto samples = t.samples();
    auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("?"); };
    std::string out;
    out += fmt::format("file            {}\n", t.path);
    out += fmt::format("device          {}\n", opt(t.meta.devicemodel));
    out += fmt::format("uuid            {}\n", opt(t.meta.uuid));
    out += fmt::format("sceneloc        {}\n", opt(t.meta.sceneloc));
    out += fmt::format("lastscan        {}\n", opt(t.meta.lastscan));
    out += fmt::format("start           {}\n", opt(t.meta.start));
    out += fmt::format("lines           meta {} render {} anim {} scenelocs {} objectlocs {} other {}\n", t.meta_lines,
                       t.render_lines, t.anim_lines, t.scenelocs_lines, t.objectlocs_lines, t.other_lines);
    out += fmt::format("camera samples  {}\n", samples.size());
    // front() and back() require a non-empty raw list, and samples.front() below requires a
    // non-empty samples list; run refuses a file lacking either before calling summary.
    const auto& first = raw.front();
    const auto& last = raw.back();
    out += fmt::format("frmcnt          {}..{}\n", first.frmcnt, last.frmcnt);

    const Dropped d = dropped_frames(raw);
    std::string list;
    // Every drop is listed only when the count fits, and then the list holds exactly those
    // counters. The index bound caps printing at kListedDrops entries regardless.
    if (d.count <= kListedDrops) {
        list = "[";
        for (std::size_t i = 0; i < d.first.size() && i < kListedDrops; ++i) {
            if (i) list += ", ";
            list += std::to_string(d.first[i]);
        }
        list += "]";
    } else {
        list = "(too many to list)";
    }
    out += fmt::format("dropped frames  {} {}\n", d.count, list);
    if (d.backwards != 0) {
        // A counter that goes back makes the next forward step look like a
        // run of dropped frames: say so beside the count.
        const std::size_t i = d.first_backwards;
        out += fmt::format("frmcnt backward {} {} (first at camera sample {}: {} after {}); the dropped frames "
                           "above include the counters skipped when it jumps forward again\n",
                           d.backwards, d.backwards == 1 ? "time" : "times", i, raw[i].frmcnt, raw[i - 1].frmcnt);
    }

    // Spans come from the file: take the difference in wide arithmetic.
    const double duration =
        static_cast<double>(static_cast<__int128>(last.tstamp) - static_cast<__int128>(first.tstamp)) / 1e7;
    // Timestamps are ticks of 1e-7 s: 300,000,000 ticks apart is 30 s. Both differences are taken
    // in 128 bits, so counters at opposite ends of int64 cannot overflow.
    const __int128 span = static_cast<__int128>(last.frmcnt) - static_cast<__int128>(first.frmcnt);
    // The rate is measured only when the counter advances and time moves forward. A counter going
    // 100 to 1000 over 30 s gives 900 / 30 = 30 fps; otherwise the rate prints as 0 with a note
    // saying why.
    const bool measured = span >= 1 && duration > 0;
    const double fps = measured ? static_cast<double>(span) / duration : 0.0;
    out += fmt::format("duration        {:.3} s{}\n", duration, raw.size() == 1 ? " (a single camera record)" : "");
    std::string fps_note;
    if (!measured) {
        fps_note = raw.size() == 1 ? " (cannot be measured from a single camera record)"
                                   : " (cannot be measured: the last frame counter is not above the first)";
    }
    const auto gaps = corvane_tracking::TrackingGaps::find(raw);
    if (measured && !gaps.gaps.empty()) {
        // The median of the per-interval rates, as the build takes it: a
        // stray record (one an hour late) leaves a gap and moves the
        // first-to-last quotient far from it.
        const double typical = build::tracking_rate(samples).noted_fps;
        // The note is replaced when the first-to-last rate strays more than 5% from the median:
        // with a median of 30, a measured 25 differs by 5 > 1.5. Written as a negated `<=`, the
        // test also fires when fps is NaN.
        if (typical > 0 && !(std::fabs(fps - typical) <= 0.05 * typical))
            fps_note = fmt::format(" (first to last record; the median interval between records gives {:.4}, so "
                                   "the records are not evenly spaced)",
                                   typical);
    }
    out += fmt::format("measured fps    {:.4}{}\n", fps, fps_note);
    if (!gaps.gaps.empty()) {
        // Safe to dereference because the list was just checked to be non-empty. Ties keep the
        // earliest gap.
        const auto longest = std::max_element(gaps.gaps.begin(), gaps.gaps.end(),
                                              [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
        out += fmt::format("gaps            {} longer than {:.3} s ({} median intervals); the longest {:.3} s "
                           "after frmcnt {}, {:.3} s into the tracking\n",
                           gaps.gaps.size(), gaps.bound, corvane_tracking::kGapIntervals, longest->seconds,
                           longest->frmcnt, longest->into);
    }
    out += fmt::format("first tstamp    {} ticks ({:.4} s unix)\n", first.tstamp, static_cast<double>(first.tstamp) / 1e7);
    const auto& in = samples.front().intrinsics;
    out += fmt::format("resolution      {}x{}\n", in.width, in.height);
    out += fmt::format("fx (frame 0)    {:.4}  cx {:.4}  cy {:.4}\n", in.fx, in.cx, in.cy);
    // Both bounds start as NaN and NaN fields are skipped, so the range covers only real values. A
    // file with no readable field of view prints NaN for both.
    double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
    for (const auto& r : raw) {
        if (std::isnan(r.x_fov_degrees)) continue;
        if (std::isnan(lo) || r.x_fov_degrees < lo) lo = r.x_fov_degrees;
        if (std::isnan(hi) || r.x_fov_degrees > hi) hi = r.x_fov_degrees;
    }
    out += fmt::format("xFovDegrees     {:.5}..{:.5}\n", lo, hi);
    out += fmt::format("forward sense   {}\n", corvane_tracking::debug_name(t.forward_sense));
    if (!t.other_tags.empty()) {
        std::string tags = "[";
        for (std::size_t i = 0; i < t.other_tags.size(); ++i) {
            if (i) tags += ", ";
            tags += fmt::format("({:?}, {})", t.other_tags[i].first, t.other_tags[i].second);
        }
        tags += "]";
        out += fmt::format("other tags      {}\n", tags);
    }
    return out;
}

// Errors from open pass through unchanged. The warnings are flushed before the text is returned,
// so they reach standard error before the caller prints the report to standard output.
error::Result<std::string> run(const std::filesystem::path& tracking, std::ostream& warnings) {
    // Read through the descriptor, so that a failed read (a folder, say)
    // keeps the system's reason.
    auto parsed = corvane_tracking::CorvaneTrackingJsonl::open(tracking);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->raw.empty() || parsed->samples().empty())
        return std::unexpected(error::Error::invalid(tracking, "no camera records"));
    for (const auto& w : parsed->warnings()) warnings << "WARNING: " << w << "\n";
    warnings.flush();
    return summary(*parsed);
}

// Called by run_info with no stream, so parser warnings go to standard error.
error::Result<std::string> run(const std::filesystem::path& tracking) { return run(tracking, std::cerr); }

}  // namespace info
