// Memory that runs out inside FFmpeg is reported as that, never as a bad
// file: the wrapper passes FFmpeg's code on, and the decoder throws
// std::bad_alloc for it, as any allocation of the program's own would. The
// failures are injected through the wrapper's hook, one call at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "fixtures.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "io/ffmpeg/wrapper.h"
#include "io/ffmpeg/wrapper_detail.hpp"
#include "support/ffmpeg_fail.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using ffmpeg::VideoDecoder;
using ffmpeg::detail::Call;

using Injected = test_support::FfmpegFailure;

// Decodes to the end; the count of frames.
int decode_each(VideoDecoder& d) {
    int n = 0;
    for (;;) {
        auto f = d.next_frame();
        EXPECT_TRUE(f) << (f ? "" : f.error().message());
        if (!f || !*f) return n;
        ++n;
    }
}

// The wrapper hands FFmpeg's code on wherever the open fails, the decoder's
// own open included, and its own allocations fail as -1003.
TEST(FfmpegOutOfMemory, OpenPassesTheCodeOn) {
    struct Case {
        const char* name;
        Call call;
        int code;
        int want;
    };
    const Case cases[] = {
        {"input", Call::OpenInput, AVERROR(ENOMEM), AVERROR(ENOMEM)},
        {"stream info", Call::FindStreamInfo, AVERROR(ENOMEM), AVERROR(ENOMEM)},
        {"decoder", Call::OpenDecoder, AVERROR(ENOMEM), AVERROR(ENOMEM)},
        {"decoder, any other code", Call::OpenDecoder, AVERROR(EINVAL), AVERROR(EINVAL)},
        {"allocation", Call::Alloc, -1, TWK_ERR_NOMEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Injected inject(c.call, 1, c.code);
        std::int32_t err = 0;
        twk_video_t* v = twk_video_open(vfix::h264().c_str(), &err);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(err, c.want);
        EXPECT_TRUE(inject.fired());
        twk_video_close(v);
    }
}

// Opening: out of memory throws, at every step that can run out; any other
// code is the file error with FFmpeg's own text. (A decoder refused its
// threads is opened again with fewer: see the thread refusal tests.)
TEST(FfmpegOutOfMemory, OpeningThrowsForOutOfMemoryOnly) {
    struct Step {
        Call call;
        int code;
    };
    const Step steps[] = {{Call::OpenInput, AVERROR(ENOMEM)},   {Call::FindStreamInfo, AVERROR(ENOMEM)},
                          {Call::OpenDecoder, AVERROR(ENOMEM)}, {Call::Alloc, -1}};
    for (const Step step : steps) {
        SCOPED_TRACE(static_cast<int>(step.call));
        const Injected inject(step.call, 1, step.code);
        EXPECT_THROW((void)VideoDecoder::open(vfix::h264()), std::bad_alloc);
        EXPECT_TRUE(inject.fired());
    }
    // The decoder and its allocations are made later in the open: a failure
    // of the third allocation (the frame) is out of memory too.
    {
        const Injected inject(Call::Alloc, 3, -1);
        EXPECT_THROW((void)VideoDecoder::open(vfix::h264()), std::bad_alloc);
        EXPECT_TRUE(inject.fired());
    }
    const Injected inject(Call::OpenDecoder, 1, AVERROR(EINVAL));
    auto d = VideoDecoder::open(vfix::h264());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), vfix::h264().string() + ": ffmpeg: Invalid argument (code -22)");
}

// Decoding: out of memory from reading, sending or receiving throws, at the
// start, in the middle or while draining, and is never counted as a frame
// the decoder refused or reported damaged.
TEST(FfmpegOutOfMemory, DecodingThrowsAndCountsNothingAsDamaged) {
    struct Case {
        const char* name;
        Call call;
        int nth;
    };
    const Case cases[] = {
        {"first read", Call::ReadPacket, 1},  {"third read", Call::ReadPacket, 3},
        {"first send", Call::SendPacket, 1},  {"fourth send", Call::SendPacket, 4},
        {"first receive", Call::ReceiveFrame, 1}, {"last receive", Call::ReceiveFrame, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = VideoDecoder::open(vfix::h264());
        ASSERT_TRUE(d) << d.error().message();
        const Injected inject(c.call, c.nth, AVERROR(ENOMEM));
        EXPECT_THROW((void)decode_each(*d), std::bad_alloc);
        EXPECT_TRUE(inject.fired());
        const ffmpeg::DecodeTally t = d->tally();
        EXPECT_EQ(t.refused, 0u);
        EXPECT_EQ(t.damaged, 0u);
        EXPECT_EQ(t.after_damage, 0u);
        EXPECT_EQ(t.undelivered, 0u);
        EXPECT_FALSE(d->has_frame());
    }
    // Without a failure the same file decodes whole: the injection is what
    // failed above, and uses the hook's count as the decoder makes its calls.
    auto d = VideoDecoder::open(vfix::h264());
    ASSERT_TRUE(d);
    EXPECT_EQ(decode_each(*d), 4);
    EXPECT_EQ(ffmpeg::damage_text(d->tally()), "");
}

// FFmpeg's H.264 decoder turns a frame buffer it could not get into a
// refused packet ("no frame") or a frame it never delivers, not into its
// out-of-memory code: the wrapper counts such failures on the decoder's
// threads and fails the decoding as out of memory all the same.
TEST(FfmpegOutOfMemory, AFrameBufferTheDecoderCouldNotGetIsOutOfMemoryNotDamage) {
    for (const int nth : {1, 3, 12}) {
        SCOPED_TRACE(nth);
        auto d = VideoDecoder::open(vfix::gop10());
        ASSERT_TRUE(d) << d.error().message();
        const Injected inject(Call::GetBuffer, nth, AVERROR(ENOMEM));
        EXPECT_THROW((void)decode_each(*d), std::bad_alloc);
        EXPECT_TRUE(inject.fired());
        const ffmpeg::DecodeTally t = d->tally();
        EXPECT_EQ(t.refused, 0u);
        EXPECT_EQ(t.damaged + t.after_damage, 0u);
    }
}

// Damage met while memory has run out is taken for what memory running out
// looks like: a refused packet, a concealed frame and frames never delivered
// each fail the decoding as out of memory when no memory is left to spare;
// an undamaged video never asks.
TEST(FfmpegOutOfMemory, DamageMetWithNoMemoryToSpareIsOutOfMemory) {
    struct Case {
        const char* name;
        std::filesystem::path path;
        bool damaged;
    };
    const Case cases[] = {
        {"refused key frame", vfix::zeroed_key(), true},
        {"concealed frame", vfix::damaged(), true},
        {"frame never delivered", vfix::swapped(), true},
        {"whole", vfix::gop10(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = VideoDecoder::open(c.path);
        ASSERT_TRUE(d) << d.error().message();
        const Injected inject(Call::SpareMemory, 1, -1);
        if (!c.damaged) {
            EXPECT_EQ(decode_each(*d), 30);
            EXPECT_FALSE(inject.fired());
            continue;
        }
        EXPECT_THROW((void)decode_each(*d), std::bad_alloc);
        EXPECT_TRUE(inject.fired());
        EXPECT_EQ(d->tally().refused, 0u);
    }
}

TEST(FfmpegOutOfMemory, CodesThatMeanOutOfMemory) {
    EXPECT_TRUE(ffmpeg::out_of_memory_code(TWK_ERR_NOMEM));
    EXPECT_TRUE(ffmpeg::out_of_memory_code(AVERROR(ENOMEM)));
    const std::int32_t others[] = {0, TWK_ERR_NO_DECODER, TWK_ERR_INVALID, AVERROR(EAGAIN), AVERROR_INVALIDDATA,
                                   AVERROR_EOF};
    for (const std::int32_t other : others)
        EXPECT_FALSE(ffmpeg::out_of_memory_code(other)) << other;
    EXPECT_THROW((void)VideoDecoder::check("v.mp4", AVERROR(ENOMEM)), std::bad_alloc);
    EXPECT_EQ(VideoDecoder::check("v.mp4", AVERROR_INVALIDDATA).error().message(),
              "v.mp4: Invalid data found when processing input (-1094995529)");
}

}  // namespace
