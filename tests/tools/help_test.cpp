// The test-data tools behave as tools: --help prints the usage on standard
// output with status 0 and writes nothing; a missing output name or an
// option in its place is a usage error (status 2) that writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/param_name.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

struct Tool {
    std::string name;
    std::vector<std::string> command;  // program and leading words
};

std::vector<Tool> tools() {
    return {
        {"braw_synth", {std::string(TWK_TOOLS_DIR) + "/braw_synth"}},
        {"twk_synth", {std::string(TWK_TOOLS_DIR) + "/twk_synth"}},
        {"matting_models", {"/usr/bin/python3", std::string(TWK_SOURCE_DIR) + "/tools/matting_models.py"}},
    };
}

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "tool-help-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
        return names;
    }

private:
    fs::path path_;
};

test_support::Outcome run(const Tool& t, std::vector<std::string> args, const fs::path& cwd) {
    std::vector<std::string> rest(t.command.begin() + 1, t.command.end());
    rest.insert(rest.end(), args.begin(), args.end());
    return test_support::run(t.command[0], rest, cwd);
}

class ToolHelp : public ::testing::TestWithParam<Tool> {};

TEST_P(ToolHelp, PrintsUsageWithStatus0AndWritesNothing) {
    for (const char* word : {"--help", "-h"}) {
        ScratchDir dir;
        const auto r = run(GetParam(), {word}, dir.path());
        EXPECT_EQ(r.status, 0) << word << "\n" << r.err;
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << word << "\n" << r.out;
        EXPECT_EQ(r.err, "") << word;
        EXPECT_TRUE(dir.entries().empty()) << word << " wrote " << dir.entries().front();
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolHelp, ::testing::ValuesIn(tools()),
                         [](const auto& info) { return info.param.name; });

// braw_synth takes its output name first; anything that looks like an
// option there would otherwise become the clip's file name.
TEST(BrawSynthUsage, RefusesAMissingOrOptionLikeOutputName) {
    const Tool t = tools()[0];
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--frames", "3"}, {"-"}, {"--width"}, {""}}) {
        ScratchDir dir;
        const auto r = run(t, args, dir.path());
        EXPECT_EQ(r.status, 2) << test_support::param_name(args);
        EXPECT_NE(r.err.find("usage: braw_synth OUT"), std::string::npos) << r.err;
        EXPECT_TRUE(dir.entries().empty()) << test_support::param_name(args);
    }
}

TEST(BrawSynthUsage, BadOptionsAreUsageErrorsNamingTheOption) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{{{"c.braw", "--bogus", "1"}, "braw_synth: unknown option --bogus\n"},
                                           {{"c.braw", "--frames"}, "braw_synth: --frames needs a value\n"},
                                           {{"c.braw", "--frame-faults", "7"},
                                            "braw_synth: bad value for --frame-faults: 7 (INDEX:BITS)\n"}}) {
        ScratchDir dir;
        const auto r = run(tools()[0], c.args, dir.path());
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
        EXPECT_TRUE(dir.entries().empty()) << c.message;
    }
}

TEST(MattingModelsUsage, AnUnknownOptionIsAUsageErrorAndMakesNoFolder) {
    ScratchDir dir;
    const auto r = run(tools()[2], {"--bogus"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("matting_models.py: unknown option --bogus\n")) << r.err;
    EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
