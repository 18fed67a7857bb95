// The FFmpeg wrapper: one file, one video stream, decoded forward.
#include "io/ffmpeg/wrapper.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/types.hpp"
#include "io/ffmpeg/compat.h"
#include "io/ffmpeg/wrapper_detail.hpp"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

struct twk_video {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int32_t stream_index = -1;
    int64_t next_index = 0;
    int32_t draining = 0;
    int32_t ended = 0;
    int32_t frame_ready = 0;
    int32_t rotation = 0;
    // Decoded size of the stream at open. Callers size their buffers from
    // it, so a frame of any other size is never copied.
    int32_t open_width = 0;
    int32_t open_height = 0;
    // What was read: the stream's packets, those the decoder refused (in all
    // and since the last delivered frame), and the latest packet's end.
    int64_t packets = 0;
    int64_t refused = 0;
    int32_t refused_pending = 0;
    int64_t end_pts = AV_NOPTS_VALUE;
    // Frame buffers the decoder (or one of its threads) could not get for
    // want of memory; read and written through std::atomic_ref.
    int32_t buffer_failures = 0;
    // The decoder threads the open settled for after the system refused
    // the threads FFmpeg chose; 0 when it refused none.
    int32_t threads_cut_to = 0;
};

namespace ffmpeg::detail {

std::int32_t rotation_from_angle(double ccw_degrees) {
    if (!std::isfinite(ccw_degrees)) return 0;
    const std::int64_t quarter_turns = sat::to_i64(std::round(ccw_degrees / -90.0));
    const std::int64_t q = ((quarter_turns % 4) + 4) % 4;
    return static_cast<std::int32_t>(q * 90);
}

std::int32_t rotate_plane(const std::uint8_t* src, std::ptrdiff_t src_stride, std::int32_t w,
                          std::int32_t h, std::uint8_t* dst, std::int32_t dst_stride,
                          std::int32_t rotation) {
    const bool quarter = rotation == 90 || rotation == 270;
    if (!quarter && rotation != 0 && rotation != 180) return TWK_ERR_INVALID;
    if (dst_stride < (quarter ? h : w)) return TWK_ERR_INVALID;
    if (w <= 0 || h <= 0) return TWK_OK;
    const std::ptrdiff_t ds = dst_stride;
    auto at = [&](std::int32_t r, std::int32_t c) { return src[r * src_stride + c]; };
    switch (rotation) {
        case 0:
            for (std::int32_t r = 0; r < h; ++r)
                std::memcpy(dst + r * ds, src + r * src_stride, static_cast<std::size_t>(w));
            break;
        case 90:  // clockwise quarter turn: out[j][k] = src[h-1-k][j]
            for (std::int32_t j = 0; j < w; ++j) {
                std::uint8_t* out = dst + j * ds;
                for (std::int32_t k = 0; k < h; ++k) out[k] = at(h - 1 - k, j);
            }
            break;
        case 180:
            for (std::int32_t i = 0; i < h; ++i) {
                std::uint8_t* out = dst + i * ds;
                for (std::int32_t k = 0; k < w; ++k) out[k] = at(h - 1 - i, w - 1 - k);
            }
            break;
        case 270:  // counter-clockwise quarter turn: out[j][k] = src[k][w-1-j]
            for (std::int32_t j = 0; j < w; ++j) {
                std::uint8_t* out = dst + j * ds;
                for (std::int32_t k = 0; k < h; ++k) out[k] = at(k, w - 1 - j);
            }
            break;
    }
    return TWK_OK;
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d": blanks, an optional sign, at least one digit. A value outside the
// 32-bit range fails instead of overflowing.
bool scan_int(std::string_view text, std::size_t& pos, std::int32_t& out) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const std::size_t first = pos;
    std::int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
        ++pos;
    }
    if (pos == first) return false;
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() ||
        value < std::numeric_limits<std::int32_t>::min())
        return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

bool scan_literal(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<TimecodeFields> scan_timecode(std::string_view text) {
    TimecodeFields f;
    std::size_t pos = 0;
    if (!scan_int(text, pos, f.hours) || !scan_literal(text, pos, ':') ||
        !scan_int(text, pos, f.minutes) || !scan_literal(text, pos, ':') ||
        !scan_int(text, pos, f.seconds))
        return std::nullopt;
    if (pos >= text.size()) return std::nullopt;
    f.separator = text[pos++];
    if (!scan_int(text, pos, f.frames)) return std::nullopt;
    return f;
}

std::optional<double> timecode_seconds(std::string_view text, std::int32_t rate_num,
                                       std::int32_t rate_den) {
    const auto f = scan_timecode(text);
    if (!f) return std::nullopt;
    if (f->separator != ':' && f->separator != ';') return std::nullopt;
    if (f->hours < 0 || f->minutes < 0 || f->seconds < 0 || f->frames < 0) return std::nullopt;
    double fps = 30.0;
    if (rate_den >= 1) {
        const double q = static_cast<double>(rate_num) / static_cast<double>(rate_den);
        if (q > 0) fps = q;
    }
    return static_cast<double>(f->hours) * 3600.0 + static_cast<double>(f->minutes) * 60.0 +
           static_cast<double>(f->seconds) + static_cast<double>(f->frames) / fps;
}

std::int32_t chroma_extent(std::int32_t luma, int shift) {
    if (luma <= 0) return 0;
    const std::int64_t step = std::int64_t{1} << shift;
    return static_cast<std::int32_t>((std::int64_t{luma} + step - 1) >> shift);
}

namespace {
std::atomic<FailHook> g_fail_hook{nullptr};
}

FailHook set_fail_hook(FailHook hook) { return g_fail_hook.exchange(hook); }

}  // namespace ffmpeg::detail

namespace {

using ffmpeg::detail::Call;

// The injected result for a call: 0 (make the call) or a negative code.
int injected(Call call) {
    const ffmpeg::detail::FailHook hook = ffmpeg::detail::g_fail_hook.load(std::memory_order_relaxed);
    if (hook == nullptr) return 0;
    const int rc = hook(call);
    return rc < 0 ? rc : 0;
}

// FFmpeg's calls through the injection point: the hook's failure, or the
// call's own result; an allocation gives nullptr when failed.
template <class Fn>
int ffmpeg_call(Call call, Fn&& fn) {
    if (const int rc = injected(call); rc < 0) return rc;
    return fn();
}

template <class Fn>
auto ffmpeg_alloc(Fn&& fn) -> decltype(fn()) {
    if (injected(Call::Alloc) < 0) return nullptr;
    return fn();
}

using ffmpeg::detail::chroma_extent;

void release(twk_video_t* v) {
    if (v == nullptr) return;
    if (v->frame != nullptr) av_frame_free(&v->frame);
    if (v->packet != nullptr) av_packet_free(&v->packet);
    if (v->decoder != nullptr) avcodec_free_context(&v->decoder);
    if (v->format != nullptr) avformat_close_input(&v->format);
    std::free(v);
}

twk_video_t* fail(twk_video_t* v, int32_t code, int32_t* err) {
    release(v);
    if (err != nullptr) *err = code;
    return nullptr;
}

int32_t stream_rotation_degrees(const AVStream* st) {
    std::size_t size = 0;
    const std::uint8_t* matrix = ffmpeg::compat::display_matrix(st, &size);
    if (matrix == nullptr || size < 9 * sizeof(int32_t)) return 0;
    int32_t m[9];
    std::memcpy(m, matrix, sizeof m);  // side data carries no alignment promise
    return ffmpeg::detail::rotation_from_angle(av_display_rotation_get(m));
}

bool quarter_turn(int32_t rotation) { return rotation == 90 || rotation == 270; }

bool frame_matches_stream(const twk_video_t* v) {
    return v->frame->width == v->open_width && v->frame->height == v->open_height;
}

// Plane 0 holds one byte per pixel: the only layout the plane copies read.
// Bit-packed formats (monob, rgb4), wider samples (10-bit, 16-bit) and
// interleaved ones (yuyv422, rgb24) hold rows of another length than the
// width, and a copy of width bytes per row would read past or beside them.
bool first_plane_bytes(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (d == nullptr || d->nb_components == 0) return false;
    if ((d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) != 0) return false;
    bool any = false;
    for (int c = 0; c < d->nb_components; ++c) {
        if (d->comp[c].plane != 0) continue;
        if (d->comp[c].step != 1) return false;
        any = true;
    }
    return any;
}

int32_t copy_plane(const AVFrame* frame, int plane, uint8_t* dst, int32_t dst_stride,
                   int32_t plane_width, int32_t plane_height, int32_t rotation) {
    if (frame->data[plane] == nullptr) return TWK_ERR_PIXFMT;
    // Rows may run bottom-up (a negative line size); either way each must
    // hold the bytes the copy reads from it.
    const std::int64_t row = frame->linesize[plane];
    if ((row < 0 ? -row : row) < plane_width) return TWK_ERR_INVALID;
    return ffmpeg::detail::rotate_plane(frame->data[plane], frame->linesize[plane], plane_width,
                                        plane_height, dst, dst_stride, rotation);
}

bool planar_yuv8(int format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
            return true;
        default:
            return false;
    }
}

// The verbosity FFmpeg's logger was set to: -1 until the program says.
std::atomic<int32_t> g_log_level{-1};

void apply_log_level(int32_t level) { av_log_set_level(level >= 3 ? AV_LOG_INFO : AV_LOG_QUIET); }

// A program that never chose keeps FFmpeg quiet: its damage reports are
// counted and said in the program's own words instead.
void default_log_level() {
    int32_t unset = -1;
    if (g_log_level.compare_exchange_strong(unset, 1)) apply_log_level(1);
}

// The decoder refused a packet as invalid data: its frame is lost, decoding
// goes on. Any other failure ends the decoding.
bool refused_packet(int rc) { return rc == AVERROR_INVALIDDATA; }

// FFmpeg's H.264 decoder does not pass on every failed allocation: one in
// the middle of a frame (its buffer, its tables) ends as "no frame" and a
// refused packet, or as frames it conceals or never delivers, exactly as
// damage in the file does. Two things tell the one from the other. Every
// frame buffer is got through counted_get_buffer, which counts the failures
// (deterministic, from any of the decoder's threads). And whenever the
// decoder shows damage, memory_to_spare checks that a few frames' worth can
// still be allocated: when it cannot, the damage is taken for what memory
// running out looks like, and the call fails with AVERROR(ENOMEM).
int counted_get_buffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    const int rc = ffmpeg_call(Call::GetBuffer, [&] { return avcodec_default_get_buffer2(ctx, frame, flags); });
    if (rc == AVERROR(ENOMEM) && ctx->opaque != nullptr)
        std::atomic_ref<int32_t>(static_cast<twk_video_t*>(ctx->opaque)->buffer_failures).fetch_add(1);
    return rc;
}

bool buffers_failed(twk_video_t* v) { return std::atomic_ref<int32_t>(v->buffer_failures).load() != 0; }

// The probe: four frames of the stream's size, from 8 MiB to 256 MiB (far
// below FFmpeg's largest allocation, so that a huge frame size alone never
// passes for memory running out).
bool memory_to_spare(const twk_video_t* v) {
    const std::size_t frame = static_cast<std::size_t>(std::max(v->open_width, 1)) *
                              static_cast<std::size_t>(std::max(v->open_height, 1)) * 3 / 2;
    const std::size_t probe = std::clamp<std::size_t>(4 * frame, std::size_t{8} << 20, std::size_t{256} << 20);
    if (injected(Call::SpareMemory) < 0) return false;
    void* p = av_malloc(probe);
    if (p == nullptr) return false;
    av_free(p);
    return true;
}

// More refusals in a row than any damaged stretch produces means the decoder
// is not moving on: the error is returned rather than looping for ever.
constexpr int kMaxRefusalsInARow = 1 << 16;

void copy_text(char* dst, std::size_t cap, const char* src) {
    std::memset(dst, 0, cap);
    if (src != nullptr) std::snprintf(dst, cap, "%s", src);
}

}  // namespace

extern "C" {

twk_video_t* twk_video_open(const char* path, int32_t* err) {
    default_log_level();
    if (path == nullptr) return fail(nullptr, TWK_ERR_INVALID, err);
    auto* v = static_cast<twk_video_t*>(std::calloc(1, sizeof(twk_video_t)));
    if (v == nullptr) return fail(nullptr, TWK_ERR_NOMEM, err);
    v->stream_index = -1;

    // Paths name local files: the "file:" prefix keeps a name such as
    // "take:1.mp4" or "concat:a" from being read as a protocol, and the
    // whitelist stops a container from reaching out to any other protocol.
    const std::string url = std::string("file:") + path;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int rc = ffmpeg_call(Call::OpenInput,
                         [&] { return avformat_open_input(&v->format, url.c_str(), nullptr, &options); });
    av_dict_free(&options);
    if (rc < 0) return fail(v, rc, err);

    rc = ffmpeg_call(Call::FindStreamInfo, [&] { return avformat_find_stream_info(v->format, nullptr); });
    if (rc < 0) return fail(v, rc, err);

    const AVCodec* codec = nullptr;
    rc = av_find_best_stream(v->format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (rc < 0 || codec == nullptr) return fail(v, TWK_ERR_NO_VIDEO, err);
    v->stream_index = rc;
    const AVStream* st = v->format->streams[rc];

    // FFmpeg picks the number of threads (0). A decoder whose threads the
    // system refuses (EAGAIN: too many threads, or no memory for their
    // stacks) is opened again with half as many, down to one, which starts
    // no thread at all; only when even that is refused does the open fail.
    // FFmpeg's own code is passed on, so that a decoder that could not open
    // for want of memory or of a thread is not taken for one that cannot
    // read the stream.
    const int most = std::clamp(av_cpu_count(), 1, 16);
    for (int threads = 0;;) {
        if (v->decoder != nullptr) avcodec_free_context(&v->decoder);
        v->decoder = ffmpeg_alloc([&] { return avcodec_alloc_context3(codec); });
        if (v->decoder == nullptr) return fail(v, TWK_ERR_NOMEM, err);
        rc = avcodec_parameters_to_context(v->decoder, st->codecpar);
        if (rc < 0) return fail(v, rc, err);
        v->decoder->thread_count = threads;
        v->decoder->pkt_timebase = st->time_base;
        // Frame threads copy both, so every buffer goes through the count.
        v->decoder->opaque = v;
        v->decoder->get_buffer2 = counted_get_buffer;
        ffmpeg::compat::mark_callbacks_thread_safe(v->decoder);
        rc = ffmpeg_call(Call::OpenDecoder, [&] { return avcodec_open2(v->decoder, codec, nullptr); });
        if (rc != AVERROR(EAGAIN) || threads == 1) break;
        threads = threads == 0 ? std::max(most / 2, 1) : threads / 2;
        v->threads_cut_to = threads;
    }
    if (rc < 0) return fail(v, rc, err);

    v->packet = ffmpeg_alloc([] { return av_packet_alloc(); });
    v->frame = ffmpeg_alloc([] { return av_frame_alloc(); });
    if (v->packet == nullptr || v->frame == nullptr) return fail(v, TWK_ERR_NOMEM, err);

    v->rotation = stream_rotation_degrees(st);
    v->open_width = v->decoder->width;
    v->open_height = v->decoder->height;
    if (err != nullptr) *err = TWK_OK;
    return v;
}

void twk_video_close(twk_video_t* v) { release(v); }

int32_t twk_video_threads_cut_to(const twk_video_t* v) { return v == nullptr ? 0 : v->threads_cut_to; }

void twk_video_info(const twk_video_t* v, twk_video_info_t* info) {
    if (v == nullptr || info == nullptr) return;
    std::memset(info, 0, sizeof *info);
    const AVCodecContext* dec = v->decoder;
    const AVStream* st = v->format->streams[v->stream_index];

    const int32_t w = dec->width > 0 ? dec->width : 0;
    const int32_t h = dec->height > 0 ? dec->height : 0;
    info->width = static_cast<uint32_t>(quarter_turn(v->rotation) ? h : w);
    info->height = static_cast<uint32_t>(quarter_turn(v->rotation) ? w : h);
    info->rotation = v->rotation;
    info->pix_fmt = dec->pix_fmt;
    info->codec_id = dec->codec_id;
    copy_text(info->codec_name, sizeof info->codec_name, avcodec_get_name(dec->codec_id));
    info->nb_frames = st->nb_frames;
    if (st->r_frame_rate.num >= 1 && st->r_frame_rate.den >= 1) {
        info->rate_num = st->r_frame_rate.num;
        info->rate_den = st->r_frame_rate.den;
    } else {
        info->rate_num = st->avg_frame_rate.num;
        info->rate_den = st->avg_frame_rate.den;
    }
    info->time_base_num = st->time_base.num;
    info->time_base_den = st->time_base.den;
    info->start_time = st->start_time;
    info->duration = st->duration;
    // Matroska states its duration for the whole file only; with one stream
    // in the file that is the stream's.
    if ((info->duration == AV_NOPTS_VALUE || info->duration <= 0) && v->format->nb_streams == 1 &&
        v->format->duration > 0 &&
        st->time_base.num > 0 && st->time_base.den > 0)
        info->duration = av_rescale_q(v->format->duration, AV_TIME_BASE_Q, st->time_base);
    else if (info->duration <= 0)
        info->duration = AV_NOPTS_VALUE;

    // A timecode on the stream wins over one on the container.
    const AVDictionaryEntry* tc = av_dict_get(st->metadata, "timecode", nullptr, 0);
    if (tc == nullptr || tc->value == nullptr || tc->value[0] == '\0')
        tc = av_dict_get(v->format->metadata, "timecode", nullptr, 0);
    info->timecode_seconds = -1.0;
    if (tc != nullptr && tc->value != nullptr && tc->value[0] != '\0') {
        copy_text(info->timecode, sizeof info->timecode, tc->value);
        if (auto s = ffmpeg::detail::timecode_seconds(tc->value, info->rate_num, info->rate_den))
            info->timecode_seconds = *s;
    }

    info->color_range = dec->color_range;
    info->color_space = dec->colorspace;
    info->color_trc = dec->color_trc;
    info->color_primaries = dec->color_primaries;
}

int32_t twk_video_next(twk_video_t* v, twk_frame_info_t* frame_info) {
    if (v == nullptr) return TWK_ERR_INVALID;
    v->frame_ready = 0;
    if (v->ended) return 0;

    int refusals = 0;
    auto refuse = [&](int code) {
        if (buffers_failed(v) || !memory_to_spare(v)) return static_cast<int>(AVERROR(ENOMEM));
        ++v->refused;
        if (v->refused_pending < INT32_MAX) ++v->refused_pending;
        return ++refusals <= kMaxRefusalsInARow ? 0 : code;
    };
    auto receive = [v] {
        return ffmpeg_call(Call::ReceiveFrame, [v] { return avcodec_receive_frame(v->decoder, v->frame); });
    };
    int rc = receive();
    while (rc == AVERROR(EAGAIN) || refused_packet(rc)) {
        if (refused_packet(rc)) {
            // With frame threads the refusal of a packet sent earlier
            // surfaces here; the next answer may be a frame again.
            if (const int stop = refuse(rc); stop != 0) return stop;
            rc = receive();
            continue;
        }
        if (v->draining) return TWK_ERR_STALLED;
        for (;;) {
            const int rd = ffmpeg_call(Call::ReadPacket, [v] { return av_read_frame(v->format, v->packet); });
            if (rd == AVERROR_EOF) {
                v->draining = 1;
                (void)avcodec_send_packet(v->decoder, nullptr);
                break;
            }
            if (rd < 0) return rd;
            if (v->packet->stream_index != v->stream_index) {
                av_packet_unref(v->packet);
                continue;
            }
            ++v->packets;
            if (v->packet->pts != AV_NOPTS_VALUE) {
                const int64_t end = v->packet->duration > 0 && v->packet->pts <= INT64_MAX - v->packet->duration
                                        ? v->packet->pts + v->packet->duration
                                        : v->packet->pts;
                if (v->end_pts == AV_NOPTS_VALUE || end > v->end_pts) v->end_pts = end;
            }
            const int sent =
                ffmpeg_call(Call::SendPacket, [v] { return avcodec_send_packet(v->decoder, v->packet); });
            av_packet_unref(v->packet);
            if (refused_packet(sent)) {
                if (const int stop = refuse(sent); stop != 0) return stop;
                continue;  // the next packet
            }
            if (sent < 0 && sent != AVERROR(EAGAIN)) return sent;
            break;
        }
        rc = receive();
    }
    if (buffers_failed(v)) return AVERROR(ENOMEM);
    if (rc == AVERROR_EOF) {
        // Packets that never became frames: lost to damage, or to memory.
        if (v->packets > v->next_index + v->refused && !memory_to_spare(v)) return AVERROR(ENOMEM);
        v->ended = 1;
        return 0;
    }
    if (rc != 0) return rc;
    if ((ffmpeg::compat::decode_error_flags(v->frame) != 0 || ffmpeg::compat::is_corrupt(v->frame)) &&
        !memory_to_spare(v))
        return AVERROR(ENOMEM);

    v->frame_ready = 1;
    if (frame_info != nullptr) {
        std::memset(frame_info, 0, sizeof *frame_info);
        frame_info->pts = v->frame->pts;
        frame_info->pkt_dts = v->frame->pkt_dts;
        frame_info->index = v->next_index;
        frame_info->width = v->frame->width;
        frame_info->height = v->frame->height;
        frame_info->repeat_pict = v->frame->repeat_pict;
        frame_info->key_frame = ffmpeg::compat::is_key_frame(v->frame) ? 1 : 0;
        frame_info->decode_errors = ffmpeg::compat::decode_error_flags(v->frame);
        frame_info->corrupt = ffmpeg::compat::is_corrupt(v->frame) ? 1 : 0;
        frame_info->refused_before = v->refused_pending;
    }
    v->refused_pending = 0;
    ++v->next_index;
    return 1;
}

void twk_video_stats(const twk_video_t* v, twk_video_stats_t* stats) {
    if (v == nullptr || stats == nullptr) return;
    std::memset(stats, 0, sizeof *stats);
    stats->packets = v->packets;
    stats->refused = v->refused;
    stats->frames = v->next_index;
    stats->end_pts = v->end_pts;
}

void twk_video_log_verbosity(int32_t level) {
    g_log_level.store(level);
    apply_log_level(level);
}

int32_t twk_video_copy_luma(const twk_video_t* v, uint8_t* dst, int32_t dst_stride) {
    if (v == nullptr || dst == nullptr || !v->frame_ready) return TWK_ERR_INVALID;
    if (!frame_matches_stream(v)) return TWK_ERR_INVALID;
    if (!first_plane_bytes(v->frame->format)) return TWK_ERR_PIXFMT;
    return copy_plane(v->frame, 0, dst, dst_stride, v->frame->width, v->frame->height,
                      v->rotation);
}

int32_t twk_video_chroma_size(const twk_video_t* v, int32_t* width, int32_t* height) {
    if (v == nullptr || !v->frame_ready) return TWK_ERR_INVALID;
    const AVPixFmtDescriptor* desc =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(v->frame->format));
    if (desc == nullptr) return TWK_ERR_PIXFMT;
    int32_t cw = chroma_extent(v->frame->width, desc->log2_chroma_w);
    int32_t ch = chroma_extent(v->frame->height, desc->log2_chroma_h);
    if (quarter_turn(v->rotation)) std::swap(cw, ch);
    if (width != nullptr) *width = cw;
    if (height != nullptr) *height = ch;
    return TWK_OK;
}

int32_t twk_video_copy_yuv(const twk_video_t* v, uint8_t* y, int32_t y_stride, uint8_t* u,
                           int32_t u_stride, uint8_t* vv, int32_t v_stride) {
    if (v == nullptr || !v->frame_ready) return TWK_ERR_INVALID;
    const AVFrame* f = v->frame;
    if (!planar_yuv8(f->format)) return TWK_ERR_PIXFMT;
    if (!frame_matches_stream(v)) return TWK_ERR_INVALID;
    if (y != nullptr) {
        const int32_t rc = copy_plane(f, 0, y, y_stride, f->width, f->height, v->rotation);
        if (rc != 0) return rc;
    }
    if (u == nullptr && vv == nullptr) return TWK_OK;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    if (desc == nullptr) return TWK_ERR_PIXFMT;
    const int32_t cw = chroma_extent(f->width, desc->log2_chroma_w);
    const int32_t ch = chroma_extent(f->height, desc->log2_chroma_h);
    if (u != nullptr) {
        const int32_t rc = copy_plane(f, 1, u, u_stride, cw, ch, v->rotation);
        if (rc != 0) return rc;
    }
    if (vv != nullptr) {
        const int32_t rc = copy_plane(f, 2, vv, v_stride, cw, ch, v->rotation);
        if (rc != 0) return rc;
    }
    return TWK_OK;
}

int32_t twk_video_streams(const twk_video_t* v, twk_stream_info_t* out, int32_t cap) {
    if (v == nullptr || v->format == nullptr) return 0;
    int32_t n = 0;
    for (unsigned i = 0; i < v->format->nb_streams; ++i) {
        const AVStream* st = v->format->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
        if (out != nullptr && n < cap) {
            const int32_t rotation = stream_rotation_degrees(st);
            const uint32_t w = st->codecpar->width > 0 ? static_cast<uint32_t>(st->codecpar->width) : 0;
            const uint32_t h = st->codecpar->height > 0 ? static_cast<uint32_t>(st->codecpar->height) : 0;
            twk_stream_info_t& r = out[n];
            r.index = static_cast<int32_t>(i);
            r.width = quarter_turn(rotation) ? h : w;
            r.height = quarter_turn(rotation) ? w : h;
            r.chosen = static_cast<int32_t>(i) == v->stream_index ? 1 : 0;
        }
        ++n;
    }
    return n;
}

int32_t twk_pix_fmt_supported(int32_t pix_fmt) { return first_plane_bytes(pix_fmt) ? 1 : 0; }

int32_t twk_pix_fmt_planar_yuv8(int32_t pix_fmt) { return planar_yuv8(pix_fmt) ? 1 : 0; }

const char* twk_pix_fmt_name(int32_t pix_fmt) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(pix_fmt));
    return name != nullptr ? name : "unknown";
}

const char* twk_strerror(int32_t code) {
    switch (code) {
        case TWK_OK: return "ok";
        case TWK_ERR_OPEN: return "could not open input";
        case TWK_ERR_NO_VIDEO: return "no video stream in file";
        case TWK_ERR_NO_DECODER: return "no decoder for this stream";
        case TWK_ERR_NOMEM: return "out of memory";
        case TWK_ERR_STALLED: return "decoder stalled";
        case TWK_ERR_INVALID: return "invalid argument";
        case TWK_ERR_PIXFMT: return "unsupported pixel format (8-bit planar YUV only)";
        default: break;
    }
    static char buffer[64];
    std::memset(buffer, 0, sizeof buffer);
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

}  // extern "C"
