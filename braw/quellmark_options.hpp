#pragma once
// quellmark's command line: the program-wide settings, the usage text with the
// SDK's name tables, and the list of clips to transcode.
#include <ImfCompression.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quellmark {

// Settings, written once by the main thread before any other thread starts
// and only read afterwards.
extern Imf::Compression s_compression;
extern std::int64_t s_startFrameIndex;
extern std::int64_t s_endFrameIndex;
extern bool s_endFrameGiven;        // -e was given: the range ends where the user asked
extern std::string s_filterString;  // accepted for compatibility; not used
extern std::int32_t s_gamut;        // index into Gamut_strings
extern std::int32_t s_post3dlut;    // index into Post3DLUTMode_strings
extern std::string s_exrFilePrefix;
extern std::uint32_t s_frameScale;  // RAW SDK resolution scale code
extern bool s_decodeWithMetadata;
extern bool s_quiet;
extern std::string s_brawFolder;    // ends in "/"
extern std::vector<std::string> s_brawFiles;
extern std::string s_exrFolder;     // ends in "/", or exactly "pipe" / "pipetest"

extern const char* const Gamma_strings[16];
extern const char* const Gamut_strings[14];
extern const char* const Post3DLUTMode_strings[3];

// Back to the defaults (for a second run in the same process).
void reset_settings();

void print_usage(std::FILE* out);

enum class CommandLine { Accepted, Refused };

// Reads the arguments after the program name into the settings and the clip
// list. Every reason for refusing is queued with braw::SetError; nothing is
// printed. `compression_list_asked` tells whether "-c ?" was seen before the
// command line was refused or accepted.
CommandLine read_command_line(const std::vector<std::string>& args, bool& compression_list_asked);

// Fills s_brawFolder and s_brawFiles from a clip file or a folder of clips;
// false (with the reason queued) when there is nothing to transcode.
bool list_clips(const std::string& argument);

}  // namespace quellmark
