#pragma once
// The two matting networks and their result, as the matting tool uses them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "matting/fastdeploy/runtime.hpp"

namespace fastdeploy::vision {

// One matte as a network produced it: `alpha` holds shape[0] x shape[1]
// values row by row, 0 for background and 1 for foreground.
struct MattingResult {
    std::vector<float> alpha;
    std::vector<std::int64_t> shape;

    void Clear() {
        alpha.clear();
        shape.clear();
    }
};

namespace matting {

// A MODNet-shaped portrait-matting network in ONNX form: input a
// [1,3,H,W] RGB tensor scaled to [-1, 1], output a [1,1,H',W'] alpha.
//
// A model that cannot be loaded says why on standard error (naming the
// file) and stays uninitialised; memory that runs out while it loads leaves
// the constructor as std::bad_alloc or OpenCV's "Insufficient memory".
class MODNet {
public:
    explicit MODNet(const std::string& model_file, const std::string& params_file = "",
                    const RuntimeOption& option = RuntimeOption(),
                    ModelFormat model_format = ModelFormat::ONNX);
    ~MODNet();
    MODNet(const MODNet&) = delete;
    MODNet& operator=(const MODNet&) = delete;

    // True when the network was loaded and can predict.
    bool Initialized() const;

    // Mattes one 8-bit three-channel frame in blue-green-red order. False,
    // with the result cleared, when the frame or the network's output is
    // not what a matting network takes or gives. Memory that runs out is
    // no such failure: std::bad_alloc and OpenCV's "Insufficient memory"
    // leave, with the result cleared.
    bool Predict(const cv::Mat& im, MattingResult* result);

    // The input size the frame is resized to: {width, height}.
    std::vector<int> size{512, 512};

private:
    struct Impl;  // the loaded network; kept out of this header
    std::unique_ptr<Impl> impl_;
};

// A PP-Matting network in Paddle form. This build has no Paddle runtime:
// the model checks that its files are there and then reports that it did
// not initialise.
class PPMatting {
public:
    PPMatting(const std::string& model_file, const std::string& params_file,
              const std::string& config_file, const RuntimeOption& option = RuntimeOption(),
              ModelFormat model_format = ModelFormat::PADDLE);

    bool Initialized() const { return false; }
    bool Predict(const cv::Mat& im, MattingResult* result);
};

}  // namespace matting
}  // namespace fastdeploy::vision
