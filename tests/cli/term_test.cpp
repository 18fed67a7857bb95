// The terminal display with an injected clock, terminal test and sinks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli/term.hpp"

namespace {

using namespace std::chrono_literals;
using term::Clock;

struct StringSink final : term::Sink {
    std::string text;
    int flushes = 0;
    void write(std::string_view t) override { text += t; }
    void flush() override { ++flushes; }
};

// A display whose clock the test moves by hand.
struct Rig {
    Clock::time_point t{};
    int clock_reads = 0;
    StringSink out, err;
    term::TerminalProgress display;

    std::optional<std::uint32_t> columns;  // the terminal's width; unknown unless set

    Rig(std::uint8_t level, bool tty)
        : display(
              level,
              [this] {
                  ++clock_reads;
                  return t;
              },
              [tty] { return tty; }, out, err, [this] { return columns; }) {}

    void advance(std::chrono::nanoseconds d) { t += d; }
};

const std::string kErase = "\r\x1b[K";

TEST(TerminalProgress, NotesAreShownByLevel) {
    struct Case {
        std::uint8_t level;
        bool shows1, shows3;
    };
    for (const Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, true, false},
                         Case{3, true, true}}) {
        Rig r(c.level, false);
        r.display.note(1, "one");
        r.display.note(3, "\nthree\n        more");
        std::string want;
        if (c.shows1) want += "one\n";
        if (c.shows3) want += "\nthree\n        more\n";
        EXPECT_EQ(r.out.text, want) << int(c.level);
        EXPECT_EQ(r.err.text, "") << int(c.level);
    }
}

TEST(TerminalProgress, WarningsAlwaysReachStandardError) {
    for (std::uint8_t level : {0, 1, 2, 3}) {
        for (bool tty : {false, true}) {
            Rig r(level, tty);
            r.display.warn("colour video ends early");
            EXPECT_EQ(r.err.text, "WARNING: colour video ends early\n");
            EXPECT_EQ(r.out.text, "");
        }
    }
}

TEST(TerminalProgress, NoLiveLineBelowLevel2OrOffATerminal) {
    for (auto [level, tty] : {std::pair<std::uint8_t, bool>{1, true}, {0, true}, {2, false}, {3, false}}) {
        Rig r(level, tty);
        r.display.phase_start(1, 3, "occupancy");
        const int reads = r.clock_reads;
        for (std::uint64_t i = 1; i <= 10; ++i) {
            r.advance(1s);
            r.display.tick(i, 10);
        }
        r.display.phase_done(1, 3, "occupancy", 10.0);
        EXPECT_EQ(r.err.text, "") << "no line and no erase sequence";
        EXPECT_EQ(r.clock_reads, reads) << "a tick that draws nothing does not read the clock";
        r.display.note(1, "pass 1: done");
        EXPECT_EQ(r.out.text, level >= 1 ? "pass 1: done\n" : "");
    }
}

TEST(TerminalProgress, ThrottlesRedrawsToOneEvery200ms) {
    Rig r(2, true);
    r.display.phase_start(2, 3, "visibility");
    r.advance(100ms);
    r.display.tick(1, 100);
    EXPECT_EQ(r.err.text, "") << "within 0.2 s of phase_start";
    r.advance(100ms);
    r.display.tick(2, 100);
    EXPECT_EQ(r.err.text, kErase + "[2/3] visibility 2/100   2%");
    EXPECT_GE(r.err.flushes, 1);
    r.err.text.clear();
    r.advance(199ms);
    r.display.tick(3, 100);
    EXPECT_EQ(r.err.text, "");
    r.advance(1ms);
    r.display.tick(4, 100);
    EXPECT_EQ(r.err.text, kErase + "[2/3] visibility 4/100   4%");
}

TEST(TerminalProgress, TimeLeftAfterOneSecondOfThePhase) {
    Rig r(3, true);
    r.display.phase_start(1, 3, "occupancy");
    r.advance(500ms);
    r.display.tick(10, 480);
    EXPECT_EQ(r.err.text, kErase + "[1/3] occupancy 10/480   2%") << "under 1 s: no time left";
    r.err.text.clear();
    r.advance(500ms);  // 1.0 s into the phase, 20 frames: 0.05 s each, 460 to go
    r.display.tick(20, 480);
    EXPECT_EQ(r.err.text, kErase + "[1/3] occupancy 20/480   4% \u2014 23s left");
}

TEST(TerminalProgress, TheEndAndBeyondAreAlwaysDrawnWithoutTimeLeft) {
    Rig r(2, true);
    r.display.phase_start(3, 3, "emit");
    r.advance(5s);
    r.display.tick(4, 5);
    r.err.text.clear();
    r.display.tick(5, 5);  // no time has passed: drawn anyway
    EXPECT_EQ(r.err.text, kErase + "[3/3] emit 5/5 100%");
    r.err.text.clear();
    r.display.tick(6, 5);
    r.display.tick(7, 5);
    EXPECT_EQ(r.err.text, kErase + "[3/3] emit 6/5 120%" + kErase + "[3/3] emit 7/5 140%");
}

TEST(TerminalProgress, UnknownTotalIsThrottledAndCarriesNoTotal) {
    Rig r(2, true);
    r.display.phase_start(1, 3, "occupancy");
    r.advance(3s);
    r.display.tick(1, 0);
    r.display.tick(2, 0);
    r.advance(200ms);
    r.display.tick(3, 0);
    EXPECT_EQ(r.err.text, kErase + "[1/3] occupancy 1" + kErase + "[1/3] occupancy 3");
}

TEST(TerminalProgress, AShownNoteErasesTheLiveLineFirst) {
    Rig r(2, true);
    r.display.phase_start(1, 3, "occupancy");
    r.advance(1s);
    r.display.tick(1, 2);
    const std::string line = r.err.text;
    ASSERT_FALSE(line.empty());
    r.display.note(3, "hidden");  // above the level: nothing, the line stays
    EXPECT_EQ(r.err.text, line);
    EXPECT_EQ(r.out.text, "");
    r.display.note(1, "shown");
    EXPECT_EQ(r.err.text, line + kErase);
    EXPECT_EQ(r.out.text, "shown\n");
    // Nothing left to erase now.
    r.display.note(1, "again");
    r.display.phase_done(1, 3, "occupancy", 1.0);
    EXPECT_EQ(r.err.text, line + kErase);
}

TEST(TerminalProgress, PhaseBoundariesAndWarningsEraseTheLine) {
    Rig r(2, true);
    r.display.phase_start(1, 3, "occupancy");
    r.display.phase_done(1, 3, "occupancy", 0.0);
    EXPECT_EQ(r.err.text, "") << "phase_done with no live line writes nothing";
    r.display.phase_start(2, 3, "visibility");
    r.advance(1s);
    r.display.tick(2, 2);
    r.display.warn("w");
    EXPECT_EQ(r.err.text, kErase + "[2/3] visibility 2/2 100%" + kErase + "WARNING: w\n");
    r.err.text.clear();
    r.display.tick(2, 2);
    r.display.phase_start(3, 3, "emit");
    EXPECT_EQ(r.err.text, kErase + "[2/3] visibility 2/2 100%" + kErase);
}

TEST(TerminalProgress, AClockThatGoesBackCountsAsNoTime) {
    Rig r(2, true);
    r.advance(10s);
    r.display.phase_start(1, 3, "occupancy");
    r.t -= 5s;
    r.display.tick(1, 10);
    EXPECT_EQ(r.err.text, "");
}

TEST(TerminalProgress, TheLiveLineIsCutToTheTerminalWidth) {
    // 40 columns: the full line, 42 characters with its em dash, would wrap,
    // and erasing from the start of the last row would leave the first row
    // standing at every redraw.
    Rig r(2, true);
    r.columns = 40;
    r.display.phase_start(1, 3, "occupancy");
    r.advance(1040ms);  // 120 frames in 1.04 s, 360 to go: 3.12 s left
    r.display.tick(120, 480);
    EXPECT_EQ(r.err.text, kErase + "[1/3] occupancy 120/480  25% \u2014 3s left");
    r.err.text.clear();
    r.advance(25960ms);  // 27 s for 120: 81 s left
    r.display.tick(120, 480);
    const std::string cut = "[1/3] occupancy 120/480  25% \u2014 1m 21s l";
    EXPECT_EQ(r.err.text, kErase + cut) << "39 characters, the last column left free";
    // The terminal is widened during the run: the next redraw uses it.
    r.err.text.clear();
    r.columns = 80;
    r.advance(1s);
    r.display.tick(130, 480);
    EXPECT_EQ(r.err.text, kErase + "[1/3] occupancy 130/480  27% \u2014 1m 15s left");
    // An unknown width leaves the line whole.
    r.err.text.clear();
    r.columns.reset();
    r.advance(1s);
    r.display.tick(131, 480);
    EXPECT_EQ(r.err.text, kErase + "[1/3] occupancy 131/480  27% \u2014 1m 17s left");
}

TEST(TerminalProgress, FitToWidthCountsCharactersNotBytes) {
    struct Case {
        std::string line;
        std::uint32_t columns;
        std::string want;
    };
    const std::string dash = "\u2014";  // three bytes, one column
    for (const Case& c : {Case{"abcdef", 0, ""}, Case{"abcdef", 1, ""}, Case{"abcdef", 4, "abc"},
                          Case{"abcdef", 6, "abcde"}, Case{"abcdef", 7, "abcdef"}, Case{"abcdef", 100, "abcdef"},
                          Case{"ab" + dash + "cd", 4, "ab" + dash}, Case{"ab" + dash + "cd", 3, "ab"},
                          Case{"ab" + dash, 4, "ab" + dash}, Case{"", 40, ""}})
        EXPECT_EQ(term::fit_to_width(c.line, c.columns), c.want) << c.line << " in " << c.columns;
}

TEST(TerminalProgress, TerminalTestedOnceAtConstruction) {
    int asked = 0;
    StringSink out, err;
    term::TerminalProgress d(
        2, [] { return Clock::time_point{}; },
        [&] {
            ++asked;
            return false;
        },
        out, err);
    d.tick(1, 1);
    d.tick(2, 1);
    EXPECT_EQ(asked, 1);
}

}  // namespace
