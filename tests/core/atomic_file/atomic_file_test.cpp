#include "core/atomic_file.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using atomic_file::AtomicFile;
using test_support::slurp;
using test_support::TempDir;

namespace {

void put(const fs::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(AtomicFile, CommitPutsTheWholeFileUnderItsNameWithTheUsualMode) {
    TempDir dir("atomic_commit");
    const fs::path out = dir.path() / "cloud.ply";
    auto f = AtomicFile::create(out);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->temp_path().parent_path(), dir.path());
    EXPECT_EQ(f->temp_path().filename().string().front(), '.');
    ASSERT_EQ(f->write_all("abc", 3), 0);
    EXPECT_FALSE(fs::exists(out)) << "nothing appears under the final name before the commit";
    ASSERT_EQ(f->commit(), 0);
    EXPECT_EQ(slurp(out), "abc");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cloud.ply"});
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicFile, UncommittedFileLeavesNothingAndKeepsTheEarlierFile) {
    TempDir dir("atomic_discard");
    const fs::path out = dir.path() / "cloud.ply";
    put(out, "earlier good cloud");
    {
        auto f = AtomicFile::create(out);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->write_all("half a clo", 10), 0);
    }
    EXPECT_EQ(slurp(out), "earlier good cloud");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cloud.ply"});

    auto g = AtomicFile::create(out);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->write_all("new", 3), 0);
    AtomicFile moved = std::move(*g);
    g->discard();  // the moved-from file owns nothing any more
    ASSERT_EQ(moved.commit(), 0);
    EXPECT_EQ(slurp(out), "new");
}

TEST(AtomicFile, ParentsAreMadeOnlyWhenAsked) {
    TempDir dir("atomic_parents");
    auto no = AtomicFile::create(dir.path() / "a" / "b" / "x.json");
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error(), ENOENT);
    auto yes = AtomicFile::create(dir.path() / "a" / "b" / "x.json", true);
    ASSERT_TRUE(yes);
    ASSERT_EQ(yes->commit(), 0);
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "x.json"));

    put(dir.path() / "plain", "x");
    auto under_file = AtomicFile::create(dir.path() / "plain" / "x.json", true);
    ASSERT_FALSE(under_file);
    EXPECT_NE(under_file.error(), 0);
}

TEST(AtomicFile, FolderUnderTheFinalNameFailsAtOnce) {
    TempDir dir("atomic_folder");
    fs::create_directories(dir.path() / "c.ply");
    fs::create_symlink(dir.path() / "c.ply", dir.path() / "link.ply");
    for (const char* name : {"c.ply", "link.ply"}) {
        auto f = AtomicFile::create(dir.path() / name);
        ASSERT_FALSE(f) << name;
        EXPECT_EQ(f.error(), EISDIR);
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"c.ply", "link.ply"}));
}

TEST(AtomicFile, SymbolicLinkIsFollowedToTheFileItNames) {
    TempDir dir("atomic_link");
    fs::create_directories(dir.path() / "real");
    put(dir.path() / "real" / "c.ply", "old");
    fs::create_symlink(dir.path() / "real" / "c.ply", dir.path() / "link.ply");
    auto f = AtomicFile::create(dir.path() / "link.ply");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->write_all("new", 3), 0);
    ASSERT_EQ(f->commit(), 0);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.ply"));
    EXPECT_EQ(slurp(dir.path() / "real" / "c.ply"), "new");
}

// A child writing an output is interrupted; the temporary goes, the earlier
// file stays, and the status tells which signal ended it.
TEST(AtomicFile, InterruptRemovesTemporariesAndExitsWithTheSignalStatus) {
    for (const auto& [sig, status] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
        TempDir dir("atomic_signal_" + std::to_string(sig));
        const fs::path out = dir.path() / "out.xyz";
        put(out, "earlier");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            atomic_file::install_interrupt_cleanup();
            auto a = AtomicFile::create(out);
            auto b = AtomicFile::create(dir.path() / "other.ply");
            if (!a || !b) ::_exit(3);
            (void)a->write_all("partial", 7);
            ::raise(sig);
            ::_exit(4);
        }
        int ws = 0;
        ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(WEXITSTATUS(ws), status);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.xyz"});
        EXPECT_EQ(slurp(out), "earlier");
    }
}

TEST(AtomicFile, FullDiskFailsTheWriteAndLeavesNoFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir dir("atomic_full");
    const fs::path mnt = dir.path() / "disk";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
    {
        auto f = AtomicFile::create(mnt / "big.exr");
        ASSERT_TRUE(f);
        const std::string block(1 << 20, 'x');
        EXPECT_EQ(f->write_all(block.data(), block.size()), ENOSPC);
    }
    EXPECT_TRUE(fs::is_empty(mnt));
    ::umount(mnt.c_str());
}

TEST(SameFile, LinksAndSpellingsOfOneFile) {
    TempDir dir("atomic_same");
    const fs::path a = dir.path() / "a.ply";
    put(a, "x");
    put(dir.path() / "b.ply", "x");
    fs::create_hard_link(a, dir.path() / "hard.ply");
    fs::create_symlink(a, dir.path() / "soft.ply");
    fs::create_directories(dir.path() / "sub");
    struct Case {
        fs::path x, y;
        bool same;
    };
    const std::vector<Case> cases{
        {a, dir.path() / "hard.ply", true},
        {a, dir.path() / "soft.ply", true},
        {a, dir.path() / "sub" / ".." / "a.ply", true},
        {a, dir.path() / "b.ply", false},
        {dir.path() / "new.ply", dir.path() / "sub" / ".." / "new.ply", true},
        {dir.path() / "new.ply", dir.path() / "new2.ply", false},
        {a, dir.path() / "missing.ply", false},
    };
    for (const auto& c : cases) EXPECT_EQ(atomic_file::same_file(c.x, c.y), c.same) << c.x << " vs " << c.y;
}

// A device cannot be replaced by a rename (and must never be: as root the
// rename would swap /dev/null for a plain file); it is written in place.
TEST(AtomicFile, DeviceIsWrittenInPlaceNotReplaced) {
    auto f = AtomicFile::create("/dev/null");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->temp_path(), fs::path("/dev/null"));
    ASSERT_EQ(f->write_all("x", 1), 0);
    ASSERT_EQ(f->commit(), 0);
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    if (fs::exists("/dev/full")) {
        auto full = AtomicFile::create("/dev/full");
        ASSERT_TRUE(full);
        EXPECT_EQ(full->write_all("x", 1), ENOSPC);
    }
}
