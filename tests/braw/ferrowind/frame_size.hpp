#pragma once

// The frame most ferrowind tests stream: 4 × 2 RGB floats, 96 bytes.
namespace {
constexpr int W = 4, H = 2;
}
