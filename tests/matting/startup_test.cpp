// Start-up pieces of the matting tool that need no process of their own:
// the option parser and the folder checks.
#include <gtest/gtest.h>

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
