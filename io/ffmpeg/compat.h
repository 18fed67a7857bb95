// Every difference between the FFmpeg versions we build against lives here,
// each behind one version test, so that the wrapper itself reads the same on
// Debian 12's FFmpeg 5.1 and on newer releases.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/version.h>
}

namespace ffmpeg::compat {

// The stream's display matrix as raw bytes (nine 32-bit elements when
// complete), or nullptr when the stream has none.
inline const std::uint8_t* display_matrix(const AVStream* st, std::size_t* size) {
    *size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    // Newer FFmpeg keeps stream side data on the codec parameters.
    const AVPacketSideData* sd = av_packet_side_data_get(
        st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data,
        AV_PKT_DATA_DISPLAYMATRIX);
    if (sd == nullptr) return nullptr;
    *size = sd->size;
    return sd->data;
#else
    std::size_t n = 0;
    const std::uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &n);
    if (data == nullptr) return nullptr;
    *size = n;
    return data;
#endif
}

// Whether the decoded frame is a key frame.
inline bool is_key_frame(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return frame->key_frame != 0;
#endif
}

// Whether the decoder reports damage in the frame: error flags (FFmpeg 5.1's
// h264 decoder sets concealment and slice-error bits when it "conceals"
// errors, that is, invents the pixels it could not decode) or the corrupt
// flag (frames output before the stream recovered from missing references).
inline int decode_error_flags(const AVFrame* frame) { return frame->decode_error_flags; }
inline bool is_corrupt(const AVFrame* frame) { return (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0; }

// Tells the decoder that our get_buffer2 may be called from its frame
// threads. FFmpeg before 6.0 asks for the flag (and complains without it);
// later versions assume it and have dropped the field.
inline void mark_callbacks_thread_safe(AVCodecContext* ctx) {
#if LIBAVCODEC_VERSION_MAJOR < 60
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#else
    (void)ctx;
#endif
}

}  // namespace ffmpeg::compat
