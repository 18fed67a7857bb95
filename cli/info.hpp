// The `info` subcommand: a summary of a camera-tracking file, so that a take
// can be checked before it is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "io/corvane_tracking.hpp"
#include "io/error.hpp"

namespace info {

// Frame counters missing between consecutive camera records: the total, and
// the first few in the order found (the summary lists at most ten, so a gap
// of billions never becomes a list).
struct Dropped {
    std::uint64_t count = 0;
    std::vector<std::int64_t> first;
    // Steps where the counter went backwards (or stood still is not one):
    // how many, and the first as its index into the records.
    std::uint64_t backwards = 0;
    std::size_t first_backwards = 0;
};

inline constexpr std::size_t kListedDrops = 10;

Dropped dropped_frames(const std::vector<corvane_tracking::RawCameraRecord>& records);

// The summary's lines, each ended by a line feed.
std::string summary(const corvane_tracking::CorvaneTrackingJsonl& tracking);

// Reads the file and returns the summary, or the reader's error. Lines the
// reading passed over are warned about on `warnings` ("WARNING: " lines), or
// on standard error.
error::Result<std::string> run(const std::filesystem::path& tracking, std::ostream& warnings);
error::Result<std::string> run(const std::filesystem::path& tracking);

}  // namespace info
