// quellmark's clip reader on arbitrary bytes, through the whole program:
// the bytes are the clip, the frames go to a scratch folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "braw/Errors.hpp"
#include "braw/quellmark_decode.hpp"
#include "braw/quellmark_options.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto clip = fuzz_support::write_input("clip.braw", data, size);
    const auto out = fuzz_support::scratch() / "frames";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    std::vector<std::string> args = {"quellmark", "-q", clip.string(), out.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    (void)quellmark::run(static_cast<int>(args.size()), argv.data());
    quellmark::reset_settings();
    braw::ClearErrors();
    return 0;
}
