// Makes one FFmpeg call of the video wrapper fail, through the wrapper's
// test hook: out of memory inside FFmpeg cannot be provoked on demand
// otherwise.
#pragma once

#include <atomic>

#include "io/ffmpeg/wrapper_detail.hpp"

namespace test_support {

namespace ffmpeg_fail_detail {
inline std::atomic<int> call{-1};
inline std::atomic<int> nth{0};
inline std::atomic<int> code{0};
inline std::atomic<int> seen{0};

inline int fail_nth(ffmpeg::detail::Call c) {
    if (static_cast<int>(c) != call.load()) return 0;
    return seen.fetch_add(1) + 1 == nth.load() ? code.load() : 0;
}
}  // namespace ffmpeg_fail_detail

// Fails the nth use (from 1) of `call`, on any thread, with `code` while it
// lives; one at a time.
class FfmpegFailure {
public:
    FfmpegFailure(ffmpeg::detail::Call call, int nth, int code) {
        namespace d = ffmpeg_fail_detail;
        d::call = static_cast<int>(call);
        d::nth = nth;
        d::code = code;
        d::seen = 0;
        previous_ = ffmpeg::detail::set_fail_hook(d::fail_nth);
    }
    ~FfmpegFailure() {
        ffmpeg::detail::set_fail_hook(previous_);
        ffmpeg_fail_detail::call = -1;
    }
    FfmpegFailure(const FfmpegFailure&) = delete;
    FfmpegFailure& operator=(const FfmpegFailure&) = delete;

    // Whether the failure was handed out.
    bool fired() const { return ffmpeg_fail_detail::seen.load() >= ffmpeg_fail_detail::nth.load(); }

private:
    ffmpeg::detail::FailHook previous_ = nullptr;
};

}  // namespace test_support
