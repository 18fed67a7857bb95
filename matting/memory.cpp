#include "matting/memory.hpp"

#include <cstdio>
#include <cstdlib>

#include <opencv2/core.hpp>

namespace dovrath {

OutOfMemory::OutOfMemory(const char* action, const char* subject) noexcept {
    std::snprintf(step_, sizeof step_, "%s%s%s", action != nullptr ? action : "",
                  subject != nullptr && action != nullptr ? " " : "", subject != nullptr ? subject : "");
}

bool isOutOfMemory(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const cv::Exception& x) {
        return x.code == cv::Error::StsNoMem;
    } catch (...) {
        return false;
    }
}

bool memoryToSpare() noexcept {
    if (inject::fires(inject::no_memory_to_spare)) return false;
    void* p = std::malloc(kSpareMemoryProbe);
    if (p == nullptr) return false;
    // Keeps the compiler from pairing the two calls away.
    asm volatile("" : : "r"(p) : "memory");
    std::free(p);
    return true;
}

}  // namespace dovrath
