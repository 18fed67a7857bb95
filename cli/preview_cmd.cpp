#include "cli/preview_cmd.hpp"

#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "core/fmt.hpp"
#include "core/types.hpp"
#include "io/corvane_tracking.hpp"
#include "io/ply_writer.hpp"
#include "pipeline/outputs.hpp"

namespace preview_cmd {

namespace {

using ply_writer::PlyPoint;

// What the points of a cloud are: how many have three finite coordinates,
// and how many of those lie within reach.
struct Census {
    std::uint64_t finite = 0;
    std::uint64_t within_reach = 0;
    void add(const std::vector<PlyPoint>& block) {
        for (const auto& p : block) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
            ++finite;
            if (types::within_reach({p.x, p.y, p.z})) ++within_reach;
        }
    }
};

// The cloud is read as a stream, a pass at a time, so that a preview keeps
// its image and not the cloud. A regular file is opened afresh for each
// pass; anything else (a pipe) can be read only once, so its points are
// kept for the passes after the first, as they always were.
class Cloud {
public:
    static error::Result<Cloud> open(const std::filesystem::path& path) {
        auto s = ply_writer::PlyStream::open(path);
        if (!s) return std::unexpected(s.error());
        Cloud c;
        c.path_ = path;
        std::error_code ec;
        c.reopen_ = std::filesystem::is_regular_file(path, ec);
        c.count_ = s->count();
        c.comments_ = s->comments();
        c.first_.emplace(std::move(*s));
        return c;
    }

    std::uint64_t count() const { return count_; }
    const std::vector<std::string>& comments() const { return comments_; }

    // Hands every block of the cloud to `use`, in file order.
    error::Result<void> pass(const std::function<void(const std::vector<PlyPoint>&)>& use) {
        if (!first_ && !reopen_) {
            use(kept_);
            return {};
        }
        std::optional<ply_writer::PlyStream> s;
        if (first_) {
            s.swap(first_);
        } else {
            auto again = ply_writer::PlyStream::open(path_);
            if (!again) return std::unexpected(again.error());
            if (again->count() != count_)
                return std::unexpected(error::Error::invalid(path_, "the cloud changed while it was read"));
            s.emplace(std::move(*again));
        }
        for (;;) {
            if (auto r = s->next(block_); !r) return r;
            if (block_.empty()) break;
            use(block_);
            if (!reopen_) kept_.insert(kept_.end(), block_.begin(), block_.end());
        }
        return {};
    }

private:
    std::filesystem::path path_;
    bool reopen_ = false;
    std::uint64_t count_ = 0;
    std::vector<std::string> comments_;
    std::optional<ply_writer::PlyStream> first_;
    std::vector<PlyPoint> block_;
    std::vector<PlyPoint> kept_;
};

// A cloud none of whose points can be drawn is refused, naming it.
error::ChainResult<void> check_drawable(const std::filesystem::path& cloud, std::uint64_t count, const Census& c) {
    if (c.finite == 0)
        return std::unexpected(error::Chain(fmt::format(
            "{} holds no point with finite coordinates (all {} points have a NaN or infinite coordinate)", cloud,
            count)));
    if (c.within_reach == 0)
        return std::unexpected(error::Chain(fmt::format(
            "{} holds no point within {} m of the origin (all {} points with finite coordinates lie farther out)",
            cloud, types::kFarthestCoordinate, c.finite)));
    return {};
}

// The orthographic views leave out strays as well; the camera view only
// what no picture can place.
void note_left_out(std::ostream& out, const preview::LeftOut& left, bool orthographic) {
    if (left.total() == 0) return;
    if (orthographic)
        out << fmt::format(
            "note: {} points left out of the picture ({} with a coordinate infinite or beyond {} m, {} far outside "
            "the rest of the cloud)\n",
            left.total(), left.unreachable, types::kFarthestCoordinate, left.stray);
    else
        out << fmt::format("note: {} points left out of the picture (a coordinate infinite or beyond {} m)\n",
                           left.total(), types::kFarthestCoordinate);
}

}  // namespace

error::ChainResult<void> run(const cli::Command::Preview& args, std::ostream& out, std::ostream& err) {
    // The image would replace an input it names, and a folder that cannot be
    // written should fail before the cloud is read: both are settled first.
    std::vector<outputs::Named> inputs{{"cloud", &args.cloud}};
    if (args.tracking) inputs.push_back({"tracking file", &*args.tracking});
    const outputs::Named image_name[] = {{"output", &args.out}};
    if (auto clash = outputs::clash(image_name, inputs)) return std::unexpected(error::Chain(*clash));
    auto image = preview::Output::create(args.out);
    if (!image) return std::unexpected(error::Chain(image.error()));

    auto cloud = Cloud::open(args.cloud);
    if (!cloud) return std::unexpected(error::Chain(cloud.error()));
    const std::uint64_t count = cloud->count();
    auto nothing = [&] { return std::unexpected(error::Chain(error::Error::invalid(args.out, "no points to render"))); };
    const bool z_up = ply_writer::is_z_up(cloud->comments());

    if (!args.tracking) {
        // The view values are listed in the renderer's order.
        const auto view = static_cast<preview::View>(static_cast<std::uint8_t>(args.view));
        if (count == 0) return nothing();
        preview::OrthoPicture pic(view, args.width, z_up);
        Census census;
        auto measured = cloud->pass([&](const std::vector<PlyPoint>& b) {
            census.add(b);
            pic.measure(b);
        });
        if (!measured) return std::unexpected(error::Chain(measured.error()));
        if (auto r = check_drawable(args.cloud, count, census); !r) return r;
        if (pic.settle()) {
            auto again = cloud->pass([&](const std::vector<PlyPoint>& b) { pic.measure_kept(b); });
            if (!again) return std::unexpected(error::Chain(again.error()));
        }
        if (auto r = pic.start(args.out); !r) return std::unexpected(error::Chain(r.error()));
        auto drawn = cloud->pass([&](const std::vector<PlyPoint>& b) { pic.draw(b); });
        if (!drawn) return std::unexpected(error::Chain(drawn.error()));
        if (auto r = pic.finish(*image, args.colour); !r) return std::unexpected(error::Chain(r.error()));
        note_left_out(out, pic.left_out(), true);
        out << fmt::format("{} points -> {}\n", count, args.out);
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
    if (count == 0) return nothing();
    const auto& sample = samples[index];
    preview::CameraPicture pic(sample, sample.intrinsics, args.width, z_up);
    if (auto r = pic.start(args.out); !r) return std::unexpected(error::Chain(r.error()));
    Census census;
    auto drawn = cloud->pass([&](const std::vector<PlyPoint>& b) {
        census.add(b);
        pic.draw(b);
    });
    if (!drawn) return std::unexpected(error::Chain(drawn.error()));
    if (auto r = check_drawable(args.cloud, count, census); !r) return r;
    if (auto r = pic.finish(*image, args.colour); !r) return std::unexpected(error::Chain(r.error()));
    note_left_out(out, pic.left_out(), false);
    out << fmt::format("{} points -> {} (camera pose {} of {}, tracking frame {}, cloud is {})\n", count, args.out,
                       index, n, sample.frmcnt, z_up ? "+Z-up, rotated back to project" : "+Y-up");
    return {};
}

}  // namespace preview_cmd
