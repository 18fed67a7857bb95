#include "matting/fastdeploy/vision.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <sys/stat.h>

#include <opencv2/dnn.hpp>

namespace fastdeploy::vision::matting {

struct MODNet::Impl {
    cv::dnn::Net net;
    // The network's input, rebuilt in the same buffer frame after frame.
    cv::Mat blob;
};

namespace {

// The GPU is used only when this OpenCV was built with a CUDA target;
// otherwise the request falls back to the CPU, as a GPU-less machine would.
void choose_target(cv::dnn::Net& net, const RuntimeOption& option) {
    if (option.device == Device::GPU) {
        const auto targets = cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA);
        if (std::find(targets.begin(), targets.end(), cv::dnn::DNN_TARGET_CUDA) != targets.end()) {
            net.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
            net.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
            return;
        }
    }
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

bool is_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

MODNet::MODNet(const std::string& model_file, const std::string& /*params_file*/,
               const RuntimeOption& option, ModelFormat model_format) {
    // An ONNX graph carries its weights: the parameters file is not read.
    if (model_format != ModelFormat::ONNX) {
        std::fprintf(stderr, "%s: only ONNX models can be run as MODNet\n", model_file.c_str());
        return;
    }
    if (!is_file(model_file)) {
        std::fprintf(stderr, "%s: model file not found\n", model_file.c_str());
        return;
    }
    // An empty or malformed model makes the importer throw: the model stays
    // uninitialised, and the caller reports that.
    try {
        auto impl = std::make_unique<Impl>();
        impl->net = cv::dnn::readNetFromONNX(model_file);
        if (impl->net.empty()) {
            std::fprintf(stderr, "%s: the file holds no network\n", model_file.c_str());
            return;
        }
        choose_target(impl->net, option);
        impl_ = std::move(impl);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw;  // not the file's fault
        std::fprintf(stderr, "%s: cannot load the network: %s\n", model_file.c_str(), e.err.c_str());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: cannot load the network: %s\n", model_file.c_str(), e.what());
    }
}

MODNet::~MODNet() = default;

bool MODNet::Initialized() const { return impl_ != nullptr; }

bool MODNet::Predict(const cv::Mat& im, MattingResult* result) {
    if (result == nullptr) return false;
    result->Clear();
    if (!impl_ || im.empty() || im.type() != CV_8UC3) return false;
    if (size.size() != 2 || size[0] <= 0 || size[1] <= 0) return false;
    try {
        // RGB order, resized to the network's input, (x - 127.5) / 127.5.
        cv::dnn::blobFromImage(im, impl_->blob, 1.0 / 127.5, cv::Size(size[0], size[1]),
                               cv::Scalar(127.5, 127.5, 127.5),
                               /*swapRB=*/true, /*crop=*/false, CV_32F);
        impl_->net.setInput(impl_->blob);
        const cv::Mat out = impl_->net.forward();
        // Only a single-channel [1,1,H,W] float tensor is a matte.
        if (out.dims != 4 || out.size[0] != 1 || out.size[1] != 1 || out.size[2] <= 0 ||
            out.size[3] <= 0 || out.type() != CV_32F || !out.isContinuous()) {
            return false;
        }
        const std::size_t h = static_cast<std::size_t>(out.size[2]);
        const std::size_t w = static_cast<std::size_t>(out.size[3]);
        const float* p = out.ptr<float>();
        // A result kept from the last frame keeps its capacity: no new buffer.
        result->alpha.assign(p, p + h * w);
        result->shape = {static_cast<std::int64_t>(h), static_cast<std::int64_t>(w)};
        return true;
    } catch (const cv::Exception& e) {
        result->Clear();
        if (e.code == cv::Error::StsNoMem) throw;  // memory, not the frame or the network
        return false;
    } catch (const std::bad_alloc&) {
        result->Clear();
        throw;
    } catch (const std::exception&) {
        result->Clear();
        return false;
    }
}

PPMatting::PPMatting(const std::string& model_file, const std::string& params_file,
                     const std::string& config_file, const RuntimeOption& /*option*/,
                     ModelFormat /*model_format*/) {
    for (const std::string* path : {&model_file, &params_file, &config_file}) {
        if (!is_file(*path)) {
            std::fprintf(stderr, "%s: model file not found\n", path->c_str());
            return;
        }
    }
    std::fprintf(stderr, "Paddle models are not supported by this build\n");
}

bool PPMatting::Predict(const cv::Mat& /*im*/, MattingResult* result) {
    if (result != nullptr) result->Clear();
    return false;
}

}  // namespace fastdeploy::vision::matting
