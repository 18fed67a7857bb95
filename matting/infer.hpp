#pragma once
// dovrath: alpha mattes for a numbered frame sequence.
//
// Start-up (version line, model folder beside the executable, options,
// output folder), frame discovery and loading (PNG, or OpenEXR through a
// gamma-2.2 table), and the matting loop that writes one matte PNG a frame.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ctime>

#include <opencv2/core.hpp>

#include "core/atomic_file.hpp"
#include "matting/fastdeploy/vision.hpp"

namespace dovrath {

// The tool's version, printed first on every run.
extern const char* const toolsversion;

// Names of the model files beside the executable.
inline constexpr const char* kModnetFile = "modnet_photographic_portrait_matting-512x512.onnx";
inline constexpr const char* kPPMattingFolder = "PP-Matting-512";

// ---- start-up ------------------------------------------------------------

// Writes the executable's full path into buf and returns 0; otherwise
// returns non-zero with "Error: Buffer too small" in place of the path.
// A null buffer or a size of 0 returns -1 at once.
int modulefilename(char* buf, std::uint32_t size);
// The text before the last '/' or '\\'; the whole path when it has neither.
std::string SplitFilename(const std::string& path);
// True when the path names a folder.
bool dirExists(const std::string& path);
// Makes one folder (mode 0777, no parents); mkdir's result.
int createDir(const std::string& path);

// The run's settings, read once from the command line.
struct Settings {
    std::string video;                     // frame folder
    std::string pattern = "camo_%05d.png"; // frame-number pattern
    std::int32_t startFrame = 0;
    std::int32_t endFrame = 100000;
    std::int32_t gpu = 1;                  // the GPU is asked for only when exactly 1
    std::int32_t verbose = 0;
    std::string network = "MODNET";
    std::string outputdir;
};

// What parsing the command line leaves: settings to run with, or the exit
// status of a run that ended there (help printed, or a parse error).
struct ParseOutcome {
    std::optional<Settings> settings;
    int status = 0;
};

// Parses the command line, printing the help or the parse error itself.
ParseOutcome parse(int argc, const char* const* argv);

// ---- frames ----------------------------------------------------------------

// Empty when the pattern holds exactly one integer conversion (d, i, u, o,
// x or X, with flags, width and precision but no length modifier or '*')
// and nothing else but text and "%%"; otherwise why it does not.
std::optional<std::string> patternProblem(const std::string& pattern);
// The file name of frame n: folder + "/" + the pattern formatted with n.
// Only the pattern is formatted, so a '%' in the folder is plain text.
// The pattern must have passed patternProblem.
std::string frameName(const std::string& folder, const std::string& pattern, std::int32_t n);

// Counts the consecutive frames from the start frame on that can be opened
// (the end frame included) and prints "frameTotal " with the count.
std::int32_t probeFrames(const Settings& settings);
// The lowest frame number after `missing` (up to the end frame included)
// whose file exists, found by listing the folder the frames are in; none
// when there is no such frame, or when the pattern puts the number in a
// folder's name rather than the file's.
std::optional<std::int32_t> laterFrame(const Settings& settings, std::int32_t missing);
// The first matte of frames first .. first + count - 1 that would be written
// over one of those frames (the same device and inode: the output folder is
// the input folder, or a link to it, and the names agree), as a message.
std::optional<std::string> matteClash(const Settings& settings, std::int32_t first, std::int32_t count);

// True for names ending in exactly ".exr" or ".EXR".
bool hasExrExtension(const std::string& name);
// base^(1 / gamma).
double gammaCorrect(double base, double gamma);
// Fills the program-wide 256-entry gamma table for that gamma.
void initializeGammaTable(double gamma);
// The program-wide gamma table (empty before the first EXR frame).
const std::vector<unsigned char>& gammaTable();
// An OpenEXR frame as 8-bit BGR through the gamma-2.2 table. Throws what
// the EXR library throws for a file it cannot read.
cv::Mat readOpenEXRToMat(const std::string& name);
// Loads one frame as 8-bit BGR; empty when it cannot be read, with the
// reason in *why when one is known. Memory that runs out is not such a
// reason: std::bad_alloc and OpenCV's "Insufficient memory" leave. (The
// image library reports some failed allocations only as an empty frame.)
cv::Mat loadFrame(const std::string& name, std::string* why);

// ---- matting ---------------------------------------------------------------

struct MattingContext {
    std::string network;
    std::unique_ptr<fastdeploy::vision::matting::MODNet> modnet;
    std::unique_ptr<fastdeploy::vision::matting::PPMatting> ppmatting;
};

// Builds the named network from the files beside the executable. Returns 0,
// or the exit status after printing why it could not ("Unknown network
// type ..." or "Failed to initialize.").
int MattingInit(MattingContext& context, const std::string& exeDir, const std::string& network,
                bool useGpu);
// The matte of one frame; empty, after "Failed to predict." on standard
// error, when the network gives no usable result.
cv::Mat Infer(MattingContext& context, const cv::Mat& frame);
// The result as an 8-bit matte of the frame's size; empty when the result's
// shape and values do not agree.
cv::Mat VisMattingJustAlpha(const cv::Mat& frame, const fastdeploy::vision::MattingResult& result);
// The network's result for one frame, into a result kept from frame to
// frame; false when the network gives none (nothing is printed).
bool InferInto(MattingContext& context, const cv::Mat& frame, fastdeploy::vision::MattingResult& result);
// VisMattingJustAlpha for a frame of that size, into `matte`, with `resized`
// as room for the resized alpha; both are kept by the caller and reused.
// False, with `matte` empty, when the result's shape and values disagree.
bool matteInto(cv::Size frameSize, const fastdeploy::vision::MattingResult& result, cv::Mat& resized,
               cv::Mat& matte);

// "frame_" + n right-aligned in five characters filled with '0' + ".png".
std::string numbername(std::int32_t n);
// numbername into a buffer, allocating nothing.
void numbernameInto(char (&buf)[32], std::int32_t n) noexcept;
// "label: mm:ss" with whole minutes and the seconds left.
std::string timestring(const std::string& label, long seconds);
// "done/total percent% Elapsed: mm:ss Remaining: mm:ss" (total at least 1).
std::string progressLine(std::int32_t done, std::int32_t count, long elapsed);

// Decides when a progress line is due: more than two whole seconds after
// the last one (or after the start).
class ProgressGate {
public:
    bool due(long elapsed) {
        if (elapsed <= last_ + 2) return false;
        last_ = elapsed;
        return true;
    }

private:
    long last_ = 0;
};

// Mattes frames start .. start + count - 1 into the output folder, loading
// the next frame and writing the last matte while the network works on the
// current one; mattes are written in order and each line it prints (frame
// sizes, failures, progress counted from `start`) comes in frame order.
// `firstMatte`, when given, is the temporary of the first frame's matte.
// Returns 0 when every frame gave a matte that was written, else 1. Memory
// that runs out in any step ends the run at once: one line on standard
// error names the step, the mattes written and those that were not, no
// temporary is left, and the result is 1. A thread that cannot start is
// said once (a WARNING line), and the frames go on with fewer.
int matteFrames(const Settings& settings, MattingContext& context, std::int32_t count,
                std::optional<atomic_file::AtomicFile> firstMatte, std::time_t start);

// The whole program; returns the exit status. Memory that runs out before
// the frames are matted ends it as in matteFrames, naming the step.
int run(int argc, const char* const* argv);

}  // namespace dovrath
