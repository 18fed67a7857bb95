#include "core/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace cpu_count {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::optional<long long> whole(std::string_view s) {
    s = trim(s);
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// ceil(quota / period) CPUs, at least 1.
std::optional<unsigned> cpus_for(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    const long long n = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<unsigned>(std::clamp<long long>(n, 1, 1 << 20));
}

std::optional<std::string> read_small(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return std::nullopt;
    return text;
}

void keep_smaller(std::optional<unsigned>& best, std::optional<unsigned> n) {
    if (n && (!best || *n < *best)) best = n;
}

// `group` and each of its parents up to "/".
std::vector<std::string> up_from(std::string group) {
    std::vector<std::string> out;
    while (!group.empty() && group.back() == '/') group.pop_back();
    for (;;) {
        out.push_back(group);
        const auto slash = group.rfind('/');
        if (slash == std::string::npos || group.empty()) break;
        group.erase(slash);
    }
    return out;
}

}  // namespace

std::optional<unsigned> quota_v2(std::string_view cpu_max) {
    cpu_max = trim(cpu_max);
    const auto space = cpu_max.find(' ');
    const std::string_view q = cpu_max.substr(0, space);
    if (q == "max") return std::nullopt;
    const auto quota = whole(q);
    // The period may be left out; the kernel's default is 100 ms.
    const auto period = space == std::string_view::npos ? std::optional<long long>(100000) : whole(cpu_max.substr(space + 1));
    if (!quota || !period) return std::nullopt;
    return cpus_for(*quota, *period);
}

std::optional<unsigned> quota_v1(std::string_view quota_us, std::string_view period_us) {
    const auto quota = whole(quota_us);
    const auto period = whole(period_us);
    if (!quota || !period) return std::nullopt;
    return cpus_for(*quota, *period);
}

std::optional<unsigned> quota(const std::string& root, std::string_view self_cgroup) {
    std::optional<unsigned> best;
    std::istringstream lines{std::string(self_cgroup)};
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-ID:controller-list:group
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (id == "0" && controllers.empty()) {
            // Version 2: one tree, mounted at the root itself.
            for (const auto& dir : up_from(group))
                if (const auto text = read_small(root + dir + "/cpu.max")) keep_smaller(best, quota_v2(*text));
            continue;
        }
        bool has_cpu = false;
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) has_cpu = has_cpu || name == "cpu";
        if (!has_cpu) continue;
        // Version 1: mounted under the controller list's name ("cpu" or
        // "cpu,cpuacct"); inside a container the process's group may be the
        // mount's root, so the mount's root folder counts too.
        for (const std::string& mount : {root + "/" + controllers, root + "/cpu"}) {
            for (const auto& dir : up_from(group)) {
                const auto q = read_small(mount + dir + "/cpu.cfs_quota_us");
                const auto p = read_small(mount + dir + "/cpu.cfs_period_us");
                if (q && p) keep_smaller(best, quota_v1(*q, *p));
            }
        }
    }
    return best;
}

std::optional<unsigned> affinity() {
    // A fixed cpu_set_t holds 1024 CPUs; a machine with more needs a bigger set.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? std::optional<unsigned>(static_cast<unsigned>(n)) : std::nullopt;
        }
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

unsigned usable() {
    std::optional<unsigned> n = affinity();
    if (!n) {
        const unsigned hw = std::thread::hardware_concurrency();
        if (hw > 0) n = hw;
    }
    if (const auto self = read_small("/proc/self/cgroup")) keep_smaller(n, quota("/sys/fs/cgroup", *self));
    return n ? std::max(1u, *n) : 1u;
}

}  // namespace cpu_count
