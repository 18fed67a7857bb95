#include "pipeline/progress.hpp"

#include <cmath>

#include "core/fmt.hpp"
#include "core/types.hpp"

namespace progress {

std::string tick_line(std::uint8_t index, std::uint8_t count, std::string_view name,
                      std::uint64_t done, std::uint64_t total,
                      std::optional<double> time_left_seconds) {
    std::string line = fmt::format("[{}/{}] {} {}", index, count, name, done);
    if (total != 0) {
        // Not clamped: a container that understates its frame count shows
        // more than 100 %, which is the honest reading.
        const double pct = static_cast<double>(done) * 100.0 / static_cast<double>(total);
        line += fmt::format("/{} {:>3.0}%", total, pct);
    }
    if (time_left_seconds) {
        line += fmt::format(" \u2014 {} left", format_duration(*time_left_seconds));
    }
    return line;
}

std::string format_duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) return "?";
    const std::uint64_t n = sat::to_u64(std::round(seconds));
    if (n < 60) return fmt::format("{}s", n);
    if (n < 3600) return fmt::format("{}m {:02}s", n / 60, n % 60);
    // Past an hour the seconds are noise; they are dropped, not rounded up.
    return fmt::format("{}h {:02}m", n / 3600, (n % 3600) / 60);
}

}  // namespace progress
