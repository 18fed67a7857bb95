// PNG frames and mattes through libpng itself.
//
// OpenCV's image codecs module loads GDAL, DCMTK and some hundred other
// libraries with it, whose static constructors allocate before main: under
// a tight address-space limit the program aborted or crashed before any of
// its own code ran. These read and write PNG with the same libpng calls and
// settings OpenCV 4.6 uses, so that frames load to the same pixels and
// mattes are the same bytes as before.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace png_frames {

// Whether the file begins with the PNG signature.
bool isPng(const std::string& name);

// Reads a PNG as an 8-bit, three-channel image in blue-green-red order, as
// cv::imread with IMREAD_COLOR does: grey is spread to three channels,
// palettes expanded, 16-bit samples cut to their high byte, alpha dropped.
// A file that cannot be read gives an empty image and, when `why` is given,
// the reason. Memory running out throws std::bad_alloc.
cv::Mat readBgr(const std::string& name, std::string* why);

// Encodes an 8-bit one- or three-channel image (three: blue-green-red) as
// cv::imencode(".png") without parameters does: the Sub filter, zlib level
// 1, the run-length strategy. False, with the reason in `why`, when libpng
// refuses; memory running out throws std::bad_alloc.
bool encode(const cv::Mat& image, std::vector<unsigned char>& png, std::string* why);

}  // namespace png_frames
