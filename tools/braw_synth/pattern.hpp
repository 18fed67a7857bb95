#pragma once
// The test pattern braw_synth writes: every sample a function of its place, so
// a reader can recompute what it should find. Values cover negatives and
// fractions that half precision must round.
#include <cstdint>

namespace braw_synth {

inline float sample(std::uint32_t x, std::uint32_t y, std::uint32_t channel, std::uint64_t frame) {
    const std::uint64_t k = (x * 7ull + y * 13ull + channel * 29ull + frame * 31ull) % 101ull;
    return static_cast<float>(k) / 16.0f - 1.0f + static_cast<float>(x) * 1e-3f;
}

}  // namespace braw_synth
