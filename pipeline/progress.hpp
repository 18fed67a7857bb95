// How the static point-cloud build tells the user what it is doing.
//
// The build never writes to a terminal itself: everything it reports — the
// phase it is in, how far through the depth video it is, its notes and its
// warnings — goes through `Progress`, which the caller lends to it for the
// whole run. The command line implements it as `term::TerminalProgress`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace progress {

// The build's reporting interface. Calling order, as the build drives it:
// set-up notes and warnings first; then, for each of the three phases
// (1 "occupancy", 2 "visibility", 3 "emit"), `phase_start`, one `tick` per
// frame the decoder delivers (done counts from 1, total is the container's
// frame count or 0 when it states none, and done may exceed total), and
// `phase_done`; each pass's notes and warnings follow its `phase_done`.
//
// Notes come in two levels: 1 for ordinary notes and 3 for the detailed
// percentile diagnostics; an implementation shows a note when its verbosity
// is at least the note's level. Warnings are meant to be shown always.
// Message texts carry no final line feed (the implementation adds it and
// any prefix); a note may span several lines and may begin with a line feed.
class Progress {
public:
    virtual ~Progress() = default;

    virtual void phase_start(std::uint8_t index, std::uint8_t count, std::string_view name) = 0;
    virtual void tick(std::uint64_t done, std::uint64_t total) = 0;
    virtual void phase_done(std::uint8_t index, std::uint8_t count, std::string_view name,
                            double elapsed_seconds) = 0;
    virtual void note(std::uint8_t level, std::string_view message) = 0;
    virtual void warn(std::string_view message) = 0;
};

// A `Progress` that shows nothing; handy for callers that do not report.
class NullProgress final : public Progress {
public:
    void phase_start(std::uint8_t, std::uint8_t, std::string_view) override {}
    void tick(std::uint64_t, std::uint64_t) override {}
    void phase_done(std::uint8_t, std::uint8_t, std::string_view, double) override {}
    void note(std::uint8_t, std::string_view) override {}
    void warn(std::string_view) override {}
};

// The text of the live progress line, without carriage return or line feed:
// "[i/n] name done", then "/total pct%" when total is known (the percentage
// rounded half to even, right-aligned in three columns, not clamped), then
// " — <duration> left" when a time left is given.
std::string tick_line(std::uint8_t index, std::uint8_t count, std::string_view name,
                      std::uint64_t done, std::uint64_t total,
                      std::optional<double> time_left_seconds);

// A short duration: "59s", "1m 05s", "1h 02m" (seconds dropped past an
// hour, not carried); "?" for NaN, infinity or a negative value.
std::string format_duration(double seconds);

}  // namespace progress
