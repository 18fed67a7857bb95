#include "cli/preview_cmd.hpp"

#include <algorithm>
#include <cmath>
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
// its image and not the cloud. A regular file is read again from the same
// descriptor for each pass, and each pass ends by checking that the file is
// as it was (PlyStream): a cloud written over while it was read is refused,
// never drawn from two clouds at once. Anything else (a pipe) can be read
// only once, so its points are kept for the passes after the first, as they
// always were.
class Cloud {
public:
    static error::Result<Cloud> open(const std::filesystem::path& path) {
        auto s = ply_writer::PlyStream::open(path);
        if (!s) return std::unexpected(s.error());
        Cloud c;
        c.path_ = path;
        c.rewind_ = s->rewindable();
        c.count_ = s->count();
        c.comments_ = s->comments();
        c.stream_.emplace(std::move(*s));
        return c;
    }

    std::uint64_t count() const { return count_; }
    const std::vector<std::string>& comments() const { return comments_; }

    // Called after each pass, before the next may begin: where a test
    // changes the file between passes.
    void after_each_pass(std::function<void()> f) { after_pass_ = std::move(f); }

    // Hands every block of the cloud to `use`, in file order.
    error::Result<void> pass(const std::function<void(const std::vector<PlyPoint>&)>& use) {
        if (passes_ > 0 && !rewind_) {
            use(kept_);
            return finished();
        }
        if (passes_ > 0) {
            if (auto r = stream_->rewind(); !r) return r;
        }
        for (;;) {
            if (auto r = stream_->next(block_); !r) return r;
            if (block_.empty()) break;
            use(block_);
            if (!rewind_) kept_.insert(kept_.end(), block_.begin(), block_.end());
        }
        return finished();
    }

private:
    error::Result<void> finished() {
        ++passes_;
        if (after_pass_) after_pass_();
        return {};
    }

    std::filesystem::path path_;
    bool rewind_ = false;
    std::uint64_t count_ = 0;
    std::uint64_t passes_ = 0;
    std::vector<std::string> comments_;
    std::optional<ply_writer::PlyStream> stream_;
    std::vector<PlyPoint> block_;
    std::vector<PlyPoint> kept_;
    std::function<void()> after_pass_;
};

// A cloud found changed is named as align names it.
error::Chain cloud_error(const std::filesystem::path& cloud, const error::Error& e) {
    if (e.kind() == error::Error::Kind::Invalid && e.msg() == ply_writer::kChangedWhileRead)
        return error::Chain(fmt::format("{} {}", cloud, ply_writer::kChangedWhileRead));
    return error::Chain(e);
}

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

namespace {

// How far a cloud reaches along y and along z, over the middle 98% of an
// even sample of its points: a room stored +Y-up is lower than it is deep,
// one stored +Z-up the other way round.
class Extents {
public:
    explicit Extents(std::uint64_t count) : step_(count / kSample + 1) {}
    void add(const std::vector<PlyPoint>& block) {
        for (const auto& p : block) {
            if (i_++ % step_ != 0) continue;
            if (!std::isfinite(p.y) || !std::isfinite(p.z) || !types::within_reach({p.x, p.y, p.z})) continue;
            y_.push_back(p.y);
            z_.push_back(p.z);
        }
    }
    // The middle's extent along y and z; none for too few points to tell.
    std::optional<std::pair<double, double>> middle() {
        if (y_.size() < 100) return std::nullopt;
        return std::pair{spread(y_), spread(z_)};
    }

private:
    static constexpr std::uint64_t kSample = 65536;
    static double spread(std::vector<double>& v) {
        const std::size_t lo = v.size() / 100, hi = v.size() - 1 - v.size() / 100;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
        const double a = v[lo];
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(hi), v.end());
        return v[hi] - a;
    }
    std::uint64_t step_, i_ = 0;
    std::vector<double> y_, z_;
};

// A camera view of a cloud whose header does not say which way is up is
// drawn the way that puts clearly more of it in view: the tracked camera
// stood inside the room it captured. +Y-up, as such a cloud is taken
// otherwise, unless +Z-up puts more than twice as many points in view.
bool take_as_z_up(std::uint64_t as_y_up, std::uint64_t as_z_up) { return as_z_up > 2 * as_y_up; }

}  // namespace

error::ChainResult<void> run(const cli::Command::Preview& args, std::ostream& out, std::ostream& err) {
    return run(args, out, err, {});
}

error::ChainResult<void> run(const cli::Command::Preview& args, std::ostream& out, std::ostream& err,
                             const std::function<void()>& after_each_pass) {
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
    cloud->after_each_pass(after_each_pass);
    const std::uint64_t count = cloud->count();
    auto nothing = [&] { return std::unexpected(error::Chain(error::Error::invalid(args.out, "no points to render"))); };
    const auto stated = ply_writer::stated_up_axis(cloud->comments());
    bool z_up = stated == 'z';
    const auto failed = [&](const error::Error& e) { return std::unexpected(cloud_error(args.cloud, e)); };

    if (!args.tracking) {
        // The view values are listed in the renderer's order.
        const auto view = static_cast<preview::View>(static_cast<std::uint8_t>(args.view));
        if (count == 0) return nothing();
        preview::OrthoPicture pic(view, args.width, z_up);
        Census census;
        Extents extents(count);
        auto measured = cloud->pass([&](const std::vector<PlyPoint>& b) {
            census.add(b);
            pic.measure(b);
            if (!stated) extents.add(b);
        });
        if (!measured) return failed(measured.error());
        if (auto r = check_drawable(args.cloud, count, census); !r) return r;
        if (pic.settle()) {
            auto again = cloud->pass([&](const std::vector<PlyPoint>& b) { pic.measure_kept(b); });
            if (!again) return failed(again.error());
        }
        if (auto r = pic.start(args.out); !r) return std::unexpected(error::Chain(r.error()));
        auto drawn = cloud->pass([&](const std::vector<PlyPoint>& b) { pic.draw(b); });
        if (!drawn) return failed(drawn.error());
        if (auto r = pic.finish(*image, args.colour); !r) return std::unexpected(error::Chain(r.error()));
        note_left_out(out, pic.left_out(), true);
        // Other software drops the up-axis comment when it re-saves a cloud;
        // drawn as stored, a +Z-up room's top view is then an elevation.
        if (const auto m = stated ? std::nullopt : extents.middle(); m && m->second < m->first)
            out << fmt::format(
                "note: {} has no up_axis comment, so it is drawn as stored, +Y-up; but it reaches farther along y "
                "({:.2} m) than along z ({:.2} m), as a room stored +Z-up does (`tarnwick build` writes +Z-up "
                "unless --y-up). If it is +Z-up, the top view shows an elevation and `--view front` its floor "
                "plan.\n",
                args.cloud, m->first, m->second);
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
    // The image's size is the width's doing: too large an image names it.
    const std::uint32_t height = preview::camera_view_height(args.width, sample.intrinsics);
    if (std::uint64_t{args.width} * height > preview::kMaxPixels)
        return std::unexpected(error::Chain(fmt::format(
            "--width {} makes the camera view {}x{} (the camera's {}x{} image scaled), more than the {} pixels a "
            "preview may have: give --width {} or less",
            args.width, args.width, height, sample.intrinsics.width, sample.intrinsics.height, preview::kMaxPixels,
            preview::widest_camera_view(sample.intrinsics))));
    std::optional<preview::CameraPicture> pic;
    pic.emplace(sample, sample.intrinsics, args.width, z_up, !stated);
    if (auto r = pic->start(args.out); !r) return std::unexpected(error::Chain(r.error()));
    Census census;
    auto drawn = cloud->pass([&](const std::vector<PlyPoint>& b) {
        census.add(b);
        pic->draw(b);
    });
    if (!drawn) return failed(drawn.error());
    if (auto r = check_drawable(args.cloud, count, census); !r) return r;
    if (!stated) {
        const std::uint64_t as_y = pic->in_view(), as_z = pic->in_view_as_z_up();
        z_up = take_as_z_up(as_y, as_z);
        out << fmt::format(
            "note: {} has no up_axis comment; read +Y-up, {} of its points fall in the camera's view, read +Z-up "
            "{}: it is taken as {}\n",
            args.cloud, as_y, as_z, z_up ? "+Z-up (`tarnwick build` writes +Z-up unless --y-up)" : "+Y-up");
        if (z_up) {
            pic.emplace(sample, sample.intrinsics, args.width, true);
            if (auto r = pic->start(args.out); !r) return std::unexpected(error::Chain(r.error()));
            auto again = cloud->pass([&](const std::vector<PlyPoint>& b) { pic->draw(b); });
            if (!again) return failed(again.error());
        }
    }
    if (auto r = pic->finish(*image, args.colour); !r) return std::unexpected(error::Chain(r.error()));
    note_left_out(out, pic->left_out(), false);
    out << fmt::format("{} points -> {} (camera pose {} of {}, tracking frame {}, cloud is {})\n", count, args.out,
                       index, n, sample.frmcnt, z_up ? "+Z-up, rotated back to project" : "+Y-up");
    return {};
}

}  // namespace preview_cmd
