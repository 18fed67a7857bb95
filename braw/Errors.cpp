#include "braw/Errors.hpp"

#include <algorithm>
#include <cstdarg>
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

void SetErrorf(const char* format, ...) noexcept {
    char line[256];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    SetError(std::string_view(line, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
}

std::string InvalidOptionValue(std::string_view what, std::string_view value, char letter, std::string_view reason) {
    std::string out = "Invalid ";
    out.append(what).append(" '").append(value).append("' specified with -");
    out.push_back(letter);
    out.append(" option");
    if (!reason.empty()) out.append(": ").append(reason);
    return out;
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
