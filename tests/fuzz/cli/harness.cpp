// The command-line parsers of the four programs on arbitrary arguments. The
// first byte picks the program; the rest, split at NUL bytes, are its
// arguments. Parsers that look at or create folders run inside a scratch
// folder, with every "/" of an argument turned into "_" so that no argument
// can name a place outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "braw/Errors.hpp"
#include "braw/ferrowind.hpp"
#include "braw/quellmark_options.hpp"
#include "cli/args.hpp"
#include "matting/infer.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

std::vector<std::string> split_args(const std::uint8_t* data, std::size_t size, const char* program) {
    std::vector<std::string> args = {program};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0') {
            args.push_back(word);
            word.clear();
        } else {
            word += c == '/' ? '_' : c;
        }
    }
    if (!word.empty()) args.push_back(word);
    return args;
}

std::vector<const char*> argv_of(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::filesystem::path home = std::filesystem::current_path();
    const auto here = fuzz_support::scratch() / "cli";
    std::filesystem::remove_all(here);
    std::filesystem::create_directories(here);
    if (::chdir(here.c_str()) != 0) return 0;
    switch (data[0] % 4) {
        case 0: {
            const auto args = split_args(data + 1, size - 1, "tarnwick");
            (void)cli::parse(args);
            break;
        }
        case 1: {
            const auto args = split_args(data + 1, size - 1, "dovrath");
            const auto argv = argv_of(args);
            (void)dovrath::parse(static_cast<int>(args.size()), argv.data());
            break;
        }
        case 2: {
            const auto args = split_args(data + 1, size - 1, "quellmark");
            bool list = false;
            (void)quellmark::read_command_line(args, list);
            quellmark::reset_settings();
            break;
        }
        case 3: {
            const auto args = split_args(data + 1, size - 1, "ferrowind");
            const auto argv = argv_of(args);
            ferrowind::Settings settings;
            (void)ferrowind::ParseCommandLine(static_cast<int>(args.size()), argv.data(), settings);
            break;
        }
    }
    braw::ClearErrors();
    // Back where the caller was: the fuzzer writes its findings there.
    if (::chdir(home.c_str()) != 0) std::abort();
    return 0;
}
