// A video decoder the system refuses threads (EAGAIN when it opens: too
// many threads, or no room for their stacks) is opened again with half as
// many, down to none of its own; the frames are the same, the shortfall is
// said once a run, and only a decoder refused even that fails, with an
// error that names threads, never memory. The refusals are injected through
// the wrapper's hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/workers.hpp"
#include "fixtures.hpp"
#include "io/ffmpeg/decoder.hpp"
#include "io/ffmpeg/wrapper.h"
#include "io/ffmpeg/wrapper_detail.hpp"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/error.h>
}

namespace {

using ffmpeg::VideoDecoder;
using ffmpeg::detail::Call;

std::atomic<int> g_refusals{0};  // opens of the decoder still to refuse
std::atomic<int> g_opens{0};     // opens of the decoder asked for

int refuse_decoder_threads(Call call) {
    if (call != Call::OpenDecoder) return 0;
    g_opens.fetch_add(1);
    return g_refusals.fetch_sub(1) > 0 ? AVERROR(EAGAIN) : 0;
}

std::mutex g_reports_lock;
std::vector<std::string> g_reports;
void collect(std::string_view message) {
    std::lock_guard lock(g_reports_lock);
    g_reports.emplace_back(message);
}

struct Hooked {
    explicit Hooked(int refusals) {
        g_refusals = refusals;
        g_opens = 0;
        previous = ffmpeg::detail::set_fail_hook(refuse_decoder_threads);
    }
    ~Hooked() { ffmpeg::detail::set_fail_hook(previous); }
    ffmpeg::detail::FailHook previous;
};

// Every frame's luma, in order.
std::vector<std::vector<std::uint8_t>> lumas(VideoDecoder& d) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (;;) {
        auto f = d.next_frame();
        EXPECT_TRUE(f) << (f ? "" : f.error().message());
        if (!f || !*f) return frames;
        std::vector<std::uint8_t> luma(static_cast<std::size_t>(d.info.width) * d.info.height);
        EXPECT_TRUE(d.copy_luma(luma));
        frames.push_back(std::move(luma));
    }
}

TEST(FfmpegThreadRefusal, OpensAgainWithFewerThreadsDownToNoneAndSaysSoOnce) {
    workers::set_shortfall_report(collect);
    // The thread counts tried after FFmpeg's own choice: half the cores
    // (at most 16), halved again down to 1.
    std::vector<int> counts;
    for (int n = std::max(std::clamp(av_cpu_count(), 1, 16) / 2, 1);; n /= 2) {
        counts.push_back(n);
        if (n == 1) break;
    }
    for (const auto& video : {vfix::h264(), vfix::hevc()}) {
        SCOPED_TRACE(video.string());
        auto plain = VideoDecoder::open(video);
        ASSERT_TRUE(plain) << plain.error().message();
        const auto want = lumas(*plain);
        ASSERT_FALSE(want.empty());
        for (int refusals = 1; refusals <= static_cast<int>(counts.size()); ++refusals) {
            SCOPED_TRACE(std::to_string(refusals) + " refusals");
            std::int32_t err = 0;
            {
                const Hooked hook(refusals);
                twk_video_t* v = twk_video_open(video.c_str(), &err);
                ASSERT_NE(v, nullptr) << err;
                EXPECT_EQ(twk_video_threads_cut_to(v), counts[static_cast<std::size_t>(refusals - 1)]);
                EXPECT_EQ(g_opens.load(), refusals + 1);
                twk_video_close(v);
            }
            const Hooked hook(refusals);
            auto d = VideoDecoder::open(video);
            ASSERT_TRUE(d) << d.error().message();
            EXPECT_EQ(lumas(*d), want);
        }
        // Refused even one thread: the open fails as a thread refusal, with
        // every count tried once.
        const Hooked hook(1000);
        std::int32_t err = 0;
        EXPECT_EQ(twk_video_open(video.c_str(), &err), nullptr);
        EXPECT_EQ(err, AVERROR(EAGAIN));
        EXPECT_EQ(g_opens.load(), static_cast<int>(counts.size()) + 1);
        auto d = VideoDecoder::open(video);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), video.string() +
                                           ": cannot start the video decoder: the system refused it a thread "
                                           "(Resource temporarily unavailable)");
    }
    // Unhindered, the decoder takes FFmpeg's own choice.
    twk_video_t* v = twk_video_open(vfix::h264().c_str(), nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(twk_video_threads_cut_to(v), 0);
    twk_video_close(v);

    workers::set_shortfall_report(nullptr);
    std::lock_guard lock(g_reports_lock);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_TRUE(g_reports[0].starts_with(vfix::h264().string() +
                                         ": the system refused the video decoder the threads it asked for; it goes on "
                                         "with "))
        << g_reports[0];
}

}  // namespace
