// The reference the matting tool is timed against: the bare loop a user
// could write with OpenCV alone, doing the same work per frame (read the
// PNG, same dnn preprocessing and forward pass, resize the alpha back to the
// frame, scale to 8 bits, write the PNG), with no checks and no messages.
//
// Built and run by bench/dovrath_speed.sh (not by CMake, which builds the
// benchmarks without OpenCV):
//   dovrath_baseline generate <folder> <count> <width> <height>
//   dovrath_baseline run <model.onnx> <frame folder> <count> <output folder>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

std::string numbered(const std::string& folder, const char* pattern, int n) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, n);
    return folder + "/" + name;
}

int generate(const std::string& folder, int count, int width, int height) {
    // A diagonal gradient that moves from frame to frame, so every PNG is
    // different and compresses like a smooth photograph would.
    for (int n = 0; n < count; ++n) {
        cv::Mat frame(height, width, CV_8UC3);
        for (int y = 0; y < height; ++y) {
            auto* row = frame.ptr<cv::Vec3b>(y);
            for (int x = 0; x < width; ++x) {
                row[x] = cv::Vec3b(static_cast<uchar>((x + n * 7) & 255), static_cast<uchar>((y + n * 3) & 255),
                                   static_cast<uchar>(((x + y) / 4 + n) & 255));
            }
        }
        if (!cv::imwrite(numbered(folder, "camo_%05d.png", n), frame)) return 1;
    }
    return 0;
}

int run(const std::string& model, const std::string& frames, int count, const std::string& out) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    for (int n = 0; n < count; ++n) {
        const cv::Mat frame = cv::imread(numbered(frames, "camo_%05d.png", n), cv::IMREAD_COLOR);
        const cv::Mat blob = cv::dnn::blobFromImage(frame, 1.0 / 127.5, cv::Size(512, 512),
                                                    cv::Scalar(127.5, 127.5, 127.5), true, false, CV_32F);
        net.setInput(blob);
        const cv::Mat result = net.forward();
        const cv::Mat alpha(result.size[2], result.size[3], CV_32F, const_cast<float*>(result.ptr<float>()));
        cv::Mat resized, matte;
        cv::resize(alpha, resized, frame.size(), 0, 0, cv::INTER_LINEAR);
        resized.convertTo(matte, CV_8U, 255.0);
        cv::imwrite(numbered(out, "frame_%05d.png", n), matte);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 6) {
        return generate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (mode == "run" && argc == 6) return run(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    std::fprintf(stderr,
                 "usage: %s generate <folder> <count> <width> <height>\n"
                 "       %s run <model.onnx> <frame folder> <count> <output folder>\n",
                 argv[0], argv[0]);
    return 2;
}
