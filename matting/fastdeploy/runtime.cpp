#include "matting/fastdeploy/runtime.hpp"

namespace fastdeploy {

void RuntimeOption::UseGpu(int gpu_id) {
    device = Device::GPU;
    device_id = gpu_id;
}

void RuntimeOption::UsePaddleBackend() { backend = Backend::PDINFER; }

}  // namespace fastdeploy
