#include "matting/infer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iomanip>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <cxxopts.hpp>
#include <opencv2/imgproc.hpp>

#include "core/atomic_file.hpp"
#include "core/exe_path.hpp"
#include "core/types.hpp"
#include "core/workers.hpp"
#include "matting/cv_threads.hpp"
#include "matting/frame_pipeline.hpp"
#include "matting/memory.hpp"
#include "matting/png_frames.hpp"

namespace dovrath {

const char* const toolsversion = "0.0.1";

using fastdeploy::ModelFormat;
using fastdeploy::RuntimeOption;
using fastdeploy::vision::MattingResult;
using fastdeploy::vision::matting::MODNet;
using fastdeploy::vision::matting::PPMatting;

// ---- start-up ----------------------------------------------------------------

int modulefilename(char* buf, std::uint32_t size) {
    if (buf == nullptr || size == 0) return -1;
    std::uint32_t room = size;
    const int rc = exe_path::copy_to(buf, &room);
    if (rc != 0) std::snprintf(buf, size, "%s", "Error: Buffer too small");
    return rc;
}

std::string SplitFilename(const std::string& path) { return exe_path::folder_of(path); }

bool dirExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int createDir(const std::string& path) { return ::mkdir(path.c_str(), 0777); }

namespace {

// An integer option's value: decimal digits, or hexadecimal after "0x", with
// an optional '-', using up the whole text and within a signed 32-bit
// integer. The option parser's own conversion refuses the same values but
// does not say which option held them.
std::optional<std::int32_t> int32Value(const std::string& text) {
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && digits[1] == 'x') {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    if (magnitude > limit) return std::nullopt;
    const auto v = static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(negative ? -v : v);
}

// Thrown for an integer option whose value int32Value refuses.
struct BadIntegerOption : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::int32_t int32Option(const cxxopts::ParseResult& result, const char* name) {
    const std::string text = result[name].as<std::string>();
    if (const auto v = int32Value(text)) return *v;
    throw BadIntegerOption(std::string("--") + name + " '" + text +
                           "' is not a whole number from -2147483648 to 2147483647");
}

}  // namespace

ParseOutcome parse(int argc, const char* const* argv) {
    const char* program = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "dovrath";
    try {
        cxxopts::Options options(program, " - example command line options");
        options.positional_help("[optional args]").show_positional_help();
        options.add_options()
            ("v,video", "Directory of Camera pngs or exr from client", cxxopts::value<std::string>())
            ("p,pattern", "Pattern to find input files",
             cxxopts::value<std::string>()->default_value("camo_%05d.png"))
            ("n,network", "network type [MODNET,PPMATTING]", cxxopts::value<std::string>())
            ("s,startFrame", "Start processing at frame", cxxopts::value<std::string>()->default_value("0"))
            ("e,endFrame", "Finish processing at frame (inclusive)",
             cxxopts::value<std::string>()->default_value("100000"))
            ("o,outputdir", "Output dir", cxxopts::value<std::string>())
            ("q,verbose", "Diagnostic lines: 1 adds missing frames and model set-up, 2 also frame sizes",
             cxxopts::value<std::string>()->default_value("0"))
            ("g,gpu", "Use GPU", cxxopts::value<std::string>()->default_value("1"));
        const auto result = options.parse(argc, argv);
        // Every integer is checked before anything else, as the parser
        // would have.
        const std::int32_t startFrame = int32Option(result, "startFrame");
        const std::int32_t endFrame = int32Option(result, "endFrame");
        const std::int32_t gpu = int32Option(result, "gpu");
        const std::int32_t verbose = int32Option(result, "verbose");
        if (result.count("video") == 0 || result.count("outputdir") == 0) {
            std::cout << options.help() << "\n" << std::flush;
            return {std::nullopt, 0};
        }
        Settings s;
        s.video = result["video"].as<std::string>();
        s.pattern = result["pattern"].as<std::string>();
        s.startFrame = startFrame;
        s.endFrame = endFrame;
        s.gpu = gpu;
        s.verbose = verbose;
        if (result.count("network") != 0) s.network = result["network"].as<std::string>();
        s.outputdir = result["outputdir"].as<std::string>();
        if (s.startFrame > s.endFrame) {
            // Nothing could be counted: say so rather than look for no frame.
            std::cout << "error parsing options: --startFrame " << s.startFrame << " is greater than --endFrame "
                      << s.endFrame << std::endl;
            return {std::nullopt, 1};
        }
        return {std::move(s), 0};
    } catch (const cxxopts::exceptions::exception& e) {
        std::cout << "error parsing options: " << e.what() << std::endl;
        return {std::nullopt, 1};
    } catch (const BadIntegerOption& e) {
        std::cout << "error parsing options: " << e.what() << std::endl;
        return {std::nullopt, 1};
    }
}

// ---- frames ------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the conversion of a pattern that passed patternProblem begins, and
// one past its letter; npos for both when there is none.
std::pair<std::size_t, std::size_t> conversionSpan(const std::string& pattern) {
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (pattern[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < pattern.size() && std::strchr("diouxX", pattern[j]) == nullptr) ++j;
        if (j == pattern.size()) break;
        return {i, j + 1};
    }
    return {std::string::npos, std::string::npos};
}

// The conversion letter of a pattern that passed patternProblem.
char conversionOf(const std::string& pattern) {
    const auto [begin, end] = conversionSpan(pattern);
    return begin == std::string::npos ? 'd' : pattern[end - 1];
}

}  // namespace

std::optional<std::string> patternProblem(const std::string& pattern) {
    int conversions = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (++i == pattern.size()) return "it ends in a lone '%'";
        if (pattern[i] == '%') continue;
        while (i < pattern.size() && std::strchr("-+ #0'", pattern[i]) != nullptr) ++i;
        // Widths and precisions stay small so that a name is never huge.
        std::size_t digits = 0;
        while (i < pattern.size() && is_digit(pattern[i])) ++i, ++digits;
        if (digits > 3) return "its field width is too large";
        if (i < pattern.size() && pattern[i] == '.') {
            ++i;
            digits = 0;
            while (i < pattern.size() && is_digit(pattern[i])) ++i, ++digits;
            if (digits > 3) return "its precision is too large";
        }
        if (i == pattern.size()) return "it ends inside a conversion";
        if (std::strchr("diouxX", pattern[i]) == nullptr) {
            return std::string("'%") + pattern[i] + "' is not a conversion of the frame number";
        }
        ++conversions;
    }
    if (conversions != 1) {
        return "it must hold exactly one conversion of the frame number (such as %05d), not " +
               std::to_string(conversions);
    }
    return std::nullopt;
}

std::string frameName(const std::string& folder, const std::string& pattern, std::int32_t n) {
    const bool is_unsigned = std::strchr("ouxX", conversionOf(pattern)) != nullptr;
    char buf[64];
    std::vector<char> big;
    char* out = buf;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::size_t room = big.empty() ? sizeof buf : big.size();
        const int len = is_unsigned
                            ? std::snprintf(out, room, pattern.c_str(), static_cast<unsigned>(n))
                            : std::snprintf(out, room, pattern.c_str(), n);
        if (len < 0) return folder + "/";
        if (static_cast<std::size_t>(len) < room) return folder + "/" + std::string(out, static_cast<std::size_t>(len));
        big.resize(static_cast<std::size_t>(len) + 1);
        out = big.data();
    }
    return folder + "/";
}

std::int32_t probeFrames(const Settings& s) {
    std::int64_t count = 0;
    if (s.startFrame <= s.endFrame) {
        std::int64_t n = s.startFrame;
        for (; n <= s.endFrame; ++n) {
            const std::string name = frameName(s.video, s.pattern, static_cast<std::int32_t>(n));
            std::FILE* f = std::fopen(name.c_str(), "rb");
            if (f == nullptr) {
                if (s.verbose >= 1) std::cout << name << " file doesn't exist" << std::endl;
                break;
            }
            std::fclose(f);
        }
        count = n - s.startFrame;
    }
    const std::int32_t total = static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
    std::cout << "frameTotal " << total << std::endl;
    return total;
}

namespace {

// Pattern text as the formatter prints it: "%%" is one '%'.
std::string literal(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
    return out;
}

}  // namespace

std::optional<std::int32_t> laterFrame(const Settings& s, std::int32_t missing) {
    if (missing >= s.endFrame) return std::nullopt;
    const auto [conv, convEnd] = conversionSpan(s.pattern);
    if (conv == std::string::npos) return std::nullopt;
    const std::string after = s.pattern.substr(convEnd);
    if (after.find('/') != std::string::npos) return std::nullopt;
    std::string before = s.pattern.substr(0, conv);
    if (const auto slash = before.rfind('/'); slash != std::string::npos) before = before.substr(slash + 1);
    const std::string prefix = literal(before);
    const std::string suffix = literal(after);
    const char letter = s.pattern[convEnd - 1];
    const int base = letter == 'o' ? 8 : (letter == 'x' || letter == 'X') ? 16 : 10;

    // Listing the folder finds a later frame however far away it is, which
    // trying every number up to the end frame could not do in good time.
    const std::filesystem::path dir = std::filesystem::path(frameName(s.video, s.pattern, missing)).parent_path();
    std::optional<std::int32_t> best;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        const std::size_t lead = middle.find_first_not_of(' ');
        if (lead == std::string::npos) continue;
        char* stop = nullptr;
        errno = 0;
        const long long v = std::strtoll(middle.c_str() + lead, &stop, base);
        if (stop == middle.c_str() + lead || errno != 0) continue;
        if (v <= missing || v > s.endFrame) continue;
        const auto n = static_cast<std::int32_t>(v);
        // Only a name the pattern gives for that number counts (widths,
        // flags and case included).
        if (std::filesystem::path(frameName(s.video, s.pattern, n)).filename() != name) continue;
        if (!best || n < *best) best = n;
    }
    return best;
}

std::optional<std::string> matteClash(const Settings& s, std::int32_t first, std::int32_t count) {
    // Files are compared by identity, so a link (the output folder a link to
    // the input folder, a matte name linked to a frame) is found as well as
    // the plain case of one folder and agreeing names. Only existing mattes
    // can be frames.
    std::map<std::pair<dev_t, ino_t>, std::string> frames;
    const std::int64_t end = static_cast<std::int64_t>(first) + count;
    for (std::int64_t n = first; n < end; ++n) {
        const std::string name = frameName(s.video, s.pattern, static_cast<std::int32_t>(n));
        struct stat st{};
        if (::stat(name.c_str(), &st) == 0) frames.emplace(std::pair{st.st_dev, st.st_ino}, name);
    }
    for (std::int64_t n = first; n < end; ++n) {
        const std::string matte = s.outputdir + "/" + numbername(static_cast<std::int32_t>(n));
        struct stat st{};
        if (::stat(matte.c_str(), &st) != 0) continue;
        const auto it = frames.find({st.st_dev, st.st_ino});
        if (it == frames.end()) continue;
        return "The matte " + matte + " is the same file as the input frame " + it->second +
               "; writing it would destroy that input";
    }
    return std::nullopt;
}

bool hasExrExtension(const std::string& name) {
    if (name.size() < 4) return false;
    const std::string tail = name.substr(name.size() - 4);
    return tail == ".exr" || tail == ".EXR";
}

double gammaCorrect(double base, double gamma) { return std::pow(base, 1.0 / gamma); }

namespace {
std::vector<unsigned char>& gamma_table_storage() {
    static std::vector<unsigned char> table;
    return table;
}
}  // namespace

void initializeGammaTable(double gamma) {
    auto& table = gamma_table_storage();
    table.resize(256);
    for (int i = 0; i < 256; ++i) {
        const double v = 255.0 * gammaCorrect(i / 255.0, gamma);
        table[static_cast<std::size_t>(i)] = static_cast<unsigned char>(std::clamp(sat::to_i32(v), 0, 255));
    }
}

const std::vector<unsigned char>& gammaTable() { return gamma_table_storage(); }

cv::Mat readOpenEXRToMat(const std::string& name) {
    if (gammaTable().empty()) initializeGammaTable(2.2);
    const auto& table = gammaTable();

    Imf::RgbaInputFile file(name.c_str(), Imf::globalThreadCount());
    const Imath::Box2i dw = file.dataWindow();
    const long width = static_cast<long>(dw.max.x) - dw.min.x + 1;
    const long height = static_cast<long>(dw.max.y) - dw.min.y + 1;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
        throw std::runtime_error("empty or oversized data window");
    }
    Imf::Array2D<Imf::Rgba> pixels(height, width);
    // The frame buffer is addressed in data-window coordinates: shift the
    // base so that the window's corner lands on the array's first pixel.
    Imf::Rgba* base = &pixels[0][0] - static_cast<std::ptrdiff_t>(dw.min.x) -
                      static_cast<std::ptrdiff_t>(dw.min.y) * width;
    file.setFrameBuffer(base, 1, static_cast<std::size_t>(width));
    file.readPixels(dw.min.y, dw.max.y);

    // Quantise to 256 linear levels first, then apply the curve: values
    // below 1/255 (and NaN) become 0, 1 and above 255.
    auto level = [&table](half h) -> unsigned char {
        const double v = static_cast<double>(static_cast<float>(h)) * 255.0;
        return table[static_cast<std::size_t>(std::clamp(sat::to_i32(v), 0, 255))];
    };
    cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    for (int y = 0; y < image.rows; ++y) {
        auto* row = image.ptr<cv::Vec3b>(y);
        for (int x = 0; x < image.cols; ++x) {
            const Imf::Rgba& p = pixels[y][x];
            row[x] = cv::Vec3b(level(p.b), level(p.g), level(p.r));
        }
    }
    return image;
}

cv::Mat loadFrame(const std::string& name, std::string* why) {
    if (inject::fires(inject::frame_read_out_of_memory)) throw std::bad_alloc();
    if (inject::fires(inject::frame_read_fails)) return {};
    // When the system refuses to open the file (too many open files, say),
    // its reason is the one to give, for either kind of frame.
    if (const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
        const int err = errno;
        if (err == ENOMEM) throw std::bad_alloc();
        if (why != nullptr) *why = std::strerror(err);
        return {};
    } else {
        ::close(fd);
    }
    try {
        if (hasExrExtension(name)) return readOpenEXRToMat(name);
        return png_frames::readBgr(name, why);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw;
        if (why != nullptr) *why = e.what();
        return {};
    } catch (const std::exception& e) {
        if (why != nullptr) *why = e.what();
        return {};
    }
}

// ---- matting -----------------------------------------------------------------

int MattingInit(MattingContext& context, const std::string& exeDir, const std::string& network,
                bool useGpu) {
    context.network = network;
    if (network == "MODNET") {
        const std::string model = exeDir + "/" + kModnetFile;
        RuntimeOption option;
        if (useGpu) option.UseGpu(0);
        auto m = std::make_unique<MODNet>(model, "", option, ModelFormat::ONNX);
        if (!m->Initialized()) {
            std::cerr << "Failed to initialize." << std::endl;
            return 1;
        }
        m->size = {512, 512};
        context.modnet = std::move(m);
        return 0;
    }
    if (network == "PPMATTING") {
        const std::string folder = exeDir + "/" + kPPMattingFolder;
        RuntimeOption option;
        if (useGpu) {
            option.UseGpu(0);
            option.UsePaddleBackend();
        }
        auto m = std::make_unique<PPMatting>(folder + "/model.pdmodel", folder + "/model.pdiparams",
                                             folder + "/deploy.yaml", option, ModelFormat::PADDLE);
        if (!m->Initialized()) {
            std::cerr << "Failed to initialize." << std::endl;
            return 1;
        }
        context.ppmatting = std::move(m);
        return 0;
    }
    std::cerr << "Unknown network type " << network << std::endl;
    return 1;
}

namespace {

// Whether the result holds a whole matte of shape[0] x shape[1] values.
bool wholeResult(const MattingResult& result) {
    if (result.shape.size() < 2) return false;
    const std::int64_t rows = result.shape[0];
    const std::int64_t cols = result.shape[1];
    if (rows <= 0 || cols <= 0 || rows > INT32_MAX || cols > INT32_MAX) return false;
    // Never read past the values the network gave.
    return result.alpha.size() == static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
}

}  // namespace

bool matteInto(cv::Size frameSize, const MattingResult& result, cv::Mat& resized, cv::Mat& matte) {
    if (frameSize.width <= 0 || frameSize.height <= 0 || !wholeResult(result)) {
        matte.release();  // no earlier matte may pass for this one
        return false;
    }
    const auto rows = static_cast<int>(result.shape[0]);
    const auto cols = static_cast<int>(result.shape[1]);
    // The alpha is read where the network left it, not copied first.
    const cv::Mat alpha(rows, cols, CV_32FC1, const_cast<float*>(result.alpha.data()));
    if (alpha.size() != frameSize) {
        cv::resize(alpha, resized, frameSize, 0, 0, cv::INTER_LINEAR);
        resized.convertTo(matte, CV_8U, 255.0, 0.0);
    } else {
        alpha.convertTo(matte, CV_8U, 255.0, 0.0);
    }
    return true;
}

cv::Mat VisMattingJustAlpha(const cv::Mat& frame, const MattingResult& result) {
    cv::Mat resized, matte;
    if (frame.empty() || !matteInto(frame.size(), result, resized, matte)) return {};
    return matte;
}

bool InferInto(MattingContext& context, const cv::Mat& frame, MattingResult& result) {
    if (inject::fires(inject::network_out_of_memory)) {
        result.Clear();
        throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate the layer's output", "InferInto", __FILE__,
                            __LINE__);
    }
    if (inject::fires(inject::network_fails)) {
        result.Clear();
        return false;
    }
    if (context.network == "MODNET") return context.modnet && context.modnet->Predict(frame, &result);
    return context.ppmatting && context.ppmatting->Predict(frame, &result);
}

cv::Mat Infer(MattingContext& context, const cv::Mat& frame) {
    MattingResult result;
    cv::Mat matte = InferInto(context, frame, result) ? VisMattingJustAlpha(frame, result) : cv::Mat();
    if (matte.empty()) std::cerr << "Failed to predict." << std::endl;
    return matte;
}

void numbernameInto(char (&buf)[32], std::int32_t n) noexcept {
    // The number as a stream right-aligns it with '0' before any sign.
    char digits[16];
    const int len = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(n));
    const int pad = len < 5 ? 5 - len : 0;
    std::snprintf(buf, sizeof buf, "frame_%.*s%s.png", pad, "00000", digits);
}

std::string numbername(std::int32_t n) {
    char buf[32];
    numbernameInto(buf, n);
    return buf;
}

std::string timestring(const std::string& label, long seconds) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", seconds / 60, seconds % 60);
    return label + ": " + buf;
}

std::string progressLine(std::int32_t done, std::int32_t count, long elapsed) {
    const std::int32_t total = count > 1 ? count : 1;
    const std::int32_t percent = sat::to_i32(static_cast<double>(done) * 100.0 / total);
    const float left = done > 0 ? static_cast<float>(elapsed) / static_cast<float>(done) *
                                      static_cast<float>(total - done)
                                : 0.0f;
    const long remaining = sat::to_i32(static_cast<double>(left));
    std::ostringstream s;
    s << done << "/" << total << " " << percent << "% " << timestring("Elapsed", elapsed) << " "
      << timestring("Remaining", remaining);
    return s.str();
}

// ---- the run -----------------------------------------------------------------

namespace {

bool writeFailed(const std::string& path, const std::string& why) {
    std::cerr << "Failed to write " << path << ": " << why << std::endl;
    return false;
}

// Writes one matte as PNG through a temporary beside its name (the one
// given, made at start-up, or a new one), renamed into place once whole;
// false, after saying why on standard error, when it could not be written.
// Memory that runs out is thrown instead, the temporary removed. `png`
// holds the encoded file and is kept from matte to matte.
bool writeMatte(const std::string& path, const cv::Mat& matte, std::vector<uchar>& png,
                std::optional<atomic_file::AtomicFile>& ready) {
    try {
        if (inject::fires(inject::matte_write_out_of_memory)) throw std::bad_alloc();
        const bool refused = inject::fires(inject::matte_write_fails);
        std::string why;
        if (refused || !png_frames::encode(matte, png, &why)) {
            // zlib may fail for want of memory without saying so.
            if (!memoryToSpare()) throw std::bad_alloc();
            return writeFailed(path, "the PNG encoder refused the matte" + (why.empty() ? std::string() : " (" + why + ")"));
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw;
        return writeFailed(path, e.what());
    } catch (const std::exception& e) {
        return writeFailed(path, e.what());
    }
    atomic_file::AtomicFile file;
    if (ready) {
        file = std::move(*ready);
        ready.reset();
    } else {
        auto made = atomic_file::AtomicFile::create(path);
        if (!made && made.error() == ENOMEM) throw std::bad_alloc();
        if (!made) return writeFailed(path, std::strerror(made.error()));
        file = std::move(*made);
    }
    // A file-size limit shows here as EFBIG (the signal it would send is
    // ignored): an ordinary failed write, the temporary removed.
    int e = file.write_all(png.data(), png.size());
    if (e == 0) e = file.commit();
    else file.discard();
    if (e == ENOMEM) throw std::bad_alloc();
    if (e != 0) return writeFailed(path, std::strerror(e));
    return true;
}

// One frame on its way through the pipeline. The record serves the frames
// after it too, and the network's result keeps its buffer from one to the
// next.
struct FrameWork {
    std::int32_t number = 0;
    std::string name;
    cv::Mat frame;
    bool loaded = false;
    std::string loadProblem;  // why the frame could not be read, when known
    MattingResult result;
    bool predicted = false;
};

}  // namespace

namespace {

// Runs one step of one frame; memory that runs out in it, however it shows,
// leaves as OutOfMemory naming the step and the file.
template <class F>
auto inStep(const char* action, const char* subject, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const OutOfMemory&) {
        throw;
    } catch (...) {
        if (isOutOfMemory(std::current_exception())) throw OutOfMemory(action, subject);
        throw;
    }
}

// What the frames left undone were, for the line that ends a run early.
struct RunCount {
    std::int32_t startFrame = 0;
    std::int32_t count = -1;    // frames counted; -1 before they are
    std::int32_t written = 0;   // mattes written
    std::int32_t finished = 0;  // frames through the last step, in order
};

// The one line that ends a run whose memory ran out: the step, the mattes
// written, and the frames whose mattes were not. Allocates nothing.
int outOfMemory(const char* step, const RunCount& c) {
    std::cout << std::flush;
    std::fprintf(stderr, "Error: out of memory (%s)", step);
    if (c.count < 0) {
        std::fprintf(stderr, ": no matte written\n");
    } else {
        std::fprintf(stderr, ": %d of %d mattes written", static_cast<int>(c.written), static_cast<int>(c.count));
        if (c.finished < c.count) {
            char first[32], last[32];
            numbernameInto(first, static_cast<std::int32_t>(static_cast<std::int64_t>(c.startFrame) + c.finished));
            numbernameInto(last, static_cast<std::int32_t>(static_cast<std::int64_t>(c.startFrame) + c.count - 1));
            if (c.finished + 1 == c.count) std::fprintf(stderr, "; %s not written", first);
            else std::fprintf(stderr, "; %s to %s not written", first, last);
        }
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    return 1;
}

// The line that ends a run stopped before its last frame (a frame that
// cannot be read, an output folder that cannot be written): the mattes
// written of the frames counted, and how many frames, from the one it
// stopped at on, got none.
void stoppedEarly(const std::string& why, std::int32_t stoppedAt, const RunCount& c) {
    const std::int64_t last = static_cast<std::int64_t>(c.startFrame) + c.count - 1;
    const std::int64_t left = last - stoppedAt + 1;
    std::string line = "Error: stopped " + why + ": " + std::to_string(c.written) + " of " + std::to_string(c.count) +
                       " mattes written; " + std::to_string(left) + (left == 1 ? " frame" : " frames") +
                       " not written, " + numbername(stoppedAt);
    if (left > 1) line += " to " + numbername(static_cast<std::int32_t>(last));
    std::cout << std::flush;
    std::cerr << line << std::endl;
}

// "WARNING: " and the line, for threads that could not start.
void warnShortfall(std::string_view line) {
    std::cout << std::flush;
    std::fputs("WARNING: ", stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

int matteFrames(const Settings& s, MattingContext& context, std::int32_t count,
                std::optional<atomic_file::AtomicFile> firstMatte, std::time_t start) {
    // What each step keeps from frame to frame, touched by that step only.
    cv::Mat resized, matte;
    std::vector<uchar> png;
    bool failed = false;
    ProgressGate gate;
    RunCount done;
    done.startFrame = s.startFrame;
    done.count = count;
    // The frame that could not be read, which ends the run there.
    std::optional<std::int32_t> unread;
    std::string unreadName;

    FramePipeline<FrameWork> pipeline;
    pipeline.onShortfall([](const std::string& line) { warnShortfall(line); });
    try {
        pipeline.run(
            count,
            [&](FrameWork& w, std::int64_t i) {
                w.number = static_cast<std::int32_t>(s.startFrame + i);
                w.name = frameName(s.video, s.pattern, w.number);
                w.loadProblem.clear();
                w.predicted = false;
                inStep("reading", w.name.c_str(), [&] {
                    w.frame = loadFrame(w.name, &w.loadProblem);
                    // The frame was there when counted: one that does not
                    // load when no memory is left is taken for memory.
                    if (w.frame.empty() && !memoryToSpare()) throw std::bad_alloc();
                });
                w.loaded = !w.frame.empty();
                // Stopping here leaves the rest undone, which the finishing
                // step reports as a failure.
                return w.loaded;
            },
            [&](FrameWork& w) {
                if (!w.loaded) return;
                inStep("matting", w.name.c_str(), [&] {
                    w.predicted = InferInto(context, w.frame, w.result);
                    // A network that gives no result when no memory is left
                    // ran out of it: that ends the run rather than counting
                    // as a failed prediction.
                    if (!w.predicted && !memoryToSpare()) throw std::bad_alloc();
                });
            },
            [&](FrameWork& w) {
                // Every line about a frame is printed here, in frame order.
                if (!w.loaded) {
                    std::cerr << "Cannot read frame " << w.name
                              << (w.loadProblem.empty() ? "" : ": " + w.loadProblem) << std::endl;
                    failed = true;
                    unread = w.number;
                    unreadName = w.name;
                    ++done.finished;
                    return;
                }
                char matteName[32];
                numbernameInto(matteName, w.number);
                inStep("writing", matteName, [&] {
                    if (s.verbose >= 2) std::cout << w.frame.cols << " " << w.frame.rows << std::endl;
                    std::optional<atomic_file::AtomicFile> ready;
                    if (w.number == s.startFrame) ready = std::move(firstMatte);
                    firstMatte.reset();  // unused when the first frame gave no matte
                    if (!w.predicted || !matteInto(w.frame.size(), w.result, resized, matte)) {
                        std::cerr << "Failed to predict." << std::endl;
                        failed = true;
                    } else if (!writeMatte(s.outputdir + "/" + matteName, matte, png, ready)) {
                        failed = true;
                    } else {
                        ++done.written;
                    }
                });
                ++done.finished;
                const auto doneCount = static_cast<std::int32_t>(static_cast<std::int64_t>(w.number) - s.startFrame + 1);
                const long elapsed = static_cast<long>(std::time(nullptr) - start);
                if (gate.due(elapsed)) std::cout << progressLine(doneCount, count, elapsed) << std::endl;
            });
    } catch (const OutOfMemory& e) {
        // The pipeline's threads have ended: the counts are settled.
        return outOfMemory(e.step(), done);
    } catch (...) {
        if (isOutOfMemory(std::current_exception())) return outOfMemory("matting the frames", done);
        throw;
    }
    if (unread) stoppedEarly("at frame " + unreadName + ", which cannot be read", *unread, done);
    return failed ? 1 : 0;
}

namespace {

// The whole program but for memory running out, which leaves as an
// exception once `step` names where and `counted` what was done.
int runSteps(int argc, const char* const* argv, const char*& step, RunCount& counted) {
    std::cout << "toolsversion:" << toolsversion << std::endl;

    char path[1024];
    std::memset(path, 0, sizeof path);
    modulefilename(path, sizeof path);
    const std::string exeDir = SplitFilename(path);
    if (!dirExists(exeDir + "/" + kPPMattingFolder)) {
        std::cout << "Current location must be wrong " << exeDir << std::endl;
        return 1;
    }

    const ParseOutcome parsed = parse(argc, argv);
    if (!parsed.settings) return parsed.status;
    const Settings& s = *parsed.settings;
    const bool useGpu = s.gpu == 1;

    // The pattern is handed to the C formatter: refuse anything but one
    // conversion of the frame number before it gets there.
    if (const auto problem = patternProblem(s.pattern)) {
        std::cerr << "Invalid frame pattern " << s.pattern << ": " << *problem << std::endl;
        return 1;
    }

    // OpenCV's parallel loops go to threads of the tool's own, started now
    // (fewer when the system refuses some, said once).
    step = "starting threads";
    workers::set_shortfall_report(&warnShortfall);
    (void)useOwnThreadsForOpenCV(workers::thread_count());

    // The frames are counted, and the network loaded, before the output
    // folder is touched: a run that cannot do anything makes no folder.
    step = "counting the frames";
    const std::int32_t count = probeFrames(s);
    counted.startFrame = s.startFrame;
    counted.count = count;
    const std::int64_t stop = static_cast<std::int64_t>(s.startFrame) + count;
    if (stop <= s.endFrame) {
        const auto missing = static_cast<std::int32_t>(stop);
        const std::string missingName = frameName(s.video, s.pattern, missing);
        if (const auto later = laterFrame(s, missing)) {
            std::cerr << "WARNING: " << missingName << " is missing, so the sequence stops there; later frames "
                      << "exist, the first being " << frameName(s.video, s.pattern, *later) << std::endl;
        }
        if (count == 0) {
            std::FILE* f = std::fopen(missingName.c_str(), "rb");
            const int err = f == nullptr ? errno : 0;
            if (f != nullptr) std::fclose(f);
            std::cerr << "No frame found: " << missingName << ": "
                      << (err != 0 ? std::strerror(err) : "it could not be opened when counted") << std::endl;
            return 1;
        }
    }
    if (const auto clash = matteClash(s, s.startFrame, count)) {
        std::cerr << *clash << std::endl;
        return 1;
    }

    const std::time_t start = std::time(nullptr);
    if (s.verbose >= 1) std::cout << "before matting init" << std::endl;
    step = "loading the network";
    MattingContext context;
    if (const int status = MattingInit(context, exeDir, s.network, useGpu); status != 0) return status;
    if (s.verbose >= 1) std::cout << "after matting init" << std::endl;

    step = "making the output folder";
    if (dirExists(s.outputdir)) {
        std::cout << s.outputdir << " exists" << std::endl;
    } else {
        const int made = createDir(s.outputdir);
        const int err = errno;
        if (!dirExists(s.outputdir)) {
            std::cout << s.outputdir << " missing" << std::endl;
            std::cerr << "Cannot create the output folder " << s.outputdir << ": "
                      << std::strerror(made != 0 ? err : ENOTDIR) << std::endl;
            return 1;
        }
        std::cout << s.outputdir << " created" << std::endl;
    }
    // The first matte's temporary, made now, proves the folder can be
    // written before the first frame is matted.
    std::optional<atomic_file::AtomicFile> firstMatte;
    {
        const std::string name = s.outputdir + "/" + numbername(s.startFrame);
        auto made = atomic_file::AtomicFile::create(name);
        if (!made && made.error() == ENOMEM) throw std::bad_alloc();
        if (!made) {
            writeFailed(name, std::strerror(made.error()));
            // Nothing can be written there: no frame is tried.
            stoppedEarly("before the first frame, as no matte can be written in " + s.outputdir, s.startFrame,
                         counted);
            return 1;
        }
        firstMatte.emplace(std::move(*made));
    }

    int status = 1;
    step = "matting the frames";
    try {
        status = matteFrames(s, context, count, std::move(firstMatte), start);
    } catch (const std::exception& e) {
        if (isOutOfMemory(std::current_exception())) throw;
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    if (status != 0) return status;
    std::cout << "Done" << std::endl;
    return 0;
}

}  // namespace

int run(int argc, const char* const* argv) {
    // The step the run is in, for the line that ends it if memory runs out
    // before the frames are matted.
    const char* step = "start-up";
    RunCount counted;
    try {
        return runSteps(argc, argv, step, counted);
    } catch (...) {
        if (!isOutOfMemory(std::current_exception())) throw;
        return outOfMemory(step, counted);
    }
}

}  // namespace dovrath
