// Runs a program under a resource limit, the way `prlimit` would, for the
// tests of what the programs do when the system says no: a file-size limit,
// or a limit on the threads (processes) the program's user may run.
//
// A limit on processes binds only a user without privileges (root ignores
// it), so such a run drops to a user id of its own, one no other process
// uses: the limit counts every process of the user, and runs of other tests
// under a shared user such as nobody would take each other's room. The
// folder the program works in, and its inputs, must be open to that user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace test_support {

struct LimitedRun {
    std::vector<std::string> args;  // the program first
    std::filesystem::path cwd;
    std::filesystem::path stdin_file = "/dev/null";
    int resource = RLIMIT_FSIZE;
    std::uint64_t limit = RLIM_INFINITY;
    // Run as a user of its own, without privileges (needed for RLIMIT_NPROC).
    bool unprivileged = false;
    std::chrono::seconds timeout{120};
    std::vector<std::string> env;  // entries ("NAME=value") added to the environment
};

// The outcome's status for a run that could not drop its privileges
// (skip), and for one that did not end in time (killed: a hang).
inline constexpr int kCannotDropPrivileges = 125;
inline constexpr int kHung = -2;

// A user id no process of this machine uses, one per test process.
inline uid_t lone_user_id() { return static_cast<uid_t>(200000 + (::getpid() % 100000)); }

inline Outcome run_under_limit(const LimitedRun& run) {
    std::vector<std::string> words = run.args;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // A leak check at exit starts a thread of its own: not under a limit on
    // threads, where it could not start.
    std::vector<std::string> env_words;
    bool asan_seen = false;
    for (char** e = environ; *e; ++e) {
        std::string w(*e);
        if (run.unprivileged && w.starts_with("ASAN_OPTIONS=")) {
            w += ":detect_leaks=0";
            asan_seen = true;
        }
        env_words.push_back(std::move(w));
    }
    if (run.unprivileged && !asan_seen) env_words.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    env_words.insert(env_words.end(), run.env.begin(), run.env.end());
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    const auto out = run.cwd / ".stdout.txt", err = run.cwd / ".stderr.txt";
    const uid_t user = lone_user_id();
    Outcome r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int in_fd = ::open(run.stdin_file.c_str(), O_RDONLY);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
            ::dup2(err_fd, 2) < 0 || ::chdir(run.cwd.c_str()) != 0)
            ::_exit(126);
        // The signal as the shell leaves it: its default action.
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{run.limit, run.limit};
        if (::setrlimit(run.resource, &limit) != 0) ::_exit(126);
        if (run.unprivileged) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(kCannotDropPrivileges);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid > 0) {
        int ws = 0;
        const auto deadline = std::chrono::steady_clock::now() + run.timeout;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &ws, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &ws, 0);
            r.status = kHung;
        } else {
            r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
    }
    r.out = slurp(out);
    r.err = slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

// Runs `program` with `args` in the folder `cwd`, its address space limited
// to `address_space` bytes, so that its allocations fail once it needs more;
// `env` entries ("NAME=value") are added to the environment. It sets no
// deadline of its own: the test's time-out governs.
inline Outcome run_limited(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd, std::uint64_t address_space,
                           const std::vector<std::string>& env = {}) {
    LimitedRun run;
    run.args = {program};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.cwd = cwd;
    run.resource = RLIMIT_AS;
    run.limit = address_space;
    run.timeout = std::chrono::hours(24);
    run.env = env;
    return run_under_limit(run);
}

// Opens a folder (and what it holds) to every user, for a run without
// privileges.
inline void open_to_all(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::permissions(dir, fs::perms::all);
    for (const auto& e : fs::recursive_directory_iterator(dir))
        fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
}

// The names in a folder that are temporaries of an output (hidden files).
inline std::vector<std::string> temporaries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& name : listing(dir))
        if (name.starts_with(".")) names.push_back(name);
    return names;
}

}  // namespace test_support
