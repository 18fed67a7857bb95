// The executable's own path, and the tool's fixed-buffer form of it.
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/exe_path.hpp"
#include "matting/infer.hpp"

namespace {

// The path must be absolute (leading '/'), executable by this process (access with X_OK returns
// 0), and contain "test_matting", the name this test binary is expected to carry.
TEST(ExePath, NamesThisTestProgram) {
    const auto p = exe_path::current();
    ASSERT_TRUE(p.has_value());
    ASSERT_FALSE(p->empty());
    EXPECT_EQ(p->front(), '/');
    EXPECT_EQ(::access(p->c_str(), X_OK), 0);
    EXPECT_NE(p->find("test_matting"), std::string::npos) << *p;
}

TEST(ExePath, CopyToReportsTheRoomNeeded) {
    const std::string p = *exe_path::current();
    // size carries the buffer's capacity in. When the path does not fit, copy_to returns -1,
    // writes the needed length including the terminator back into size, and leaves the buffer
    // untouched.
    std::uint32_t size = 4;
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(exe_path::copy_to(small, &size), -1);
    EXPECT_EQ(size, p.size() + 1);
    EXPECT_EQ(small[0], 'x');  // nothing written
    std::vector<char> buf(size);
    EXPECT_EQ(exe_path::copy_to(buf.data(), &size), 0);
    EXPECT_EQ(std::string(buf.data()), p);
    // A null size pointer is refused with -1.
    EXPECT_EQ(exe_path::copy_to(buf.data(), nullptr), -1);
}

TEST(ExePath, FolderOf) {
    EXPECT_EQ(exe_path::folder_of("/usr/bin/x"), "/usr/bin");
    // With no separator the input comes back unchanged, and a backslash counts as a separator too.
    EXPECT_EQ(exe_path::folder_of("x"), "x");
    EXPECT_EQ(exe_path::folder_of("a\\b"), "a");
}

TEST(Modulefilename, FillsTheBufferOrSaysItIsTooSmall) {
    char buf[1024];
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(dovrath::modulefilename(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), *exe_path::current());

    char tiny[8];
    // With 8 bytes the failure message is cut to 7 characters plus its terminator.
    EXPECT_NE(dovrath::modulefilename(tiny, sizeof tiny), 0);
    EXPECT_EQ(std::string(tiny), "Error: ");  // the message, cut to the buffer

    char room[64];
    // The size argument, not the array's real size, bounds the write: 3 gives "Er" and a
    // terminator.
    EXPECT_NE(dovrath::modulefilename(room, 3), 0);
    EXPECT_EQ(std::string(room), "Er");
    // A null buffer or a zero size still reports failure.
    EXPECT_NE(dovrath::modulefilename(nullptr, 64), 0);
    EXPECT_NE(dovrath::modulefilename(room, 0), 0);
}

}  // namespace
