// How many CPUs this process may really use.
//
// std::thread::hardware_concurrency() counts every CPU online. A process
// started under taskset, in a container's cpuset or under a CPU quota gets
// fewer: threads beyond those only take turns, and each one still reserves
// a stack and its share of the allocator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cpu_count {

// The CPUs in this thread's affinity mask and the CPU quota of the
// process's control group (version 2 or 1, the tightest along its path),
// the smaller of the two; at least 1.
unsigned usable();

// The parts of usable(), for tests.

// The CPUs in the calling thread's affinity mask; empty when the system
// does not say.
std::optional<unsigned> affinity();

// CPUs a quota allows, rounded up: the contents of a version-2 cpu.max
// ("max 100000" or "150000 100000"), or version 1's cfs_quota_us and
// cfs_period_us (a negative quota is none). Empty for no quota or text
// that does not read as one.
std::optional<unsigned> quota_v2(std::string_view cpu_max);
std::optional<unsigned> quota_v1(std::string_view quota_us, std::string_view period_us);

// The tightest quota for the process whose /proc/<pid>/cgroup text is
// `self_cgroup`, with control-group file systems mounted under `root`
// (/sys/fs/cgroup): each of its group's folders from the group up to the
// root is looked at.
std::optional<unsigned> quota(const std::string& root, std::string_view self_cgroup);

}  // namespace cpu_count
