// A Progress that records every call, for checking what the build reports
// and in which order.
#pragma once

#include "pipeline/progress.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testing_build {

struct Event {
    enum Kind { PhaseStart, Tick, PhaseDone, Note, Warn } kind;
    std::uint8_t index = 0;  // phase index, or the note's level
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string text;  // phase name or message
};

class RecordingProgress final : public progress::Progress {
public:
    std::vector<Event> events;

    void phase_start(std::uint8_t index, std::uint8_t, std::string_view name) override {
        events.push_back({Event::PhaseStart, index, 0, 0, std::string(name)});
    }
    void tick(std::uint64_t done, std::uint64_t total) override {
        events.push_back({Event::Tick, 0, done, total, {}});
    }
    void phase_done(std::uint8_t index, std::uint8_t, std::string_view name, double) override {
        events.push_back({Event::PhaseDone, index, 0, 0, std::string(name)});
    }
    void note(std::uint8_t level, std::string_view message) override {
        events.push_back({Event::Note, level, 0, 0, std::string(message)});
    }
    void warn(std::string_view message) override { events.push_back({Event::Warn, 0, 0, 0, std::string(message)}); }

    // Notes and warnings only, as "N1 text" / "W text", in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.kind == Event::Note) out.push_back("N" + std::to_string(e.index) + " " + e.text);
            if (e.kind == Event::Warn) out.push_back("W " + e.text);
        }
        return out;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.kind == Event::Warn) out.push_back(e.text);
        return out;
    }
};

}  // namespace testing_build
