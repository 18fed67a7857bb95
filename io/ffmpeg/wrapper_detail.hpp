// The wrapper's pure pieces, kept apart from FFmpeg so that they can be
// checked on small hand-made planes and texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ffmpeg::detail {

// Clockwise display rotation (0, 90, 180, 270) from the counter-clockwise
// angle of a display matrix: quarter turns of angle / -90 rounded half away
// from zero, reduced into 0..359. NaN or infinity gives 0.
std::int32_t rotation_from_angle(double ccw_degrees);

// Copies a w x h plane (rows src_stride bytes apart) into dst turned
// clockwise by rotation degrees. Returns 0, or TWK_ERR_INVALID for a rotation
// other than the four or a dst_stride narrower than the turned plane's rows.
// An empty plane copies nothing and returns 0.
std::int32_t rotate_plane(const std::uint8_t* src, std::ptrdiff_t src_stride, std::int32_t w,
                          std::int32_t h, std::uint8_t* dst, std::int32_t dst_stride,
                          std::int32_t rotation);

// The fields of an "H:M:S<sep>F" timecode text, read as "%d:%d:%d%c%d" would
// read them but without its undefined behaviour on numbers out of range: a
// field that does not fit a signed 32-bit integer makes the text unusable.
struct TimecodeFields {
    std::int32_t hours = 0;
    std::int32_t minutes = 0;
    std::int32_t seconds = 0;
    char separator = 0;
    std::int32_t frames = 0;
};
std::optional<TimecodeFields> scan_timecode(std::string_view text);

// Seconds since midnight of the timecode's first frame: fields all read, the
// separator ':' or ';' (";" is not treated as drop-frame), no field negative;
// frames count at rate_num / rate_den when that is a positive rate with
// rate_den >= 1, else at 30. None when the text does not qualify.
std::optional<double> timecode_seconds(std::string_view text, std::int32_t rate_num,
                                       std::int32_t rate_den);

// Size of a chroma plane: the luma size divided by 2^shift, rounded up.
std::int32_t chroma_extent(std::int32_t luma, int shift);

// The FFmpeg calls (and the wrapper's own allocations) whose failure a test
// can make happen: out of memory inside FFmpeg cannot be provoked on demand
// otherwise. When a hook is set it is asked before each such call; a
// negative answer is taken as the call's result and the call is not made
// (for an allocation, any negative answer is a failed allocation). The
// programs never set one. GetBuffer is the decoder's request for a frame
// buffer, made on the decoder's own threads; SpareMemory the check that
// memory is left after the decoder showed damage.
enum class Call : int {
    OpenInput,
    FindStreamInfo,
    OpenDecoder,
    Alloc,
    ReadPacket,
    SendPacket,
    ReceiveFrame,
    GetBuffer,
    SpareMemory
};
using FailHook = int (*)(Call);
// Sets the hook (nullptr: none) for every handle; returns the one it replaces.
FailHook set_fail_hook(FailHook hook);

}  // namespace ffmpeg::detail
