#pragma once
// The few CoreFoundation string calls the RAW transcoder uses. On macOS these
// come from the system; here a small reference-counted UTF-8 string stands in,
// with the same calling conventions (create/release ownership, UTF-16 lengths).
#include <cstdint>

struct CfStringObject;
using CFStringRef = const CfStringObject*;
using CFTypeRef = const void*;
using CFAllocatorRef = const void*;
using CFIndex = long;
using CFStringEncoding = std::uint32_t;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFIndex kCFNotFound = -1;

// Returns a string owned by the caller (release with CFRelease), or null when
// the text is not valid UTF-8 or the encoding is not UTF-8.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* text, CFStringEncoding encoding);
// Length in UTF-16 code units, as CoreFoundation counts it.
CFIndex CFStringGetLength(CFStringRef str);
// Largest number of bytes `length` UTF-16 units can take in `encoding`, or
// kCFNotFound when that would overflow.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the string with a terminating NUL into `buffer`; false when it does
// not fit (the buffer is then left holding an empty text).
bool CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

namespace cf_string {
// Live string objects, for tests that check every string is released.
long live_count();
}
