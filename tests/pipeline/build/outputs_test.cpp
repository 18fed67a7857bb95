// The build's outputs named the way shell users name them, and its PLY and
// XYZ files as one result.
#include "fixture.hpp"
#include "pipeline/build.hpp"
#include "pipeline/build_internal.hpp"
#include "recording_progress.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testing_build::Capture;
using testing_build::CaptureSpec;
using testing_build::RecordingProgress;
using testing_build::TempDir;
using test_support::slurp;

using testing_build::config_for;

using test_support::listing;

class BuildOutputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        CaptureSpec shape;
        shape.frames = 6;
        cap_ = new Capture(testing_build::make_capture(tmp_->path(), shape));
    }
    static void TearDownTestSuite() {
        delete cap_;
        delete tmp_;
    }
    static TempDir* tmp_;
    static Capture* cap_;
};

TempDir* BuildOutputs::tmp_ = nullptr;
Capture* BuildOutputs::cap_ = nullptr;

// The earlier XYZ cannot be replaced when the build ends (a folder took its
// name after set-up): the earlier PLY stays too, or stays absent, so the two
// files on disk still belong together.
TEST_F(BuildOutputs, PlyAndXyzStandOrFallTogether) {
    for (const bool earlier_ply : {true, false}) {
        SCOPED_TRACE(earlier_ply ? "earlier PLY" : "no earlier PLY");
        const fs::path out = *tmp_ / (earlier_ply ? "pair" : "pair-new");
        fs::create_directories(out);
        if (earlier_ply) std::ofstream(out / "c.ply") << "an earlier cloud";
        std::ofstream(out / "c.xyz") << "earlier points";
        const build::Config cfg = config_for(*cap_, out / "c.ply", out / "c.xyz");
        RecordingProgress rec;
        auto s = build::detail::set_up(cfg, rec);
        ASSERT_TRUE(s) << s.error().report();
        fs::remove(out / "c.xyz");
        fs::create_directories(out / "c.xyz" / "kept");
        auto p1 = build::detail::run_pass1(*s);
        ASSERT_TRUE(p1) << p1.error().report();
        auto v = build::detail::run_pass2_and_verdict(*s, *p1);
        ASSERT_TRUE(v) << v.error().report();
        auto r = build::detail::run_emit(*s, *p1, *v);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, (out / "c.xyz").string() + ": Is a directory (os error 21)");
        if (earlier_ply) {
            EXPECT_EQ(slurp(out / "c.ply"), "an earlier cloud");
            EXPECT_EQ(listing(out), (std::vector<std::string>{"c.ply", "c.xyz"})) << "no temporary left";
        } else {
            EXPECT_EQ(listing(out), std::vector<std::string>{"c.xyz"}) << "no new PLY without its XYZ";
        }
        EXPECT_EQ(listing(out / "c.xyz"), std::vector<std::string>{"kept"});
    }
}

// A PLY cannot go to a FIFO (its header is written last): refused at set-up,
// without waiting for a reader, and with nothing left behind.
TEST_F(BuildOutputs, PlyIntoAFifoIsRefusedAtSetUp) {
    const fs::path dir = *tmp_ / "fifo-ply";
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "c.ply").c_str(), 0600), 0);
    build::Config cfg = config_for(*cap_, dir / "c.ply", dir / "c.xyz");
    RecordingProgress rec;
    auto r = build::run_with(cfg, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, (dir / "c.ply").string() +
                                     ": cannot write a PLY file to a pipe or terminal: its header is written last, "
                                     "once the point count is known, and that needs an output that can go back to "
                                     "its start");
    EXPECT_TRUE(rec.events.empty()) << "refused before any pass";
    EXPECT_EQ(listing(dir), std::vector<std::string>{"c.ply"});
}

// A PLY through a link made before its file, an XYZ into a FIFO: the same
// bytes as a run into plain files, the link kept and the FIFO still a FIFO.
TEST_F(BuildOutputs, DanglingLinkAndFifoGetTheSameBytesAsPlainFiles) {
    const fs::path ref = *tmp_ / "ref";
    fs::create_directories(ref);
    {
        RecordingProgress rec;
        auto r = build::run_with(config_for(*cap_, ref / "c.ply", ref / "c.xyz"), rec);
        ASSERT_TRUE(r) << r.error().report();
    }
    const fs::path work = *tmp_ / "work", store = *tmp_ / "store";
    fs::create_directories(work);
    fs::create_directories(store);
    fs::create_symlink("../store/c.ply", work / "c.ply");
    ASSERT_EQ(::mkfifo((work / "c.xyz").c_str(), 0600), 0);
    std::string piped;
    std::thread reader([&] {
        const int fd = ::open((work / "c.xyz").c_str(), O_RDONLY);
        if (fd < 0) return;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) piped.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    });
    RecordingProgress rec;
    auto r = build::run_with(config_for(*cap_, work / "c.ply", work / "c.xyz"), rec);
    if (!r) {
        // Let the reader go should the build have failed before opening it.
        const int fd = ::open((work / "c.xyz").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    reader.join();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(fs::is_symlink(work / "c.ply"));
    EXPECT_EQ(slurp(store / "c.ply"), slurp(ref / "c.ply"));
    EXPECT_FALSE(piped.empty());
    EXPECT_EQ(piped, slurp(ref / "c.xyz"));
    struct stat st {};
    ASSERT_EQ(::lstat((work / "c.xyz").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(listing(work), (std::vector<std::string>{"c.ply", "c.xyz"}));
    EXPECT_EQ(listing(store), std::vector<std::string>{"c.ply"});
}

}  // namespace
