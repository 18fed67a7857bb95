// ferrowind's raw-frame input on arbitrary bytes: the first two bytes give
// the frame size (1 to 16 pixels each way), the rest is the raw stream.
#include <cstddef>
#include <cstdint>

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
            // The same slot is refilled frame after frame, as the reading loop does.
            for (int i = 0; i < 64 && input.readframe(slot); ++i) {
            }
        }
    }
    braw::ClearErrors();
    return 0;
}
