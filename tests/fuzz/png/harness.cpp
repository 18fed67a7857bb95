// The matting tool's PNG frame reader on arbitrary bytes, and the matte
// encoder on what it read.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "matting/png_frames.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz_support::write_input("frame.png", data, size);
    std::string why;
    cv::Mat frame;
    try {
        frame = png_frames::readBgr(path.string(), &why);
    } catch (const std::bad_alloc&) {
        return 0;  // a header asking for more than there is
    }
    if (frame.empty()) return 0;
    cv::Mat grey;
    cv::extractChannel(frame, grey, 2);
    std::vector<unsigned char> png;
    (void)png_frames::encode(grey, png, &why);
    return 0;
}
