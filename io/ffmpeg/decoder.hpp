// One open video as the point-cloud program sees it: the stream's facts, one
// frame at a time with its presentation time and whether it is usable, and
// the current frame's planes copied in display orientation into the caller's
// buffers. Every failure is a file error naming the video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "io/error.hpp"
#include "io/ffmpeg/wrapper.h"

namespace ffmpeg {

// One video stream of a file, by its index in the file.
struct StreamSize {
    std::int32_t index = 0;
    std::uint32_t width = 0;  // display size
    std::uint32_t height = 0;
};

struct VideoInfo {
    std::uint32_t width = 0;   // display size: already swapped for 90 / 270
    std::uint32_t height = 0;
    std::int32_t rotation = 0;  // clockwise degrees: 0, 90, 180, 270
    std::string codec;
    std::optional<std::uint64_t> frame_count;  // only when the container states > 0
    std::int32_t rate_num = 0;  // may be 0/0
    std::int32_t rate_den = 0;
    std::int32_t time_base_num = 0;
    std::int32_t time_base_den = 0;
    std::optional<std::int64_t> start_time;  // time-base units
    // The stream's duration (the container's when a one-stream file states
    // it only there), in seconds; none when neither states one.
    std::optional<double> duration_seconds;
    std::optional<double> timecode_seconds;  // time of day of the first frame
    std::optional<std::string> timecode;
    bool full_range = false;
    std::int32_t color_space = 0;
    std::int32_t color_trc = 0;
    std::int32_t color_primaries = 0;
    // The decoded stream's index in the file, and the file's other video
    // streams (cover pictures aside), which are never decoded.
    std::int32_t stream_index = 0;
    std::vector<StreamSize> other_streams;
};

// FFmpeg's marker for "no timestamp" (AV_NOPTS_VALUE), as the wrapper's
// records carry it.
inline constexpr std::int64_t kNoTimestamp = std::numeric_limits<std::int64_t>::min();

// A frame's usability. Callers use only Normal frames.
inline constexpr std::uint8_t kStatusNormal = 0;
inline constexpr std::uint8_t kStatusNotAdvancing = 1;  // pts not past the previous one
inline constexpr std::uint8_t kStatusRepeated = 2;      // marked to be shown again
// The decoder reports damage in the frame: it concealed errors (filled in
// pixels it could not decode) or marks the frame corrupt.
inline constexpr std::uint8_t kStatusDamaged = 3;
// Predicted from a damaged or lost frame, before the next key frame: the
// invented pixels carry over into it without the decoder saying so.
inline constexpr std::uint8_t kStatusAfterDamage = 4;

struct FrameTiming {
    std::int64_t index = 0;  // among the decoded frames, from 0
    double time = 0;         // presentation time in seconds from the stream's start
    std::uint8_t status = kStatusNormal;
};

// The stream facts as the decoder keeps them, from the wrapper's record.
VideoInfo info_from_record(const twk_video_info_t& rec);

// Timing of one frame record, a pure function of the record, the stream's
// facts and the previous timestamp, which it advances (every frame with a
// timestamp becomes the previous one, also one that did not advance).
FrameTiming frame_timing(const twk_frame_info_t& rec, const VideoInfo& info,
                         std::optional<std::int64_t>& prev_pts);

// The damage part of a frame's status (0, kStatusDamaged or
// kStatusAfterDamage), a pure function of the record and of whether damage
// is still carried over from earlier frames, which it updates: damage or a
// lost frame starts a damaged run, an undamaged key frame ends it.
std::uint8_t damage_status(const twk_frame_info_t& rec, bool& carried);

// What one decoder met on its way through the file. Every packet read
// promises a frame: it was delivered, refused, or never delivered.
struct DecodeTally {
    std::uint64_t frames = 0;        // frames delivered
    std::uint64_t damaged = 0;       // of them, of status kStatusDamaged
    std::uint64_t after_damage = 0;  // of them, of status kStatusAfterDamage
    std::uint64_t refused = 0;       // packets the decoder could not decode: no frame came of them
    // Packets read to the end of the stream that the decoder neither refused
    // nor turned into a frame (packets - frames - refused, 0 when the frames
    // outnumber them): the decoder dropped the frames it could not rebuild,
    // those predicted from a lost key frame for instance, without a word.
    // Counted once the end has been reached; before, frames still inside the
    // decoder would pass for lost.
    std::uint64_t undelivered = 0;
    std::uint64_t packets = 0;       // packets of the stream read
    std::optional<std::int64_t> end_pts;  // end of the latest packet, time-base units

    // Frames the packets promised that never came out of the decoder.
    std::uint64_t lost() const { return refused + undelivered; }
    // Frames the packets promised: those delivered and those lost.
    std::uint64_t promised() const { return frames + lost(); }
};

// How a file that stops before its container's end shows: fewer packets than
// the frames the container lists, or packets that end well before the
// duration it states.
struct EarlyEnd {
    std::optional<std::uint64_t> listed_frames;  // with held_packets
    std::uint64_t held_packets = 0;
    std::optional<double> stated_seconds;  // with ends_at
    double ends_at = 0;
};

// Whether a file read to its end stopped early, from the stream's facts and
// what was read. The frame count decides where the container lists one;
// otherwise the packets' end must fall more than a frame and a half short of
// the stated duration (the rate being known).
std::optional<EarlyEnd> early_end(const VideoInfo& info, const DecodeTally& tally);

// "{path} ends early: it holds 10 of the 30 frames its container lists" or
// "... its frames stop at 0.40 s of the 1.20 s its container states".
std::string early_end_text(const std::filesystem::path& path, const EarlyEnd& end);

// The warning for a file with more than one video stream, or empty when it
// has one: "{what} {path} holds 2 video streams: using stream 1 (512x384),
// not stream 0 (256x192). ..." with how FFmpeg chose and how to use
// another.
std::string other_streams_warning(std::string_view what, const std::filesystem::path& path, const VideoInfo& info);

// The damage of a tally in words, the non-zero items only, for instance
// "2 frames the decoder reported damaged (it filled in pixels it could not
// decode), 8 frames predicted from damaged ones, 1 frame it could not decode
// at all, 32 frames the decoder never delivered"; empty when there was none.
std::string damage_text(const DecodeTally& tally);

// The warning for a damaged video, or empty when the tally holds no damage:
// "{path} is damaged: {n} of its {m} decoded frames left out of the {what}
// ({damage_text})", where n is `left_out` (the delivered frames not used for
// their damage) and m the frames delivered. Frames that never came out are
// counted in with both, and m is then "its {m} frames": every frame the
// packets promised is accounted for.
std::string damage_warning(const std::filesystem::path& path, std::uint64_t left_out, const DecodeTally& tally,
                           std::string_view what);

// Whether a wrapper or FFmpeg code means that memory ran out (the wrapper's
// -1003 or FFmpeg's AVERROR(ENOMEM)); the decoder throws std::bad_alloc for
// such a code instead of calling the file bad.
bool out_of_memory_code(std::int32_t code);

// FFmpeg's own log lines: shown at level 3 (-vv) and above, silenced below.
void set_ffmpeg_log_verbosity(std::uint8_t level);

// Running out of memory in FFmpeg or the wrapper is never a file error: every
// operation below throws std::bad_alloc for it, as an allocation of the
// program's own would, so that the run ends as out of memory and the frame
// is neither counted as damaged nor the file called undecodable. A decoder
// refused the threads it asks for goes on with fewer (said once a run,
// through workers::report_shortfall); one refused every thread fails to
// open with an error that says so.
class VideoDecoder {
public:
    static error::Result<VideoDecoder> open(const std::filesystem::path& path);

    VideoDecoder(VideoDecoder&& other) noexcept;
    VideoDecoder& operator=(VideoDecoder&& other) noexcept;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    ~VideoDecoder();  // closes the wrapper handle

    // The next frame's timing, nothing at the end of the stream, or the error.
    // A frame whose decoded size differs from the stream's size at open is
    // refused, so that buffers sized from `info` are never overrun.
    error::Result<std::optional<FrameTiming>> next_frame();

    // The current frame's luma: width bytes per row, height rows, no gaps.
    error::Result<void> copy_luma(std::span<std::uint8_t> buffer);
    // Y packed at width per row; U and V at the display chroma width.
    error::Result<void> copy_yuv(std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                                 std::span<std::uint8_t> v);
    // Display chroma plane size of the current frame, each clamped at 0.
    error::Result<std::pair<std::uint32_t, std::uint32_t>> chroma_size() const;

    // Code 0 is success; an out-of-memory code throws std::bad_alloc; any
    // other becomes Invalid "{text} ({code})".
    static error::Result<void> check(const std::filesystem::path& path, std::int32_t code);

    const std::filesystem::path& path() const { return path_; }
    bool has_frame() const { return has_frame_; }
    const std::optional<std::int64_t>& prev_pts() const { return prev_pts_; }
    // What was read so far; complete once next_frame has returned the end.
    DecodeTally tally() const;
    twk_video_t* handle() const { return handle_; }

    VideoInfo info;

private:
    VideoDecoder() = default;

    std::optional<std::int64_t> prev_pts_;
    bool damage_carried_ = false;
    std::uint64_t damaged_ = 0;
    std::uint64_t after_damage_ = 0;
    std::filesystem::path path_;
    twk_video_t* handle_ = nullptr;
    bool has_frame_ = false;
    bool at_end_ = false;  // next_frame returned the end of the stream
    // Decoded (unrotated) size at open; every frame must match it.
    std::int32_t coded_width_ = 0;
    std::int32_t coded_height_ = 0;
};

}  // namespace ffmpeg
