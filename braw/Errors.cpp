#include "braw/Errors.hpp"

#include <mutex>
#include <new>

namespace braw {

std::atomic<bool> s_error{false};

namespace {
std::mutex s_errorsMutex;
std::vector<std::string> s_errors;
// Messages that could not be kept for want of memory.
std::size_t s_lost = 0;
} // namespace

void SetError(std::string_view message) noexcept {
    std::lock_guard lock(s_errorsMutex);
    try {
        s_errors.emplace_back(message);
    } catch (const std::bad_alloc&) {
        ++s_lost;
    }
    s_error.store(true, std::memory_order_release);
}

void ClearErrors() {
    std::lock_guard lock(s_errorsMutex);
    s_errors.clear();
    s_lost = 0;
    s_error.store(false, std::memory_order_release);
}

void PrintErrors(std::FILE* out) {
    std::lock_guard lock(s_errorsMutex);
    for (const auto& message : s_errors)
        std::fprintf(out, "Error: %s\n", message.c_str());
    if (s_lost > 0)
        std::fprintf(out, "Error: out of memory: %zu more message%s could not be kept\n", s_lost, s_lost == 1 ? "" : "s");
    if (!s_errors.empty() || s_lost > 0)
        std::fputc('\n', out);
    std::fflush(out);
}

std::vector<std::string> QueuedErrors() {
    std::lock_guard lock(s_errorsMutex);
    return s_errors;
}

std::string normalisePath(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    if (out.starts_with("./"))
        out.erase(0, 2);
    return out;
}

} // namespace braw
