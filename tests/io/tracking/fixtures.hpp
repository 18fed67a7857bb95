// Small tracking files written by the tests themselves.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace trackfix {

// A meta line with a 1920 x 1440 camera image, plus any extra members.
inline std::string meta(const std::string& extra = "") {
    return R"({"com":"meta","camerawidth":1920,"cameraheight":1440)" + extra + "}";
}

// One tracking entry; extra members are appended.
inline std::string entry(std::int64_t tstamp, const std::string& tag = "camera",
                         const std::string& extra = "") {
    return R"({"tag":")" + tag + R"(","tstamp":)" + std::to_string(tstamp) +
           R"(,"pose":[0,0,0],"forward":[0,0,1],"up":[0,1,0],"xFovDegrees":60)" + extra + "}";
}

// A render line whose td holds the given entries (already written).
inline std::string render_td(std::int64_t frmcnt, const std::string& td) {
    return R"({"com":"render","frmcnt":)" + std::to_string(frmcnt) + R"(,"td":[)" + td + "]}";
}

inline std::string render(std::int64_t frmcnt, std::int64_t tstamp, const std::string& tag = "camera",
                          const std::string& extra = "") {
    return render_td(frmcnt, entry(tstamp, tag, extra));
}

// A file in the test's own temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& content, const std::string& name = "track.jsonl") {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("twk_tracking_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / name;
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

}  // namespace trackfix
