// ferrowind's raw-frame input on arbitrary bytes: the first two bytes give
// the frame size (1 to 16 pixels each way), the rest is the raw stream. The
// stream is read as a stream, whole frames at a time, and as a file without
// compression, band by band (the band height from the first byte), each up
// to 64 frames, after which the reader is asked whether the input goes on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "braw/Errors.hpp"
#include "braw/RawVideoIO.hpp"
#include "braw/ferrowind.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int width = data[0] % 16 + 1;
    const int height = data[1] % 16 + 1;
    const auto path = fuzz_support::write_input("frames.raw", data + 2, size - 2);
    {
        ferrowind::RawVideoIO input;
        if (input.init(path.string(), width, height)) {
            ferrowind::FrameDecode slot;
            // The same slot is refilled frame after frame, as the reading loop
            // does; where it stops (64 frames stand for the run's limit), the
            // run asks whether the input goes on.
            std::uint64_t read = 0;
            while (read < 64 && input.readframe(slot)) ++read;
            (void)input.goes_on(read);
        }
    }
    {
        ferrowind::RawVideoIO input;
        input.set_uncompressed(true);
        if (input.init(path.string(), width, height) && input.positioned()) {
            ferrowind::FrameDecode slot;
            const int rows = data[0] / 16 % height + 1;
            std::vector<float> band(static_cast<std::size_t>(3 * rows * width));
            std::uint64_t i = 0;
            for (; i < 64 && input.claim_frame(slot, i); ++i)
                for (int first = 0; first < height; first += rows)
                    if (!input.read_rows(slot, static_cast<std::size_t>(first),
                                         static_cast<std::size_t>(std::min(rows, height - first)), band.data()))
                        break;
            (void)input.goes_on(i);
        }
    }
    braw::ClearErrors();
    return 0;
}
