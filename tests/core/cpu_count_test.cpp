// The CPUs a process may use: its affinity mask and its control group's CPU
// quota, the smaller, decide how many threads the pools start.
#include "core/cpu_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/workers.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

struct V2Case {
    const char* text;
    std::optional<unsigned> cpus;
};

TEST(CpuCount, QuotaOfVersion2ReadsCpuMaxRoundingUp) {
    const V2Case cases[] = {
        {"max 100000\n", std::nullopt}, {"max\n", std::nullopt},   {"200000 100000\n", 2u},
        {"150000 100000\n", 2u},        {"50000 100000\n", 1u},    {"1000 100000", 1u},
        {"800000 100000", 8u},          {"300000\n", 3u},          {"", std::nullopt},
        {"abc 100000", std::nullopt},   {"100000 0", std::nullopt}, {"100000 x", std::nullopt},
        {"-5 100000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_count::quota_v2(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(CpuCount, QuotaOfVersion1ReadsQuotaAndPeriod) {
    EXPECT_EQ(cpu_count::quota_v1("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpu_count::quota_v1("300000\n", "100000\n"), 3u);
    EXPECT_EQ(cpu_count::quota_v1("250000\n", "100000\n"), 3u);
    EXPECT_EQ(cpu_count::quota_v1("25000\n", "50000\n"), 1u);
    EXPECT_EQ(cpu_count::quota_v1("", "100000"), std::nullopt);
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A control-group tree in a folder: the quota may be set on the process's
// own group or any group above it, and the tightest one holds.
TEST(CpuCount, QuotaIsTheTightestAlongTheGroupsPath) {
    test_support::TempDir dir("cpu_count");
    const fs::path root = dir.path();
    const std::string v2 = "0::/machine/job/step\n";
    EXPECT_EQ(cpu_count::quota(root.string(), v2), std::nullopt);  // nothing mounted
    write_text(root / "cpu.max", "max 100000\n");
    write_text(root / "machine/job/step/cpu.max", "max 100000\n");
    EXPECT_EQ(cpu_count::quota(root.string(), v2), std::nullopt);
    write_text(root / "machine/cpu.max", "300000 100000\n");
    EXPECT_EQ(cpu_count::quota(root.string(), v2), 3u);
    write_text(root / "machine/job/step/cpu.max", "500000 100000\n");
    EXPECT_EQ(cpu_count::quota(root.string(), v2), 3u);
    write_text(root / "machine/job/step/cpu.max", "150000 100000\n");
    EXPECT_EQ(cpu_count::quota(root.string(), v2), 2u);
    // A group elsewhere in the tree is not this process's.
    EXPECT_EQ(cpu_count::quota(root.string(), "0::/other\n"), std::nullopt);

    // Version 1, the cpu controller mounted with cpuacct; other controllers'
    // lines are passed over.
    const std::string v1 = "5:memory:/a\n4:cpu,cpuacct:/a/b\n0::/\n";
    write_text(root / "cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n");
    write_text(root / "cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n");
    write_text(root / "memory/a/cpu.cfs_quota_us", "100000\n");
    write_text(root / "memory/a/cpu.cfs_period_us", "100000\n");
    fs::remove(root / "cpu.max");
    EXPECT_EQ(cpu_count::quota(root.string(), v1), std::nullopt);
    write_text(root / "cpu,cpuacct/a/cpu.cfs_quota_us", "400000\n");
    write_text(root / "cpu,cpuacct/a/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cpu_count::quota(root.string(), v1), 4u);
    // Inside a container the group's path names the host's folders; the
    // mount's own root holds the container's quota.
    write_text(root / "cpu/cpu.cfs_quota_us", "200000\n");
    write_text(root / "cpu/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cpu_count::quota(root.string(), "3:cpu:/docker/0123\n"), 2u);
}

// The calling thread's mask; restored when the test ends.
class Affinity : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0); }
    void TearDown() override {
        sched_setaffinity(0, sizeof saved_, &saved_);
        if (had_threads_) ::setenv("TWK_THREADS", had_threads_->c_str(), 1);
    }
    // Narrows this thread's mask to its first `n` CPUs; false when it has fewer.
    bool narrow_to(int n) {
        cpu_set_t set;
        CPU_ZERO(&set);
        int kept = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &set);
                ++kept;
            }
        return kept == n && sched_setaffinity(0, sizeof set, &set) == 0;
    }
    void clear_threads_setting() {
        if (const char* t = std::getenv("TWK_THREADS")) had_threads_ = t;
        ::unsetenv("TWK_THREADS");
    }
    // What a quota on this machine would cap the count at.
    static unsigned capped(unsigned n) {
        std::ifstream in("/proc/self/cgroup");
        const std::string self((std::istreambuf_iterator<char>(in)), {});
        const auto q = cpu_count::quota("/sys/fs/cgroup", self);
        return q && *q < n ? *q : n;
    }
    cpu_set_t saved_{};
    std::optional<std::string> had_threads_;
};

TEST_F(Affinity, PoolsStartAThreadPerCpuOfTheMask) {
    if (CPU_COUNT(&saved_) < 3) GTEST_SKIP() << "needs 3 CPUs";
    clear_threads_setting();
    for (const int n : {1, 2, 3}) {
        ASSERT_TRUE(narrow_to(n));
        EXPECT_EQ(cpu_count::affinity(), static_cast<unsigned>(n));
        EXPECT_EQ(cpu_count::usable(), capped(n));
        EXPECT_EQ(workers::thread_count(), capped(n));
        workers::Pool pool;
        EXPECT_EQ(pool.size(), capped(n)) << n << " CPUs";
    }
    // The setting still overrides, upward as well as downward.
    ASSERT_TRUE(narrow_to(2));
    ::setenv("TWK_THREADS", "5", 1);
    EXPECT_EQ(workers::thread_count(), 5u);
    ::setenv("TWK_THREADS", "1", 1);
    EXPECT_EQ(workers::thread_count(), 1u);
    ::unsetenv("TWK_THREADS");
}

// A child started under a narrower mask (as taskset does) counts that mask.
TEST_F(Affinity, ChildProcessUnderANarrowMaskCountsIt) {
    if (CPU_COUNT(&saved_) < 2) GTEST_SKIP() << "needs 2 CPUs";
    clear_threads_setting();
    ASSERT_TRUE(narrow_to(2));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        workers::Pool pool;
        _exit(static_cast<int>(pool.size()));
    }
    sched_setaffinity(0, sizeof saved_, &saved_);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<unsigned>(WEXITSTATUS(status)), capped(2));
}

}  // namespace
