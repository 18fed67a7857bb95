// The terminal display of the static point-cloud build.
//
// Decides what reaches the terminal: notes go to standard output when the
// verbosity level reaches theirs, warnings always go to standard error, and
// at level 2 or more a single live progress line is redrawn in place on
// standard error while a pass runs — only when standard error is a terminal,
// so redirected logs never collect carriage returns and escape codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/progress.hpp"

namespace term {

// Where the display writes; the process's standard streams in the program,
// strings in tests.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view text) = 0;
    virtual void flush() = 0;
};

// A sink over a stdio stream.
class StdioSink final : public Sink {
public:
    explicit StdioSink(std::FILE* f) : f_(f) {}
    void write(std::string_view text) override;
    void flush() override;

private:
    std::FILE* f_;
};

using Clock = std::chrono::steady_clock;

// Back to the start of the line, then erase to its end.
inline constexpr std::string_view kEraseLine = "\r\x1b[K";

// The terminal's width in columns, or nothing when it is not known.
using Columns = std::function<std::optional<std::uint32_t>()>;

// The width of the terminal on standard error, when it is one.
std::optional<std::uint32_t> stderr_columns();

// `line` cut to fewer than `columns` characters (counted as UTF-8 code
// points), so that it never reaches the last column and wraps.
std::string fit_to_width(std::string line, std::uint32_t columns);

class TerminalProgress final : public progress::Progress {
public:
    // `now` is read for every measured instant; `stderr_is_tty` is asked
    // once, here; `columns` is asked at every redraw, as a terminal may be
    // resized during a run. The sinks must outlive the display.
    TerminalProgress(std::uint8_t level, std::function<Clock::time_point()> now,
                     std::function<bool()> stderr_is_tty, Sink& out, Sink& err, Columns columns = {});

    void phase_start(std::uint8_t index, std::uint8_t count, std::string_view name) override;
    void tick(std::uint64_t done, std::uint64_t total) override;
    void phase_done(std::uint8_t index, std::uint8_t count, std::string_view name,
                    double elapsed_seconds) override;
    void note(std::uint8_t level, std::string_view message) override;
    void warn(std::string_view message) override;

private:
    void clear();
    static double seconds_since(Clock::time_point from, Clock::time_point to);

    std::uint8_t phase_index = 0;
    std::uint8_t phase_count = 0;
    std::string phase_name;
    double min_tick_interval = 0.2;
    Clock::time_point phase_started;
    Clock::time_point last_tick;
    bool line_active = false;
    bool stderr_is_tty = false;
    std::uint8_t level = 1;

    std::function<Clock::time_point()> now_;
    Sink& out_;
    Sink& err_;
    Columns columns_;
};

}  // namespace term
