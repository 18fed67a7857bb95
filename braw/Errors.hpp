#pragma once
// The queued error list shared by every thread of a transcoder, and the path
// normalisation applied to command-line paths.
//
// Worker threads never print or end the process on trouble: they queue a
// message with SetError, and the main thread notices `s_error`, stops taking
// new frames and prints the whole list once at the end.

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace braw {

// Raised whenever a message is queued, lowered by ClearErrors. Read without
// the list's lock: it is only a hint to stop early and the exit status.
extern std::atomic<bool> s_error;

// Appends a copy of `message`; callable from any thread. Never fails: a
// message that cannot be kept for want of memory still raises `s_error`,
// and PrintErrors says that one was lost.
void SetError(std::string_view message) noexcept;

// SetError with a printf-style message, made in a fixed buffer without
// allocating (for a failure of memory itself); cut at 255 bytes.
void SetErrorf(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The transcoders' message for an option's value they refuse:
// "Invalid <what> '<value>' specified with -<letter> option", then ": " and
// the reason when there is one.
std::string InvalidOptionValue(std::string_view what, std::string_view value, char letter, std::string_view reason);

// Empties the list and lowers `s_error`.
void ClearErrors();

// Prints every queued message in order as "Error: <message>\n", then one
// more newline when the list was not empty. Does not empty the list.
// `quellmark` passes stderr, `ferrowind` stdout.
void PrintErrors(std::FILE* out);

// A copy of the queued messages, in order (for callers that inspect them).
std::vector<std::string> QueuedErrors();

// True while any message is queued.
inline bool HasError() { return s_error.load(std::memory_order_acquire); }

// Backslashes become slashes; then one leading "./" is removed (so ".//x"
// becomes "/x" and "././x" becomes "./x").
std::string normalisePath(std::string_view path);

} // namespace braw
