// A guard for tests that could hang: it ends the test program, naming the
// case, instead of leaving the whole test run to its time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace test_support {

// Ends the program after a minute unless destroyed first.
class Watchdog {
public:
    explicit Watchdog(const char* what) : what_(what), thread_([this] { watch(); }) {}
    ~Watchdog() {
        done_.store(true);
        thread_.join();
    }

private:
    void watch() {
        for (int i = 0; i < 1200 && !done_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done_.load()) {
            std::fprintf(stderr, "hung: %s\n", what_);
            std::_Exit(3);
        }
    }
    const char* what_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace test_support
