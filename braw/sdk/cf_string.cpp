#include "braw/sdk/cf_string.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <string>

struct CfStringObject {
    std::string utf8;
    CFIndex utf16_length = 0;
    mutable std::atomic<long> refs{1};
};

namespace {
std::atomic<long> g_live{0};

// Counts UTF-16 units; -1 when the bytes are not well-formed UTF-8.
CFIndex utf16_units(const std::string& s) {
    CFIndex units = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { n = 1; cp = c; }
        else if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
        else return -1;
        if (i + n > s.size()) return -1;
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return -1;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_length[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    return units;
}
}  // namespace

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
    if (text == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
    auto* s = new CfStringObject;
    s->utf8 = text;
    s->utf16_length = utf16_units(s->utf8);
    if (s->utf16_length < 0) {
        delete s;
        return nullptr;
    }
    g_live.fetch_add(1);
    return s;
}

CFIndex CFStringGetLength(CFStringRef str) { return str ? str->utf16_length : 0; }

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8 || length < 0) return kCFNotFound;
    // One UTF-16 unit never needs more than three UTF-8 bytes (a surrogate
    // pair, two units, needs four).
    if (length > std::numeric_limits<CFIndex>::max() / 3) return kCFNotFound;
    return length * 3;
}

bool CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (buffer == nullptr || bufferSize <= 0) return false;
    buffer[0] = '\0';
    if (str == nullptr || encoding != kCFStringEncodingUTF8) return false;
    if (static_cast<std::size_t>(bufferSize) < str->utf8.size() + 1) return false;
    std::memcpy(buffer, str->utf8.c_str(), str->utf8.size() + 1);
    return true;
}

CFTypeRef CFRetain(CFTypeRef object) {
    if (object) static_cast<const CfStringObject*>(object)->refs.fetch_add(1);
    return object;
}

void CFRelease(CFTypeRef object) {
    if (!object) return;
    auto* s = static_cast<const CfStringObject*>(object);
    if (s->refs.fetch_sub(1) == 1) {
        g_live.fetch_sub(1);
        delete s;
    }
}

namespace cf_string {
long live_count() { return g_live.load(); }
}  // namespace cf_string
