#pragma once
// Shared by quellmark's tests: a scratch folder per test, running programs
// from the shell, and generating clips with braw_synth.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qm_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

struct Result {
    int status = -1;
    std::string out, err;
};

class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = fs::path(::testing::TempDir()) / ("quellmark_" + name + "_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    // Runs a shell command line in `cwd` (the scratch folder by default).
    Result shell(const std::string& command, const fs::path& cwd = {}) {
        const fs::path where = cwd.empty() ? dir_ : cwd;
        const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
        const std::string line = "cd " + quote(where.string()) + " && " + command + " >" + quote(out.string()) +
                                 " 2>" + quote(err.string());
        Result r;
        const int raw = std::system(line.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    // quellmark with the given arguments (each quoted), optional environment
    // assignments first ("A=1 B=2").
    Result quellmark(const std::vector<std::string>& args, const std::string& env = "", const fs::path& cwd = {}) {
        std::string line = env.empty() ? "" : "env " + env + " ";
        line += quote(QUELLMARK_BIN);
        for (const auto& a : args) line += " " + quote(a);
        return shell(line, cwd);
    }

    // A clip made by braw_synth; `options` are its options, e.g.
    // {"--frames", "4", "--frame-faults", "1:0x1"}.
    fs::path synth(const fs::path& path, const std::vector<std::string>& options = {}) {
        std::string line = quote(std::string(TWK_TOOLS_DIR) + "/braw_synth") + " " + quote(path.string());
        for (const auto& o : options) line += " " + quote(o);
        const Result r = shell(line);
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    std::vector<std::string> files_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

}  // namespace qm_test
