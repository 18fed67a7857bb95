/*
 * Turns the C records of the twk_video wrapper into this program's stream facts and per-frame
 * timing, builds the warning texts from what a decoder met, and wraps one wrapper handle in
 * VideoDecoder. `open` reads the info record and the stream list, then refuses files the program
 * cannot read. Each `next_frame` call advances the wrapper, checks the frame size, and runs
 * `frame_timing` and `damage_status`; these carry state between frames in `prev_pts_` and
 * `damage_carried_`. `copy_luma` and `copy_yuv` act on the frame the last successful `next_frame`
 * left current. `tally` merges the wrapper's counters with the decoder's own, and `early_end` and
 * `damage_warning` read that tally once the end has been returned.
 */
#include "io/ffmpeg/decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "core/fmt.hpp"
#include "core/types.hpp"
#include "core/workers.hpp"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
}

// The comparisons below test the wrapper's fields against kNoTimestamp; this stops the build if it
// ever differs from FFmpeg's marker.
static_assert(ffmpeg::kNoTimestamp == AV_NOPTS_VALUE);

namespace ffmpeg {

namespace {

// Text fields of the wrapper's records: up to the NUL (or the field's end),
// with invalid UTF-8 replaced.
std::string text_field(const char* field, std::size_t cap) {
    // The search is bounded by the field's size, so a field with no NUL is read only to its end:
    // cap 8 holding "h264\0..." gives 4 bytes, and 8 bytes with no NUL give all 8.
    const void* nul = std::memchr(field, '\0', cap);
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : cap;
    return fmt::lossy_utf8(std::string_view(field, n));
}

}  // namespace

// Fills every stream fact except stream_index and other_streams, which open takes from the stream
// list. A duration of 3000 in a time base of 1/1000 becomes 3.0 s; a zero or negative duration, or
// a time base that is not positive, leaves duration_seconds empty.
VideoInfo info_from_record(const twk_video_info_t& rec) {
    VideoInfo info;
    info.width = rec.width;
    info.height = rec.height;
    info.rotation = rec.rotation;
    info.codec = text_field(rec.codec_name, sizeof rec.codec_name);
    if (rec.nb_frames > 0) info.frame_count = static_cast<std::uint64_t>(rec.nb_frames);
    info.rate_num = rec.rate_num;
    info.rate_den = rec.rate_den;
    info.time_base_num = rec.time_base_num;
    info.time_base_den = rec.time_base_den;
    if (rec.start_time != kNoTimestamp) info.start_time = rec.start_time;
    if (rec.duration != kNoTimestamp && rec.duration > 0 && rec.time_base_num > 0 && rec.time_base_den > 0)
        info.duration_seconds = static_cast<double>(rec.duration) * static_cast<double>(rec.time_base_num) /
                                static_cast<double>(rec.time_base_den);
    // A negative value in the record means no timecode time, and an empty timecode text means no
    // timecode.
    if (rec.timecode_seconds >= 0.0) info.timecode_seconds = rec.timecode_seconds;
    std::string tc = text_field(rec.timecode, sizeof rec.timecode);
    if (!tc.empty()) info.timecode = std::move(tc);
    info.full_range = rec.color_range == AVCOL_RANGE_JPEG;
    info.color_space = rec.color_space;
    info.color_trc = rec.color_trc;
    info.color_primaries = rec.color_primaries;
    return info;
}

// Status checks run in order, so a frame that both fails to advance and is marked repeated counts
// as not advancing. With prev 1000 and pts 1000, the difference 0 is below 1, so the frame is not
// advancing.
FrameTiming frame_timing(const twk_frame_info_t& rec, const VideoInfo& info,
                         std::optional<std::int64_t>& prev_pts) {
    FrameTiming t;
    t.index = rec.index;
    std::optional<std::int64_t> pts;
    if (rec.pts != kNoTimestamp) pts = rec.pts;

    // Timestamps come from the file: differences saturate rather than wrap.
    if (pts && prev_pts && sat::sub(*pts, *prev_pts) < 1)
        t.status = kStatusNotAdvancing;
    else if (rec.repeat_pict > 0)
        t.status = kStatusRepeated;
    else
        t.status = kStatusNormal;
    // Frames without a timestamp leave prev_pts as it was. One that did not advance still replaces
    // it, so the next frame is compared with the latest timestamp, not the highest.
    if (pts) prev_pts = pts;

    if (pts) {
        const double tb = info.time_base_den == 0 ? 0.0
                                                  : static_cast<double>(info.time_base_num) /
                                                        static_cast<double>(info.time_base_den);
        // With time base 1/90000, start 3000 and pts 9000, the frame sits 6000 units in, so
        // 6000/90000 ≈ 0.067 s.
        const std::int64_t since_start = sat::sub(*pts, info.start_time.value_or(0));
        t.time = tb * static_cast<double>(since_start);
    } else {
        double fps = 0.0;
        if (info.rate_den != 0)
            fps = static_cast<double>(info.rate_num) / static_cast<double>(info.rate_den);
        // Without a timestamp the time comes from the index and rate: index 30 at 30000/1001 gives
        // 30/29.97 ≈ 1.001 s. An unknown or non-positive rate gives 0.
        t.time = (info.rate_den == 0 || !(fps > 0.0)) ? 0.0 : static_cast<double>(rec.index) / fps;
    }
    return t;
}

// Damage is tested before the key-frame case, so a damaged key frame still starts a run. With key,
// damaged P, P, key, the statuses are Normal, Damaged, AfterDamage, Normal.
std::uint8_t damage_status(const twk_frame_info_t& rec, bool& carried) {
    if (rec.decode_errors != 0 || rec.corrupt != 0) {
        carried = true;
        return kStatusDamaged;
    }
    if (rec.key_frame != 0) {
        // Decodes on its own: whatever was lost before does not reach it.
        carried = false;
        return kStatusNormal;
    }
    // A frame refused before this non-key one means its references may be lost, so the run starts
    // even though no delivered frame reported damage.
    if (rec.refused_before > 0) carried = true;
    return carried ? kStatusAfterDamage : kStatusNormal;
}

// A listed frame count decides alone: 10 packets against 30 listed frames is early, and 30 or more
// is not.
std::optional<EarlyEnd> early_end(const VideoInfo& info, const DecodeTally& tally) {
    if (info.frame_count) {
        if (tally.packets >= *info.frame_count) return std::nullopt;
        EarlyEnd e;
        e.listed_frames = info.frame_count;
        e.held_packets = tally.packets;
        return e;
    }
    if (!info.duration_seconds || info.rate_den <= 0 || info.rate_num <= 0 || info.time_base_den <= 0 ||
        info.time_base_num <= 0)
        return std::nullopt;
    // The frame interval in seconds: a rate of 25/1 gives 0.04. So 1.2 s stated against packets
    // ending at 0.40 s falls 0.8 s short, more than 0.06, and counts as early.
    const double interval = static_cast<double>(info.rate_den) / static_cast<double>(info.rate_num);
    double ends_at = 0;
    // With no packet end known, ends_at stays 0, so any stated duration above a frame and a half
    // counts as early.
    if (tally.end_pts) {
        const double tb = static_cast<double>(info.time_base_num) / static_cast<double>(info.time_base_den);
        ends_at = tb * static_cast<double>(sat::sub(*tally.end_pts, info.start_time.value_or(0)));
    }
    // Written as a negated comparison, so a NaN difference also returns nothing.
    if (!(*info.duration_seconds - ends_at > 1.5 * interval)) return std::nullopt;
    EarlyEnd e;
    e.stated_seconds = info.duration_seconds;
    // Packets ending before the stream's start would give a negative time; the report clamps it at
    // 0.
    e.ends_at = std::max(ends_at, 0.0);
    return e;
}

// The form follows the EarlyEnd: a listed frame count picks the frame wording, anything else the
// seconds wording.
std::string early_end_text(const std::filesystem::path& path, const EarlyEnd& end) {
    if (end.listed_frames)
        return fmt::format("{} ends early: it holds {} of the {} frames its container lists", path,
                           end.held_packets, *end.listed_frames);
    return fmt::format("{} ends early: its frames stop at {:.2} s of the {:.2} s its container states", path,
                       end.ends_at, end.stated_seconds.value_or(0.0));
}

namespace {

std::string frames_word(std::uint64_t n) { return n == 1 ? "frame" : "frames"; }

}  // namespace

std::string other_streams_warning(std::string_view what, const std::filesystem::path& path, const VideoInfo& info) {
    if (info.other_streams.empty()) return {};
    std::string others;
    for (const auto& st : info.other_streams) {
        if (!others.empty()) others += ", ";
        others += fmt::format("stream {} ({}x{})", st.index, st.width, st.height);
    }
    // The count adds one for the chosen stream, which other_streams leaves out.
    return fmt::format("{} {} holds {} video streams: using stream {} ({}x{}), not {}. FFmpeg ranks a stream marked "
                       "default first, then one with more frames, then the higher bit rate; to use another stream, "
                       "extract it first (ffmpeg -i IN -map 0:N -c copy OUT)",
                       what, path, info.other_streams.size() + 1, info.stream_index, info.width, info.height, others);
}

std::string damage_text(const DecodeTally& tally) {
    std::string out;
    // Joins the items with ", " so only the non-zero ones appear, in the order of the tests below.
    auto item = [&out](std::string s) {
        if (!out.empty()) out += ", ";
        out += s;
    };
    if (tally.damaged != 0)
        item(fmt::format("{} {} the decoder reported damaged (it filled in pixels it could not decode)", tally.damaged,
                         frames_word(tally.damaged)));
    if (tally.after_damage != 0)
        item(fmt::format("{} {} predicted from damaged or lost ones before the next key frame", tally.after_damage,
                         frames_word(tally.after_damage)));
    if (tally.refused != 0)
        item(fmt::format("{} {} it could not decode at all", tally.refused, frames_word(tally.refused)));
    if (tally.undelivered != 0)
        item(fmt::format("{} {} the decoder never delivered", tally.undelivered, frames_word(tally.undelivered)));
    return out;
}

// The lost frames are added to both counts. Suppose left_out is 10 and there are 100 frames, 1
// refused and 3 undelivered. The text then reads "14 of its 104 frames"; with none lost it reads
// "10 of its 100 decoded frames".
std::string damage_warning(const std::filesystem::path& path, std::uint64_t left_out, const DecodeTally& tally,
                           std::string_view what) {
    const std::string damage = damage_text(tally);
    if (damage.empty()) return {};
    // "decoded" only while every frame counted was: lost frames never were.
    return fmt::format("{} is damaged: {} of its {} {}frames left out of the {} ({})", path,
                       left_out + tally.lost(), tally.promised(), tally.lost() == 0 ? "decoded " : "",
                       what, damage);
}

// Accepts both the wrapper's own out-of-memory code and FFmpeg's, since either can come back from
// a wrapper call.
bool out_of_memory_code(std::int32_t code) { return code == TWK_ERR_NOMEM || code == AVERROR(ENOMEM); }

namespace {

// A code that means memory ran out ends the run the way any failed
// allocation does.
void throw_if_out_of_memory(std::int32_t code) {
    if (out_of_memory_code(code)) throw std::bad_alloc();
}

}  // namespace

void set_ffmpeg_log_verbosity(std::uint8_t level) { twk_video_log_verbosity(level); }

error::Result<VideoDecoder> VideoDecoder::open(const std::filesystem::path& path) {
    // The wrapper gets a C string, so a path with an embedded NUL would be cut short and name
    // another file. It is refused instead.
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos)
        return std::unexpected(error::Error::invalid(path, "path contains an interior NUL"));

    std::int32_t code = 0;
    twk_video_t* handle = twk_video_open(native.c_str(), &code);
    if (handle == nullptr) {
        // EAGAIN: the decoder was refused even one thread of its own (the
        // wrapper tried with fewer, down to none). That says nothing about
        // the file, nor about memory.
        if (code == AVERROR(EAGAIN))
            return std::unexpected(error::Error::invalid(
                path, "cannot start the video decoder: the system refused it a thread (" +
                          std::string(twk_strerror(code)) + ")"));
        // Runs after the EAGAIN case and before the generic error, so memory exhaustion ends the
        // run and is never reported as a bad file.
        throw_if_out_of_memory(code);
        return std::unexpected(error::Error::invalid(
            path, fmt::format("ffmpeg: {} (code {})", twk_strerror(code), code)));
    }

    // A positive value is the thread count the decoder was cut to; 1 is worded as no threads of
    // its own.
    if (const std::int32_t threads = twk_video_threads_cut_to(handle); threads > 0) {
        // Said once a run: every video of the run meets the same limit.
        static std::atomic<bool> said{false};
        // The atomic exchange lets exactly one caller, even among concurrent opens, see false and
        // report.
        if (!said.exchange(true))
            workers::report_shortfall(fmt::format(
                "{}: the system refused the video decoder the threads it asked for; it goes on with {}", path,
                threads == 1 ? std::string("none of its own") : std::to_string(threads) + " threads"));
    }

    twk_video_info_t rec;
    // Zeroed first so any field the wrapper leaves unset reads as zero.
    std::memset(&rec, 0, sizeof rec);
    twk_video_info(handle, &rec);

    VideoDecoder d;
    d.path_ = path;
    // From here on the handle belongs to d, so each early return below closes it through d's
    // destructor.
    d.handle_ = handle;
    // Frames are read a byte per pixel from their first plane; a format that
    // stores it otherwise (monob, 10-bit, packed RGB) is no depth or colour
    // video this program can read. A format still unknown here is checked
    // again on every copy.
    if (rec.pix_fmt >= 0 && !twk_pix_fmt_supported(rec.pix_fmt))
        return std::unexpected(error::Error::invalid(
            path, fmt::format("unsupported pixel format {}: frames must hold one byte per pixel in their first plane",
                              twk_pix_fmt_name(rec.pix_fmt))));
    d.info = info_from_record(rec);
    {
        // A first call with no buffer returns the stream count, and a negative count becomes an
        // empty list. The second call fills the vector.
        const std::int32_t n = twk_video_streams(handle, nullptr, 0);
        std::vector<twk_stream_info_t> streams(static_cast<std::size_t>(std::max(n, 0)));
        twk_video_streams(handle, streams.data(), static_cast<std::int32_t>(streams.size()));
        for (const auto& st : streams) {
            if (st.chosen)
                d.info.stream_index = st.index;
            else
                d.info.other_streams.push_back({st.index, st.width, st.height});
        }
    }
    if (d.info.width == 0 || d.info.height == 0)
        return std::unexpected(error::Error::invalid(path, "stream reports a zero-sized frame"));
    // info holds the display size, but frames arrive unrotated. A 90-degree video shown at
    // 1080x1920 therefore decodes at 1920x1080, and that coded size is what next_frame compares
    // against.
    const bool quarter = d.info.rotation == 90 || d.info.rotation == 270;
    d.coded_width_ = static_cast<std::int32_t>(quarter ? d.info.height : d.info.width);
    d.coded_height_ = static_cast<std::int32_t>(quarter ? d.info.width : d.info.height);
    return d;
}

// The handle and current-frame flag move across, and the source is left with a null handle. Its
// destructor then passes nullptr to twk_video_close rather than closing the handle twice.
VideoDecoder::VideoDecoder(VideoDecoder&& other) noexcept
    : info(std::move(other.info)),
      prev_pts_(other.prev_pts_),
      damage_carried_(other.damage_carried_),
      damaged_(other.damaged_),
      after_damage_(other.after_damage_),
      path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      has_frame_(std::exchange(other.has_frame_, false)),
      at_end_(other.at_end_),
      coded_width_(other.coded_width_),
      coded_height_(other.coded_height_) {}

// The self-check keeps the handle from being closed and then taken back. Otherwise the current
// handle is closed before the other's is taken.
VideoDecoder& VideoDecoder::operator=(VideoDecoder&& other) noexcept {
    if (this != &other) {
        twk_video_close(handle_);
        info = std::move(other.info);
        prev_pts_ = other.prev_pts_;
        damage_carried_ = other.damage_carried_;
        damaged_ = other.damaged_;
        after_damage_ = other.after_damage_;
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        has_frame_ = std::exchange(other.has_frame_, false);
        at_end_ = other.at_end_;
        coded_width_ = other.coded_width_;
        coded_height_ = other.coded_height_;
    }
    return *this;
}

VideoDecoder::~VideoDecoder() { twk_video_close(handle_); }

// The wrapper returns 0 at the end, a negative code on failure and a positive value for a frame.
// Each failure clears has_frame_, so later copies refuse instead of reading a stale frame.
error::Result<std::optional<FrameTiming>> VideoDecoder::next_frame() {
    twk_frame_info_t rec;
    std::memset(&rec, 0, sizeof rec);
    const std::int32_t rc = twk_video_next(handle_, &rec);
    if (rc == 0) {
        has_frame_ = false;
        // Once set, tally starts counting undelivered frames.
        at_end_ = true;
        return std::optional<FrameTiming>{};
    }
    if (rc < 0) {
        has_frame_ = false;
        throw_if_out_of_memory(rc);
        return std::unexpected(error::Error::invalid(
            path_, fmt::format("decode failed: {} ({})", twk_strerror(rc), rc)));
    }
    // Every caller's buffers are sized from the stream at open; a frame of
    // another size would be copied past their end.
    if (rec.width != coded_width_ || rec.height != coded_height_) {
        has_frame_ = false;
        return std::unexpected(error::Error::invalid(
            path_, fmt::format("frame size changed mid-stream: frame {} is {}x{}, the stream {}x{}",
                               rec.index, rec.width, rec.height, coded_width_, coded_height_)));
    }
    has_frame_ = true;
    FrameTiming t = frame_timing(rec, info, prev_pts_);
    // Damage outranks the timing statuses: such a frame is counted as damaged.
    if (const std::uint8_t d = damage_status(rec, damage_carried_); d != kStatusNormal) {
        t.status = d;
        // Adds to the counter matching the damage status, which tally reports as damaged or
        // after_damage.
        ++(d == kStatusDamaged ? damaged_ : after_damage_);
    }
    return std::optional<FrameTiming>{t};
}

// Negative wrapper counts are clamped at 0. With 100 packets, 90 frames and 2 refused at the end,
// undelivered is 8.
DecodeTally VideoDecoder::tally() const {
    twk_video_stats_t st;
    std::memset(&st, 0, sizeof st);
    twk_video_stats(handle_, &st);
    DecodeTally t;
    t.frames = static_cast<std::uint64_t>(std::max<std::int64_t>(st.frames, 0));
    t.damaged = damaged_;
    t.after_damage = after_damage_;
    t.refused = static_cast<std::uint64_t>(std::max<std::int64_t>(st.refused, 0));
    t.packets = static_cast<std::uint64_t>(std::max<std::int64_t>(st.packets, 0));
    if (at_end_ && t.packets > t.frames + t.refused) t.undelivered = t.packets - t.frames - t.refused;
    if (st.end_pts != kNoTimestamp) t.end_pts = st.end_pts;
    return t;
}

error::Result<void> VideoDecoder::copy_luma(std::span<std::uint8_t> buffer) {
    // Computed in 64 bits so width times height cannot overflow before the size check. The buffer
    // is checked before the frame, and the width is passed as the row stride.
    const std::uint64_t needed = std::uint64_t{info.width} * std::uint64_t{info.height};
    if (buffer.size() < needed)
        return std::unexpected(error::Error::invalid(
            path_, fmt::format("luma buffer too small: {} < {}", buffer.size(), needed)));
    if (!has_frame_)
        return std::unexpected(error::Error::invalid(path_, "copy_luma called with no current frame"));
    return check(path_, twk_video_copy_luma(handle_, buffer.data(),
                                            static_cast<std::int32_t>(info.width)));
}

// Asks the wrapper for the current frame's chroma size, clamping negative values at 0.
error::Result<std::pair<std::uint32_t, std::uint32_t>> VideoDecoder::chroma_size() const {
    std::int32_t cw = 0;
    std::int32_t ch = 0;
    if (auto r = check(path_, twk_video_chroma_size(handle_, &cw, &ch)); !r)
        return std::unexpected(r.error());
    return std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(std::max(cw, 0)),
                                                   static_cast<std::uint32_t>(std::max(ch, 0))};
}

error::Result<void> VideoDecoder::copy_yuv(std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                                           std::span<std::uint8_t> v) {
    if (!has_frame_)
        return std::unexpected(error::Error::invalid(path_, "copy_yuv called with no current frame"));
    // Queried on each call, so U and V are sized for the current frame. Both are packed at the
    // chroma width cw per row.
    auto size = chroma_size();
    if (!size) return std::unexpected(size.error());
    const auto [cw, ch] = *size;
    const std::uint64_t y_size = std::uint64_t{info.width} * std::uint64_t{info.height};
    const std::uint64_t c_size = std::uint64_t{cw} * std::uint64_t{ch};
    if (y.size() < y_size || u.size() < c_size || v.size() < c_size)
        return std::unexpected(error::Error::invalid(
            path_, fmt::format("yuv buffers too small: {}/{} {}/{} {}/{}", y.size(), y_size,
                               u.size(), c_size, v.size(), c_size)));
    return check(path_, twk_video_copy_yuv(handle_, y.data(), static_cast<std::int32_t>(info.width),
                                           u.data(), static_cast<std::int32_t>(cw), v.data(),
                                           static_cast<std::int32_t>(cw)));
}

// Every wrapper status goes through here, so the out-of-memory rule applies to the copies and the
// chroma query alike.
error::Result<void> VideoDecoder::check(const std::filesystem::path& path, std::int32_t code) {
    if (code == 0) return {};
    throw_if_out_of_memory(code);
    return std::unexpected(
        error::Error::invalid(path, fmt::format("{} ({})", twk_strerror(code), code)));
}

}  // namespace ffmpeg
