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

// Sensor-like content: a smooth image plus uniform noise from a seeded
// generator, so that the low bits of every half are random and compression
// meets the worst case real footage gives it. The same seed gives the same
// frames on every machine.
class NoisyImage {
public:
    explicit NoisyImage(std::uint64_t seed) : state_(seed ^ 0x9E3779B97F4A7C15ull) {}

    float next(std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
        const float smooth = 0.25f + 0.5f * static_cast<float>((x + 2 * y + 64 * channel) % 1024) / 1024.0f;
        return smooth + (static_cast<float>(random() >> 40) / 16777216.0f - 0.5f) * 0.125f;
    }

private:
    // splitmix64
    std::uint64_t random() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

}  // namespace braw_synth
