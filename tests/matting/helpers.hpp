#pragma once
// Shared by the matting tool's tests: temporary folders, fixture frames made
// on the spot, and a way to run the built program beside its model files.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <ImfRgbaFile.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace dovrath_test {

namespace fs = std::filesystem;

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "dovrath-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline fs::path modelDir() { return fs::path(TWK_SOURCE_DIR) / "tests" / "matting" / "models"; }

// A BGR frame whose left half has red `left` and right half red `right`
// (green and blue are fixed, so only the red channel carries the matte).
inline cv::Mat splitFrame(int cols, int rows, int left, int right) {
    cv::Mat m(rows, cols, CV_8UC3, cv::Scalar(30, 60, 0));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) m.at<cv::Vec3b>(y, x)[2] = static_cast<uchar>(x < cols / 2 ? left : right);
    }
    return m;
}

inline cv::Mat uniformFrame(int cols, int rows, int red) { return splitFrame(cols, rows, red, red); }

// Writes a half-float RGBA EXR of one colour, with a data window that may
// start elsewhere than (0, 0).
inline void writeExr(const std::string& name, int width, int height, float r, float g, float b,
                     int minX = 0, int minY = 0) {
    const Imath::Box2i dw(Imath::V2i(minX, minY), Imath::V2i(minX + width - 1, minY + height - 1));
    Imf::Header header(dw, dw);
    Imf::RgbaOutputFile file(name.c_str(), header, Imf::WRITE_RGBA);
    std::vector<Imf::Rgba> px(static_cast<std::size_t>(width) * height, Imf::Rgba(r, g, b, 1.0f));
    file.setFrameBuffer(px.data() - minX - static_cast<std::ptrdiff_t>(minY) * width, 1, width);
    file.writePixels(height);
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

struct RunResult {
    int status = -1;
    std::string out;                    // standard output less the progress lines
    std::string err;
    std::vector<std::string> progress;  // the progress lines, which depend on timing
};

// Progress lines appear only after whole seconds have passed, which a slow
// or busy machine may reach in any run: keep them apart from the rest.
inline void splitProgress(RunResult& r) {
    // "N/M P% Elapsed: MM:SS Remaining: MM:SS"
    auto is_progress = [](const std::string& l) {
        const auto slash = l.find('/');
        return slash != std::string::npos && slash > 0 && l.find("% Elapsed: ") != std::string::npos &&
               l.find(" Remaining: ") != std::string::npos && std::isdigit(static_cast<unsigned char>(l[0]));
    };
    std::istringstream s(r.out);
    std::string rest;
    for (std::string l; std::getline(s, l);) {
        if (is_progress(l)) r.progress.push_back(l);
        else rest += l + "\n";
    }
    r.out = rest;
}

// The program copied into <root>/bin beside a model folder and, when given,
// an ONNX file as its MODNet model. The executable finds its models from
// its own resolved path, so a symbolic link would not do.
class Install {
public:
    explicit Install(const fs::path& root, const std::string& onnx = "red_alpha.onnx",
                     bool withModelFolder = true)
        : root_(root), bin_(root / "bin") {
        fs::create_directories(bin_);
        fs::copy_file(DOVRATH_BIN, bin_ / "dovrath", fs::copy_options::overwrite_existing);
        if (withModelFolder) fs::create_directory(bin_ / "PP-Matting-512");
        if (!onnx.empty()) {
            fs::copy_file(modelDir() / onnx, bin_ / "modnet_photographic_portrait_matting-512x512.onnx",
                          fs::copy_options::overwrite_existing);
        }
    }
    const fs::path& bin() const { return bin_; }
    fs::path exe() const { return bin_ / "dovrath"; }

    // Runs the program with the root as working folder; `prefix`, when
    // given, is a command line that runs it (prlimit with its options, say).
    RunResult run(const std::vector<std::string>& args, const std::string& prefix = "") const {
        return runAt(exe(), args, prefix);
    }

    RunResult runAt(const fs::path& exe, const std::vector<std::string>& args, const std::string& prefix = "") const {
        std::string cmd = "cd " + quote(root_.string()) + " && " + prefix + (prefix.empty() ? "" : " ") + quote(exe.string());
        for (const auto& a : args) cmd += " " + quote(a);
        const fs::path out = root_ / ".stdout";
        const fs::path err = root_ / ".stderr";
        cmd += " >" + quote(out.string()) + " 2>" + quote(err.string()) + " </dev/null";
        RunResult r;
        const int raw = std::system(cmd.c_str());
        r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
        r.out = readFile(out);
        r.err = readFile(err);
        splitProgress(r);
        return r;
    }

private:
    fs::path root_;
    fs::path bin_;
};

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
}

}  // namespace dovrath_test
