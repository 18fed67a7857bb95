#pragma once
// Shared by ferrowind's tests: temporary folders, generated raw frames,
// running the program, a small TCP sender on 127.0.0.1 and EXR read-back.

#include <ImfRgbaFile.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fwtest {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ferrowind-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The value of plane p (0 green, 1 blue, 2 red) at pixel i of frame f:
// distinct per frame, plane and pixel, and exact in half precision.
inline float sample(int f, int p, int i) { return static_cast<float>(f * 64 + p * 16 + i % 16) * 0.25f; }

// One frame as bytes: three planes of w × h floats, green, blue, red.
inline std::string raw_frame(int w, int h, int f) {
    const int n = w * h;
    std::vector<float> v(static_cast<std::size_t>(3 * n));
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < n; ++i)
            v[static_cast<std::size_t>(p * n + i)] = sample(f, p, i);
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

inline std::string raw_stream(int w, int h, int frames) {
    std::string s;
    for (int f = 0; f < frames; ++f)
        s += raw_frame(w, h, f);
    return s;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A running program whose output goes to files.
class Process {
public:
    Process(const std::vector<std::string>& args, const fs::path& dir, const std::string& stdin_file = "") {
        out_ = dir / ".stdout";
        err_ = dir / ".stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(),
                                         O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // Waits for the program, killing it after `limit` so that a hang fails
    // the test instead of stalling the suite.
    Result wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        Result r;
        int st = 0;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            const pid_t w = ::waitpid(pid_, &st, WNOHANG);
            if (w == pid_) {
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (w < 0)
                break;
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                r.status = -2; // hung
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        r.out = read_file(out_);
        r.err = read_file(err_);
        return r;
    }

private:
    pid_t pid_ = -1;
    fs::path out_, err_;
};

// Runs ferrowind with `args` (after the program name) in `dir`'s scope.
// `limit` only guards against a hang: runs that write a hundred thousand
// files take most of a minute under the sanitizers on a busy machine.
inline Result run_ferrowind(const std::vector<std::string>& args, const fs::path& dir,
                            const std::string& stdin_file = "",
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> all{FERROWIND_BIN};
    all.insert(all.end(), args.begin(), args.end());
    return Process(all, dir, stdin_file).wait(limit);
}

// A port on 127.0.0.1 that was free a moment ago and that no other test
// process has taken: the test programs run side by side, and two of them
// drawing the same port would serve each other's clients. A port is claimed
// by a lock on a file named after it, held until the process ends.
inline int free_port() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = 0;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        const int port = ntohs(a.sin_port);
        const std::string claim =
            (std::filesystem::temp_directory_path() / ("fwtest-port-" + std::to_string(port) + ".lock")).string();
        const int lock = ::open(claim.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) return port;  // the lock stays open
        if (lock >= 0) ::close(lock);
    }
    return 0;
}

// Connects to 127.0.0.1:`port`, retrying for a few seconds while the
// server starts. Returns -1 when nobody listens.
inline int connect_with_retry(int port, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

inline bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

struct Image {
    int width = 0, height = 0;
    std::vector<Imf::Rgba> pixels;
};

inline Image read_exr(const fs::path& p) {
    Imf::RgbaInputFile in(p.c_str());
    const auto dw = in.dataWindow();
    Image img;
    img.width = dw.max.x - dw.min.x + 1;
    img.height = dw.max.y - dw.min.y + 1;
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height);
    in.setFrameBuffer(img.pixels.data(), 1, static_cast<std::size_t>(img.width));
    in.readPixels(dw.min.y, dw.max.y);
    return img;
}

// The EXR files of a folder, sorted by name.
inline std::vector<std::string> exr_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".exr")
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

} // namespace fwtest
