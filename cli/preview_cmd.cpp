#include "cli/preview_cmd.hpp"

#include <vector>

#include "core/fmt.hpp"
#include "io/corvane_tracking.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/outputs.hpp"

namespace preview_cmd {

error::ChainResult<void> run(const cli::Command::Preview& args, std::ostream& out, std::ostream& err) {
    // The image would replace an input it names, and a folder that cannot be
    // written should fail before the cloud is read: both are settled first.
    std::vector<outputs::Named> inputs{{"cloud", &args.cloud}};
    if (args.tracking) inputs.push_back({"tracking file", &*args.tracking});
    const outputs::Named image_name[] = {{"output", &args.out}};
    if (auto clash = outputs::clash(image_name, inputs)) return std::unexpected(error::Chain(*clash));
    auto image = preview::Output::create(args.out);
    if (!image) return std::unexpected(error::Chain(image.error()));

    auto points = ply_writer::read_ply(args.cloud);
    if (!points) return std::unexpected(error::Chain(points.error()));

    if (!args.tracking) {
        // The view values are listed in the renderer's order.
        const auto view = static_cast<preview::View>(static_cast<std::uint8_t>(args.view));
        // As for the camera view: an unreadable header on this second look
        // only means "no up-axis word".
        auto comments = ply_writer::read_ply_comments(args.cloud);
        const bool z_up = comments && ply_writer::is_z_up(*comments);
        auto r = preview::render_with_up(*points, view, args.width, *image, args.colour, z_up);
        if (!r) return std::unexpected(error::Chain(r.error()));
        out << fmt::format("{} points -> {}\n", points->size(), args.out);
        return {};
    }

    auto tracking = corvane_tracking::CorvaneTrackingJsonl::open(*args.tracking);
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
    auto r = preview::render_from_camera_with_up(*points, sample, sample.intrinsics, args.width, *image,
                                                 args.colour, z_up);
    if (!r) return std::unexpected(error::Chain(r.error()));
    out << fmt::format("{} points -> {} (camera pose {} of {}, tracking frame {}, cloud is {})\n", points->size(),
                       args.out, index, n, sample.frmcnt, z_up ? "+Z-up, rotated back to project" : "+Y-up");
    return {};
}

}  // namespace preview_cmd
