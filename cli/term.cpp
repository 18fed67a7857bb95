#include "cli/term.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace term {

void StdioSink::write(std::string_view text) {
    // A failed write to a standard stream is not worth ending a long build
    // for: the display has nowhere better to report it.
    if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), f_);
}

void StdioSink::flush() { (void)std::fflush(f_); }

std::optional<std::uint32_t> stderr_columns() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
    return ws.ws_col;
}

std::string fit_to_width(std::string line, std::uint32_t columns) {
    // A line as wide as the terminal leaves the cursor past the last column,
    // where some terminals wrap at once: one column stays free.
    const std::uint32_t room = columns > 0 ? columns - 1 : 0;
    std::uint32_t used = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (used == room) {
            line.resize(i);
            break;
        }
        ++used;
    }
    return line;
}

TerminalProgress::TerminalProgress(std::uint8_t level_, std::function<Clock::time_point()> now,
                                   std::function<bool()> is_tty, Sink& out, Sink& err, Columns columns)
    : level(level_), now_(std::move(now)), out_(out), err_(err), columns_(std::move(columns)) {
    phase_started = now_();
    last_tick = phase_started;
    stderr_is_tty = is_tty();
}

double TerminalProgress::seconds_since(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0.0;  // a clock reading from before counts as no time
    const auto d = to - from;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

void TerminalProgress::clear() {
    if (!line_active) return;
    err_.write(kEraseLine);
    err_.flush();
    line_active = false;
}

void TerminalProgress::phase_start(std::uint8_t index, std::uint8_t count, std::string_view name) {
    clear();
    phase_index = index;
    phase_count = count;
    phase_name.assign(name);
    phase_started = now_();
    last_tick = phase_started;
}

void TerminalProgress::tick(std::uint64_t done, std::uint64_t total) {
    // Called once per decoded frame: below level 2 or off a terminal this
    // must cost nothing, so the clock is not even read.
    if (level < 2 || !stderr_is_tty) return;
    const Clock::time_point now = now_();
    const bool at_or_past_end = total >= 1 && done >= total;
    if (!at_or_past_end && seconds_since(last_tick, now) < min_tick_interval) return;
    last_tick = now;

    std::optional<double> left;
    if (done >= 1 && total > done) {
        const double elapsed = seconds_since(phase_started, now_());
        if (elapsed >= 1.0)
            left = elapsed / static_cast<double>(done) * static_cast<double>(total - done);
    }
    std::string text = progress::tick_line(phase_index, phase_count, phase_name, done, total, left);
    // A line that wraps cannot be erased by returning to its start: every
    // redraw would leave a stale copy above it.
    if (columns_)
        if (const auto cols = columns_()) text = fit_to_width(std::move(text), *cols);
    std::string line(kEraseLine);
    line += text;
    err_.write(line);
    err_.flush();
    line_active = true;
}

void TerminalProgress::phase_done(std::uint8_t, std::uint8_t, std::string_view, double) {
    // The build's own notes summarise the phase; the display only tidies up.
    clear();
}

void TerminalProgress::note(std::uint8_t note_level, std::string_view message) {
    if (level < note_level) return;  // a standing live line stays
    clear();
    std::string text(message);
    text += '\n';
    out_.write(text);
}

void TerminalProgress::warn(std::string_view message) {
    clear();
    std::string text = "WARNING: ";
    text += message;
    text += '\n';
    err_.write(text);
    err_.flush();
}

}  // namespace term
