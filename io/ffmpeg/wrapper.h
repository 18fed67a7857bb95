/* The point-cloud program's only door to FFmpeg: a flat interface with plain
 * integer codes, so that nothing of FFmpeg's headers or types leaks into the
 * rest of the program.
 *
 * Calling order: open, info, then next (1 = a frame, 0 = end, < 0 = failure)
 * followed by any copies of that frame, then close. Copies and the chroma
 * size work on the frame made current by the last next that returned 1;
 * planes come out already turned to the stream's display orientation.
 *
 * Codes: 0 is success, -1000..-1006 are the wrapper's own, every other
 * negative code is FFmpeg's passed through; twk_strerror names any of them. */
#ifndef TWK_IO_FFMPEG_WRAPPER_H
#define TWK_IO_FFMPEG_WRAPPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TWK_OK = 0,
    TWK_ERR_OPEN = -1000,          /* "could not open input" (a text only) */
    TWK_ERR_NO_VIDEO = -1001,      /* no video stream, or no decoder for it */
    TWK_ERR_NO_DECODER = -1002,    /* a text only: a decoder that fails to open
                                      passes FFmpeg's code through, so that
                                      running out of memory shows as that */
    TWK_ERR_NOMEM = -1003,         /* an allocation of the wrapper's failed; FFmpeg's
                                      own shows as AVERROR(ENOMEM) */
    TWK_ERR_STALLED = -1004,       /* the flushed decoder still asks for input */
    TWK_ERR_INVALID = -1005,       /* bad argument, no current frame, short stride */
    TWK_ERR_PIXFMT = -1006         /* not 8-bit planar YUV */
};

typedef struct twk_video twk_video_t;

/* The chosen stream's facts. Sizes are display sizes (swapped for a rotation
 * of 90 or 270). */
typedef struct twk_video_info {
    uint32_t width;
    uint32_t height;
    int32_t rotation;         /* clockwise degrees: 0, 90, 180, 270 */
    int32_t pix_fmt;          /* FFmpeg pixel format */
    int32_t codec_id;         /* FFmpeg codec id */
    char codec_name[32];
    int64_t nb_frames;        /* as the container states it; 0 when unknown */
    int32_t rate_num;
    int32_t rate_den;
    int32_t time_base_num;
    int32_t time_base_den;
    int64_t start_time;       /* time-base units; AV_NOPTS_VALUE when unknown */
    int64_t duration;         /* time-base units; the container's duration when the
                                 stream states none; AV_NOPTS_VALUE when neither does */
    double timecode_seconds;  /* time of day of the first frame; -1.0 when none */
    char timecode[16];        /* the "timecode" text as found; empty when none */
    int32_t color_range;
    int32_t color_space;
    int32_t color_trc;
    int32_t color_primaries;
} twk_video_info_t;

/* One decoded frame's record. */
typedef struct twk_frame_info {
    int64_t pts;              /* stream time-base units; AV_NOPTS_VALUE when none */
    int64_t pkt_dts;
    int64_t index;            /* position among the frames this handle delivered */
    int32_t width;            /* decoded size, before rotation */
    int32_t height;
    int32_t repeat_pict;      /* > 0: the stream marks the frame to be shown again */
    int32_t key_frame;        /* 1 for a key frame */
    int32_t decode_errors;    /* the decoder's error flags for the frame (0: none
                                 reported); set when it concealed damage, that
                                 is, filled in pixels it could not decode */
    int32_t corrupt;          /* 1 when the decoder marks the frame corrupt */
    int32_t refused_before;   /* packets the decoder refused as invalid since the
                                 frame before this one: frames lost there */
} twk_frame_info_t;

/* What a handle has read so far: the end of a file that stops early shows
 * against the stream facts. */
typedef struct twk_video_stats {
    int64_t packets;          /* packets of the chosen stream read */
    int64_t refused;          /* of them, refused by the decoder as invalid */
    int64_t frames;           /* frames delivered */
    int64_t end_pts;          /* end of the latest packet (pts + duration), in
                                 time-base units; AV_NOPTS_VALUE when none */
} twk_video_stats_t;

/* One video stream of the file, for telling the user which of several the
 * handle decodes. */
typedef struct twk_stream_info {
    int32_t index;            /* the stream's index in the file */
    uint32_t width;           /* display size, as the container states it */
    uint32_t height;
    int32_t chosen;           /* 1 for the stream the handle decodes */
} twk_stream_info_t;

/* Opens a local file (never a network protocol: "concat:x" is a file of that
 * name). Returns a handle, or NULL with the code stored through err (err may
 * be NULL). */
twk_video_t* twk_video_open(const char* path, int32_t* err);

/* The decoder threads the open settled for when the system refused the
 * threads FFmpeg chose for the decoder (EAGAIN) and the open was made again
 * with fewer (1: the decoder starts no thread); 0 when nothing was refused.
 * A decoder refused even one thread fails the open with AVERROR(EAGAIN). */
int32_t twk_video_threads_cut_to(const twk_video_t* v);

/* Frees everything the handle owns; NULL is accepted. */
void twk_video_close(twk_video_t* v);
/* Fills the stream record; does nothing when either pointer is NULL. */
void twk_video_info(const twk_video_t* v, twk_video_info_t* info);
/* Decodes the next frame: 1 with a frame (record filled when given), 0 at the
 * end of the stream, a negative code on failure. A packet the decoder refuses
 * as invalid data is counted (see the record's refused_before) and decoding
 * goes on with the next one: a damaged stretch loses its frames, not the
 * file. */
int32_t twk_video_next(twk_video_t* v, twk_frame_info_t* frame_info);
/* The file's video streams in file order, pictures attached as cover art
 * left out: fills up to cap records (out may be NULL when cap is 0) and
 * returns how many there are; 0 when v is NULL. The handle decodes the
 * stream FFmpeg ranks best: marked default, then with the most frames
 * found while probing, then with the highest bit rate. */
int32_t twk_video_streams(const twk_video_t* v, twk_stream_info_t* out, int32_t cap);
/* Fills the counts of what was read so far; nothing when either is NULL. */
void twk_video_stats(const twk_video_t* v, twk_video_stats_t* stats);
/* FFmpeg's own log lines: shown at FFmpeg's default level when level is 3
 * or more (the program's -vv), silenced otherwise. Until this is called the
 * first open silences them. */
void twk_video_log_verbosity(int32_t level);
/* Copies the current luma plane in display orientation, rows dst_stride apart.
 * The caller provides (rows - 1) * dst_stride + columns bytes of the stream's
 * display size; a frame whose size differs from the stream's is refused
 * (-1005) so that a copy never writes past such a buffer, as is a source
 * row shorter than the plane (-1005) and a format whose first plane does not
 * hold one byte per pixel (-1006), so that it never reads past the frame. */
int32_t twk_video_copy_luma(const twk_video_t* v, uint8_t* dst, int32_t dst_stride);
/* Display-oriented chroma plane size of the current frame (pointers optional). */
int32_t twk_video_chroma_size(const twk_video_t* v, int32_t* width, int32_t* height);
/* Copies the given planes (each optional) of an 8-bit planar YUV frame
 * (yuv420p/422p/444p and their full-range j forms) in display orientation. */
int32_t twk_video_copy_yuv(const twk_video_t* v, uint8_t* y, int32_t y_stride, uint8_t* u,
                           int32_t u_stride, uint8_t* vv, int32_t v_stride);
/* 1 when frames of this FFmpeg pixel format can be copied: their first plane
 * holds one byte per pixel. Bit-packed, wider and interleaved formats give 0. */
int32_t twk_pix_fmt_supported(int32_t pix_fmt);
/* 1 when twk_video_copy_yuv copies frames of this FFmpeg pixel format (8-bit
 * planar YUV: yuv420p/422p/444p and their j forms), else 0. */
int32_t twk_pix_fmt_planar_yuv8(int32_t pix_fmt);
/* FFmpeg's name of a pixel format ("monob", "yuv420p10le"), or "unknown". */
const char* twk_pix_fmt_name(int32_t pix_fmt);
/* Text for any code; valid until the next call (FFmpeg texts share one
 * static buffer: copy it before calling again, and do not call from several
 * threads at once). */
const char* twk_strerror(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
