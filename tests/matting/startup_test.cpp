// Start-up pieces of the matting tool that need no process of their own:
// the option parser and the folder checks.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>

#include "helpers.hpp"
#include "matting/infer.hpp"

using namespace dovrath_test;

namespace {

dovrath::ParseOutcome parseArgs(std::vector<std::string> args, std::string* printed = nullptr) {
    args.insert(args.begin(), "dovrath");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    testing::internal::CaptureStdout();
    auto outcome = dovrath::parse(static_cast<int>(argv.size()), argv.data());
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return outcome;
}

TEST(Parse, DefaultsWhenOnlyTheFoldersAreGiven) {
    std::string out;
    const auto o = parseArgs({"--video", "shots", "--outputdir", "mattes"}, &out);
    ASSERT_TRUE(o.settings.has_value());
    const auto& s = *o.settings;
    EXPECT_EQ(s.video, "shots");
    EXPECT_EQ(s.outputdir, "mattes");
    EXPECT_EQ(s.pattern, "camo_%05d.png");
    EXPECT_EQ(s.startFrame, 0);
    EXPECT_EQ(s.endFrame, 100000);
    EXPECT_EQ(s.gpu, 1);
    EXPECT_EQ(s.verbose, 0);
    EXPECT_EQ(s.network, "MODNET");
    EXPECT_EQ(out, "");
}

TEST(Parse, EveryOptionShortAndLong) {
    const auto a = parseArgs({"-v", "in", "-p", "x_%d.exr", "-n", "PPMATTING", "-s", "-3", "-e", "12", "-o", "out",
                              "-q", "2", "-g", "0"});
    const auto b = parseArgs({"--video", "in", "--pattern", "x_%d.exr", "--network", "PPMATTING", "--startFrame",
                              "-3", "--endFrame", "12", "--outputdir", "out", "--verbose", "2", "--gpu", "0"});
    for (const auto* o : {&a, &b}) {
        ASSERT_TRUE(o->settings.has_value());
        const auto& s = *o->settings;
        EXPECT_EQ(s.video, "in");
        EXPECT_EQ(s.pattern, "x_%d.exr");
        EXPECT_EQ(s.network, "PPMATTING");
        EXPECT_EQ(s.startFrame, -3);
        EXPECT_EQ(s.endFrame, 12);
        EXPECT_EQ(s.outputdir, "out");
        EXPECT_EQ(s.verbose, 2);
        EXPECT_EQ(s.gpu, 0);
    }
    // The network name is taken as written; it is checked later.
    EXPECT_EQ(parseArgs({"-v", "a", "-o", "b", "-n", "modnet"}).settings->network, "modnet");
}

TEST(Parse, HelpWithoutBothFolders) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-v", "in"}, {"-o", "out"}, {"-n", "MODNET", "-s", "3"}}) {
        std::string out;
        const auto o = parseArgs(args, &out);
        EXPECT_FALSE(o.settings.has_value());
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(out.rfind(" - example command line options\n", 0), 0u) << out;
        EXPECT_NE(out.find("Usage:"), std::string::npos);
        EXPECT_EQ(out.substr(out.size() - 2), "\n\n");  // the help and one more newline
    }
}

TEST(Parse, ErrorsAreReportedWithTheParserReason) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"-v", "in", "-o", "out", "-s", "seven"}, {"-s", "2147483648"},
        {"-e", "1.5"}, {"-g"}, {"--unknown"}, {"-q", ""},
    };
    for (const auto& args : cases) {
        std::string out;
        const auto o = parseArgs(args, &out);
        EXPECT_FALSE(o.settings.has_value()) << args[0];
        EXPECT_EQ(o.status, 1) << args[0];
        EXPECT_EQ(out.rfind("error parsing options: ", 0), 0u) << out;
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
    }
}

// Every integer option at the far ends of what can be typed: a whole
// number within 32 bits (decimal, or hexadecimal after "0x") is taken,
// anything else refused with a line that names the option. The start and
// end are given a range wide enough for any value of the other.
struct IntegerValue {
    const char* text;
    std::optional<std::int32_t> taken;  // none: refused
};

const IntegerValue kIntegerValues[] = {
    {"0", 0}, {"-0", 0}, {"1e-310", std::nullopt}, {"1e18", std::nullopt}, {"1e30", std::nullopt},
    {"3.4e38", std::nullopt}, {"-3.4e38", std::nullopt}, {"1e300", std::nullopt}, {"nan", std::nullopt},
    {"inf", std::nullopt}, {"-inf", std::nullopt}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
    {"-2147483648", INT32_MIN}, {"-2147483649", std::nullopt}, {"4294967299", std::nullopt},
    {"9007199254740992", std::nullopt}, {"9223372036854775808", std::nullopt}, {"-1", -1},
    {"12x", std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt}, {"+5", std::nullopt}, {"0x10", 16},
    {"-0x10", -16}, {"0x80000000", std::nullopt}, {"1.0", std::nullopt},
};

TEST(Parse, IntegerOptionsAtTheirExtremes) {
    for (const char* option : {"startFrame", "endFrame", "gpu", "verbose"}) {
        for (const IntegerValue& v : kIntegerValues) {
            std::vector<std::string> args{"-v", "in", "-o", "out", "--startFrame", "-2147483648", "--endFrame",
                                          "2147483647"};
            args.push_back(std::string("--") + option);
            args.push_back(v.text);
            std::string out;
            const auto o = parseArgs(args, &out);
            const std::string row = std::string("--") + option + " '" + v.text + "'";
            if (!v.taken) {
                EXPECT_FALSE(o.settings.has_value()) << row;
                EXPECT_EQ(o.status, 1) << row;
                EXPECT_EQ(out, "error parsing options: --" + std::string(option) + " '" + v.text +
                                   "' is not a whole number from -2147483648 to 2147483647\n")
                    << row;
                continue;
            }
            ASSERT_TRUE(o.settings.has_value()) << row << ": " << out;
            const auto& st = *o.settings;
            const std::int32_t got = option == std::string("startFrame") ? st.startFrame
                                     : option == std::string("endFrame") ? st.endFrame
                                     : option == std::string("gpu")      ? st.gpu
                                                                         : st.verbose;
            EXPECT_EQ(got, *v.taken) << row;
            EXPECT_EQ(out, "") << row;
        }
    }
}

// A value that is refused is named with its option even without the
// folders, before the help would be printed.
TEST(Parse, BadIntegerIsAnErrorBeforeTheHelp) {
    std::string out;
    const auto o = parseArgs({"-q", "1e30"}, &out);
    EXPECT_FALSE(o.settings.has_value());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(out, "error parsing options: --verbose '1e30' is not a whole number from -2147483648 to 2147483647\n");
}

TEST(Folders, DirExistsOnlyForFolders) {
    TempDir t;
    writeFile(t.path() / "file", "x");
    fs::create_directory(t.path() / "dir");
    fs::create_directory_symlink(t.path() / "dir", t.path() / "link");
    EXPECT_TRUE(dovrath::dirExists(t.str()));
    EXPECT_TRUE(dovrath::dirExists((t.path() / "dir").string()));
    EXPECT_TRUE(dovrath::dirExists((t.path() / "link").string()));
    EXPECT_FALSE(dovrath::dirExists((t.path() / "file").string()));
    EXPECT_FALSE(dovrath::dirExists((t.path() / "missing").string()));
    EXPECT_FALSE(dovrath::dirExists(""));
}

TEST(Folders, CreateDirMakesOneLevel) {
    TempDir t;
    EXPECT_EQ(dovrath::createDir((t.path() / "new").string()), 0);
    EXPECT_TRUE(dovrath::dirExists((t.path() / "new").string()));
    EXPECT_NE(dovrath::createDir((t.path() / "new").string()), 0);  // already there
    EXPECT_NE(dovrath::createDir((t.path() / "a" / "b").string()), 0);
    EXPECT_FALSE(fs::exists(t.path() / "a"));
}

}  // namespace
