// Runs the README's examples as written, so that the README cannot drift
// from the programs. An example is a ```sh block right after a line
// "<!-- example: NAME -->"; it runs under bash (-e, -u, pipefail) in a
// scratch folder laid out like the repository's root after scripts/demo:
// build-release/ is this build, tools/ the source's tools, and sample/ the
// capture scripts/demo makes (made only for examples that use it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/param_name.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

struct Example {
    std::string name;
    std::string script;
    int line = 0;  // of the marker, for messages
};

const fs::path kReadme = fs::path(TWK_SOURCE_DIR) / "README.md";

// Reads every marked block; a marker without a block right after it is kept
// with an empty script so that the test names the broken marker.
std::vector<Example> read_examples(const fs::path& readme) {
    std::ifstream in(readme);
    std::vector<Example> out;
    const std::regex marker(R"(^<!-- example: ([A-Za-z0-9_-]+) -->\s*$)");
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (!std::regex_match(line, m, marker)) continue;
        Example e{m[1], "", number};
        if (std::getline(in, line) && (++number, line == "```sh")) {
            bool closed = false;
            while (std::getline(in, line)) {
                ++number;
                if (line == "```") {
                    closed = true;
                    break;
                }
                e.script += line + "\n";
            }
            if (!closed) e.script.clear();
        }
        out.push_back(e);
    }
    return out;
}

class ScratchRoot {
public:
    ScratchRoot() {
        std::string tmpl = (fs::temp_directory_path() / "readme-example-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        fs::create_directory_symlink(TWK_BINARY_DIR, path_ / "build-release");
        fs::create_directory_symlink(fs::path(TWK_SOURCE_DIR) / "tools", path_ / "tools");
    }
    ~ScratchRoot() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

test_support::Outcome run_script(const fs::path& cwd, const std::string& script) {
    return test_support::run("/bin/bash", {"-euo", "pipefail", "-c", script}, cwd);
}

// The capture scripts/demo makes and fuses, made the same way.
void make_sample(const fs::path& root, bool with_cloud) {
    auto r = run_script(root,
                        "build-release/tools/twk_synth --out sample --frames 150 --timecode 10:00:00:00 "
                        "--colour --obj >/dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    if (!with_cloud) return;
    r = run_script(root,
                   "build-release/tarnwick build --tracking sample/tracking.jsonl --depth sample/depth.mp4 "
                   "--video sample/colour.mp4 --color-by rgb -o sample/room.ply -q");
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST(ReadmeExamples, EveryProgramHasAnExample) {
    const auto examples = read_examples(kReadme);
    ASSERT_FALSE(examples.empty()) << kReadme;
    std::set<std::string> names;
    std::string all;
    for (const auto& e : examples) {
        EXPECT_FALSE(e.script.empty()) << "README.md:" << e.line << ": the marker of " << e.name
                                       << " needs a ```sh block right after it, closed by ```";
        EXPECT_TRUE(names.insert(e.name).second) << "README.md:" << e.line << ": two examples named " << e.name;
        all += e.script;
    }
    for (const char* program : {"build-release/tarnwick info", "build-release/tarnwick align",
                                "build-release/tarnwick preview", "build-release/tarnwick validate-depth",
                                "dovrath --video", "build-release/quellmark", "build-release/ferrowind",
                                " pipe ", "tools/matting_models.py",
                                "build-release/tools/braw_synth"})
        EXPECT_NE(all.find(program), std::string::npos) << "no README example runs " << program;
}

class ReadmeExample : public ::testing::TestWithParam<Example> {};

TEST_P(ReadmeExample, RunsAsWritten) {
    const Example& e = GetParam();
    ASSERT_FALSE(e.script.empty()) << "README.md:" << e.line << ": no ```sh block after the marker";
    ScratchRoot root;
    if (e.script.find("sample/") != std::string::npos)
        make_sample(root.path(), e.script.find("sample/room.ply") != std::string::npos);
    if (HasFatalFailure()) return;
    const auto r = run_script(root.path(), e.script);
    EXPECT_EQ(r.status, 0) << "README.md:" << e.line << ": example " << e.name << "\n"
                           << e.script << "--- standard output:\n"
                           << r.out << "--- standard error:\n"
                           << r.err;
    // Every line of output a reader is shown must come from a real run,
    // not from a shell that could not find a program or a file.
    EXPECT_EQ(r.err.find("command not found"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(read_examples(kReadme)),
                         [](const auto& info) { return test_support::param_name(info.param.name); });

}  // namespace
