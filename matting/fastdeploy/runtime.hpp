#pragma once
// Runtime choices for the matting networks. The inference toolkit the tool
// was written against is not available on this platform; this layer offers
// the part of its interface the tool uses, served by OpenCV's dnn module.

namespace fastdeploy {

// The on-disk form of a network.
enum class ModelFormat {
    PADDLE,  // a Paddle inference model: model, parameters and configuration files
    ONNX,    // a single ONNX graph
};

enum class Device { CPU, GPU };
enum class Backend { UNKNOWN, ORT, PDINFER };

// How a model should run. Without any call the runtime picks its own
// default: the CPU and the backend that suits the model's format.
struct RuntimeOption {
    Device device = Device::CPU;
    int device_id = -1;
    Backend backend = Backend::UNKNOWN;

    // Ask for the GPU of that number. Where no GPU target is available the
    // model runs on the CPU instead.
    void UseGpu(int gpu_id = 0);
    // Ask for the Paddle inference backend.
    void UsePaddleBackend();
};

}  // namespace fastdeploy
