#include "cli/preview_cmd.hpp"

#include <cerrno>
#include <fstream>

#include "core/fmt.hpp"
#include "io/corvane_tracking.hpp"
#include "io/ply_writer.hpp"

namespace preview_cmd {

error::ChainResult<void> run(const cli::Command::Preview& args, std::ostream& out, std::ostream& err) {
    auto points = ply_writer::read_ply(args.cloud);
    if (!points) return std::unexpected(error::Chain(points.error()));

    if (!args.tracking) {
        // The view values are listed in the renderer's order.
        const auto view = static_cast<preview::View>(static_cast<std::uint8_t>(args.view));
        // As for the camera view: an unreadable header on this second look
        // only means "no up-axis word".
        auto comments = ply_writer::read_ply_comments(args.cloud);
        const bool z_up = comments && ply_writer::is_z_up(*comments);
        auto r = preview::render_with_up(*points, view, args.width, args.out, args.colour, z_up);
        if (!r) return std::unexpected(error::Chain(r.error()));
        out << fmt::format("{} points -> {}\n", points->size(), args.out);
        return {};
    }

    const auto& tpath = *args.tracking;
    std::ifstream in;
    char buffer[8192];
    in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
    errno = 0;
    in.open(tpath, std::ios::binary);
    if (!in) return std::unexpected(error::Chain(error::Error::io_errno(tpath, errno ? errno : ENOENT)));
    auto tracking = corvane_tracking::CorvaneTrackingJsonl::parse(tpath, in);
    if (!tracking) return std::unexpected(error::Chain(tracking.error()));
    const auto samples = tracking->samples();
    if (samples.empty()) return std::unexpected(error::Chain("tracking file has no camera samples"));
    const std::uint64_t n = samples.size();
    std::uint64_t index = args.frame;
    if (index > n - 1) {
        out.flush();
        err << fmt::format("WARNING: frame {} is past the end; using the last of {} samples\n", args.frame, n);
        err.flush();
        index = n - 1;
    }
    // An unreadable header on this second look only means "no up-axis word".
    auto comments = ply_writer::read_ply_comments(args.cloud);
    const bool z_up = comments && ply_writer::is_z_up(*comments);
    const auto& sample = samples[index];
    auto r = preview::render_from_camera_with_up(*points, sample, sample.intrinsics, args.width, args.out,
                                                 args.colour, z_up);
    if (!r) return std::unexpected(error::Chain(r.error()));
    out << fmt::format("{} points -> {} (camera pose {} of {}, tracking frame {}, cloud is {})\n", points->size(),
                       args.out, index, n, sample.frmcnt, z_up ? "+Z-up, rotated back to project" : "+Y-up");
    return {};
}

}  // namespace preview_cmd
