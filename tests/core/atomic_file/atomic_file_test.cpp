#include "core/atomic_file.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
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

// A link made before the file it names is followed as the shell's `>`
// follows it: the file appears where the link points and the link stays.
TEST(AtomicFile, DanglingSymbolicLinkIsFollowedToWhereItPoints) {
    TempDir dir("atomic_dangling");
    fs::create_directories(dir.path() / "work");
    fs::create_directories(dir.path() / "store");
    fs::create_directories(dir.path() / "deep");
    struct Case {
        std::string link;                              // in work/
        std::vector<std::pair<fs::path, fs::path>> links;  // link, what it says
        fs::path target;
    };
    const fs::path store = dir.path() / "store";
    const std::vector<Case> cases{
        {"rel.ply", {{"rel.ply", "../store/rel.ply"}}, store / "rel.ply"},
        {"abs.ply", {{"abs.ply", store / "abs.ply"}}, store / "abs.ply"},
        // Two links in a row, the second relative to its own folder.
        {"two.ply", {{"two.ply", "../deep/hop.ply"}, {"../deep/hop.ply", "../store/two.ply"}}, store / "two.ply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        for (const auto& [link, says] : c.links) fs::create_symlink(says, dir.path() / "work" / link);
        const fs::path name = dir.path() / "work" / c.link;
        auto f = AtomicFile::create(name);
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->temp_path().parent_path().lexically_normal(), store);
        ASSERT_EQ(f->write_all("cloud", 5), 0);
        ASSERT_EQ(f->commit(), 0);
        EXPECT_TRUE(fs::is_symlink(name)) << "the link stays";
        EXPECT_EQ(fs::read_symlink(name), c.links.front().second);
        EXPECT_EQ(slurp(c.target), "cloud");
        // Written again through the link, now that its file exists.
        auto g = AtomicFile::create(name);
        ASSERT_TRUE(g);
        ASSERT_EQ(g->write_all("again", 5), 0);
        ASSERT_EQ(g->commit(), 0);
        EXPECT_TRUE(fs::is_symlink(name));
        EXPECT_EQ(slurp(c.target), "again");
    }
    EXPECT_EQ(names_in(dir.path() / "store"), (std::vector<std::string>{"abs.ply", "rel.ply", "two.ply"}));
    EXPECT_EQ(names_in(dir.path() / "deep"), std::vector<std::string>{"hop.ply"});

    // A loop of links is refused, and so is a link into a folder that does
    // not exist unless parents are made.
    fs::create_symlink("loop-b", dir.path() / "work" / "loop-a");
    fs::create_symlink("loop-a", dir.path() / "work" / "loop-b");
    auto loop = AtomicFile::create(dir.path() / "work" / "loop-a");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error(), ELOOP);
    fs::create_symlink("../made/later/c.ply", dir.path() / "work" / "later.ply");
    auto no = AtomicFile::create(dir.path() / "work" / "later.ply");
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error(), ENOENT);
    auto yes = AtomicFile::create(dir.path() / "work" / "later.ply", true);
    ASSERT_TRUE(yes) << yes.error();
    ASSERT_EQ(yes->commit(), 0);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "made" / "later" / "c.ply"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "work" / "later.ply"));
}

// A child writing an output is interrupted; the temporary goes, the earlier
// file stays, and the status tells which signal ended it.
TEST(AtomicFile, InterruptRemovesTemporariesAndExitsWithTheSignalStatus) {
    // Ctrl-C, kill, a closed terminal or dropped session, Ctrl-\, and a
    // pipe whose reader went away.
    for (const auto& [sig, status] : std::vector<std::pair<int, int>>{
             {SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGQUIT, 131}, {SIGPIPE, 141}}) {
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

// The writing stops on a broken pipe as it does on Ctrl-C.
TEST(AtomicFile, WriteIntoAPipeWithNoReaderEndsWithTheBrokenPipeStatus) {
    TempDir dir("atomic_sigpipe");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        atomic_file::install_interrupt_cleanup();
        auto a = AtomicFile::create(dir.path() / "c.ply");
        int p[2];
        if (!a || ::pipe(p) != 0) ::_exit(3);
        ::close(p[0]);
        (void)::write(p[1], "x", 1);
        ::_exit(4);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 141);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// An interrupt that lands while outputs are being put in place waits until
// they are whole, then ends the run as usual.
TEST(InterruptHold, SignalWaitsForTheHoldThenEndsTheRun) {
    TempDir dir("atomic_hold");
    const fs::path marker = dir.path() / "went-on";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        atomic_file::install_interrupt_cleanup();
        auto a = AtomicFile::create(dir.path() / "c.xyz");
        if (!a) ::_exit(3);
        {
            atomic_file::InterruptHold hold;
            ::raise(SIGHUP);
            std::FILE* f = std::fopen(marker.c_str(), "w");
            if (f) std::fclose(f);
        }
        ::_exit(4);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 129);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"went-on"}) << "the work went on; the temporary went";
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
    fs::create_symlink("sub/new.ply", dir.path() / "dangling.ply");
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
        // A link made before its file names the file it will be.
        {dir.path() / "dangling.ply", dir.path() / "sub" / "new.ply", true},
        {dir.path() / "dangling.ply", dir.path() / "new.ply", false},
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

namespace {

// Runs `body` in a child whose standard output is a pipe, and returns what
// the child wrote there and its exit status.
std::pair<std::string, int> through_a_pipe(const std::function<int()>& body) {
    int p[2];
    if (::pipe(p) != 0) return {"", -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 1);
        ::close(p[0]);
        ::close(p[1]);
        ::_exit(body());
    }
    ::close(p[1]);
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return {got, WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws)};
}

}  // namespace

// Standard output named as a file, and a FIFO, are written where they lead;
// neither can go back to an earlier offset.
TEST(AtomicFile, StandardOutputIntoAPipeAndAFifoAreWrittenInPlace) {
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const auto [got, status] = through_a_pipe([&] {
            auto f = AtomicFile::create(name);
            if (!f) return 10 + f.error() % 100;
            if (!f->in_place() || f->seekable()) return 5;
            if (f->write_all("points\n", 7) != 0) return 6;
            return f->commit() == 0 ? 0 : 7;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(got, "points\n");
    }

    // A service's standard output is often a socket, which cannot be opened
    // by its name: the descriptor itself is written.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(sv[1], 1);
        ::close(sv[0]);
        ::close(sv[1]);
        auto f = AtomicFile::create("/dev/stdout");
        if (!f) ::_exit(10 + f.error() % 100);
        if (!f->in_place() || f->seekable() || f->write_all("sock", 4) != 0 || f->commit() != 0) ::_exit(5);
        ::_exit(0);
    }
    ::close(sv[1]);
    std::string got;
    char sbuf[64];
    for (ssize_t n; (n = ::read(sv[0], sbuf, sizeof sbuf)) > 0;) got.append(sbuf, static_cast<std::size_t>(n));
    ::close(sv[0]);
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << WEXITSTATUS(ws);
    EXPECT_EQ(got, "sock");

    TempDir dir("atomic_fifo");
    const fs::path fifo = dir.path() / "points.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto f = AtomicFile::create(fifo);
    ASSERT_TRUE(f) << f.error();
    EXPECT_TRUE(f->in_place());
    EXPECT_FALSE(f->seekable());
    ASSERT_EQ(f->write_all("xyz", 3), 0);
    ASSERT_EQ(f->commit(), 0);
    char buf[8] = {};
    EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is not replaced";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"points.fifo"});

    auto file = AtomicFile::create(dir.path() / "c.ply");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->in_place());
    EXPECT_TRUE(file->seekable());
    auto null = AtomicFile::create("/dev/null");
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->in_place());
    EXPECT_TRUE(null->seekable());
}

namespace {

// Runs `body` in a child whose descriptor `fd` is `file` opened with
// `flags` (as the shell's `>>` or `>`) after `before` was written there, and
// returns the file's content afterwards and the child's status.
std::pair<std::string, int> through_a_file(const fs::path& file, int flags, int fd, const std::string& before,
                                           const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int f = ::open(file.c_str(), flags | O_WRONLY | O_CREAT, 0644);
        if (f < 0 || ::write(f, before.data(), before.size()) != static_cast<ssize_t>(before.size())) ::_exit(90);
        if (::dup2(f, fd) < 0) ::_exit(91);
        if (f != fd) ::close(f);
        ::_exit(body());
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return {slurp(file), WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws)};
}

}  // namespace

// A name that stands for an open descriptor is written through it: into a
// file opened for appending (`>> log`) the output goes after what the file
// held, and the descriptor cannot go back; into one opened to write (`>`)
// it goes where the descriptor stands (after what the shell wrote first),
// and positioned writes count from there. The file is never replaced.
TEST(AtomicFile, DescriptorNamesWriteThroughTheDescriptor) {
    struct Case {
        const char* name;  // the output's name
        int fd;            // the descriptor it stands for
        int flags;         // how the "shell" opened the file
    };
    for (const Case& c : {Case{"/dev/stdout", 1, O_APPEND}, Case{"/dev/fd/1", 1, O_APPEND},
                          Case{"/proc/self/fd/1", 1, O_APPEND}, Case{"/dev/stderr", 2, O_APPEND},
                          Case{"/dev/fd/7", 7, O_APPEND}, Case{"/dev/stdout", 1, O_TRUNC},
                          Case{"/dev/fd/7", 7, O_TRUNC}}) {
        const bool appends = c.flags == O_APPEND;
        SCOPED_TRACE(std::string(c.name) + (appends ? " >>" : " >"));
        TempDir dir("atomic_descriptor");
        const fs::path log = dir.path() / "log.txt";
        put(log, "earlier\n");
        struct stat before {};
        ASSERT_EQ(::stat(log.c_str(), &before), 0);
        const auto [got, status] = through_a_file(log, c.flags, c.fd, "first\n", [&] {
            auto f = AtomicFile::create(c.name);
            if (!f) return 10 + f.error() % 50;
            if (!f->in_place() || f->appends() != appends || f->seekable() == appends) return 5;
            if (f->start_offset() != (appends ? 14u : 6u)) return 6;
            if (f->write_all("points\n", 7) != 0) return 7;
            return f->commit() == 0 ? 0 : 8;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(got, appends ? "earlier\nfirst\npoints\n" : "first\npoints\n");
        struct stat after {};
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file is written, not replaced";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"log.txt"});
    }
}

// Positioned writes through a descriptor opened as `>` would leave its
// offset alone while they run; once the output is closed, committed or
// discarded, the descriptor stands after the furthest of them, so that the
// shell's next write follows the output. Sequential writes that went
// further are not pulled back.
TEST(AtomicFile, DescriptorIsLeftAfterPositionedWrites) {
    struct Case {
        const char* what;
        bool commit;
        bool sequential_tail;  // a sequential write past the positioned ones
        const char* want;
    };
    for (const Case& c : {Case{"committed", true, false, "first\nhead:body|after"},
                          Case{"discarded", false, false, "first\nhead:body|after"},
                          Case{"sequential writes went further", true, true, "first\nHEAD:body|tail!after"}}) {
        SCOPED_TRACE(c.what);
        TempDir dir("atomic_placed");
        const fs::path out = dir.path() / "out.txt";
        const auto [got, status] = through_a_file(out, O_TRUNC, 1, "first\n", [&] {
            {
                auto f = AtomicFile::create("/dev/stdout");
                if (!f) return 10 + f.error() % 50;
                if (f->write_all_at(5, "body|", 5) != 0 || f->write_all_at(0, "head:", 5) != 0) return 5;
                if (::lseek(1, 0, SEEK_CUR) != 6) return 6;  // untouched while the output is open
                if (c.sequential_tail && (f->write_all("HEAD:body|tail!", 15) != 0)) return 7;
                if (c.commit && f->commit() != 0) return 8;
            }
            return ::write(1, "after", 5) == 5 ? 0 : 9;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(got, c.want);
    }
}

// Which names lead to a descriptor's file, and which outputs are written in
// place rather than through a temporary.
TEST(AtomicFile, NamesLeadingToADescriptor) {
    TempDir dir("atomic_leads");
    const fs::path file = dir.path() / "out.txt", other = dir.path() / "other.txt", link = dir.path() / "link";
    put(other, "x");
    fs::create_symlink(file, link);
    const auto [got, status] = through_a_file(file, O_TRUNC, 1, "", [&] {
        int bad = 0;
        int i = 0;
        for (const auto& [name, want] : std::vector<std::pair<fs::path, bool>>{
                 {"/dev/stdout", true}, {"/dev/fd/1", true}, {"/proc/self/fd/1", true}, {file, true},
                 {link, true}, {other, false}, {"/dev/null", false}, {dir.path() / "none", false}}) {
            ++i;
            if (atomic_file::leads_to_descriptor(name, 1) != want) bad = bad * 10 + i;
        }
        if (atomic_file::leads_to_descriptor(file, 9)) bad = 98;  // not open
        if (!atomic_file::written_in_place("/dev/stdout") || !atomic_file::written_in_place("/dev/null") ||
            atomic_file::written_in_place(file) || atomic_file::written_in_place(dir.path() / "none"))
            bad = 99;
        return bad;
    });
    EXPECT_EQ(status, 0) << "case(s) " << status;
    EXPECT_EQ(got, "");
}

// Files committed together are one result: when one cannot be put in
// place, the ones before it go back to what they were.
TEST(CommitTogether, AllNewFilesOrAllEarlierOnes) {
    struct Case {
        std::string name;
        std::vector<bool> earlier;  // whether each file existed before
        int blocked;                // the file whose name a folder takes after set-up, or -1
    };
    const std::vector<Case> cases{
        {"both new", {true, true}, -1},
        {"second blocked", {true, true}, 1},
        {"second blocked, first had no earlier file", {false, true}, 1},
        {"first blocked", {true, true}, 0},
        {"third of three blocked", {true, false, true}, 2},
        {"three new, none before", {false, false, false}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("atomic_together");
        std::vector<fs::path> names;
        std::vector<AtomicFile> files;
        for (std::size_t i = 0; i < c.earlier.size(); ++i) {
            names.push_back(dir.path() / ("out" + std::to_string(i)));
            if (c.earlier[i]) put(names[i], "earlier " + std::to_string(i));
            auto f = AtomicFile::create(names[i]);
            ASSERT_TRUE(f);
            ASSERT_EQ(f->write_all("new", 3), 0);
            files.push_back(std::move(*f));
        }
        if (c.blocked >= 0) {
            // A folder with something in it cannot be replaced by a file.
            fs::remove(names[c.blocked]);
            fs::create_directories(names[c.blocked] / "inside");
        }
        std::vector<AtomicFile*> ptrs;
        for (auto& f : files) ptrs.push_back(&f);
        std::size_t failed = 99;
        const int err = atomic_file::commit_together(ptrs, &failed);
        std::vector<std::string> expect_names;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool blocked = static_cast<int>(i) == c.blocked;
            if (c.blocked < 0) {
                EXPECT_EQ(slurp(names[i]), "new");
            } else if (blocked) {
                EXPECT_TRUE(fs::is_directory(names[i]));
            } else if (c.earlier[i]) {
                EXPECT_EQ(slurp(names[i]), "earlier " + std::to_string(i)) << names[i];
            } else {
                EXPECT_FALSE(fs::exists(names[i])) << names[i] << " had no earlier file";
            }
            if (c.blocked < 0 || blocked || c.earlier[i]) expect_names.push_back(names[i].filename().string());
        }
        if (c.blocked < 0) {
            EXPECT_EQ(err, 0);
        } else {
            EXPECT_NE(err, 0);
            EXPECT_EQ(failed, static_cast<std::size_t>(c.blocked));
        }
        EXPECT_EQ(names_in(dir.path()), expect_names) << "no temporary or earlier copy left";
        for (const auto& f : files) EXPECT_FALSE(f.is_open());
    }
}
