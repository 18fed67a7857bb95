// The point-cloud program's process entry.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app.hpp"
#include "core/allocator.hpp"
#include "core/atomic_file.hpp"
#include "core/workers.hpp"

int main(int argc, char** argv) {
    // Memory that follows the work, not the thread count.
    allocator::start_up();
    // Standard output a line at a time and standard error unbuffered, so
    // notes, reports and warnings keep their order when both streams go to
    // one terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    atomic_file::install_interrupt_cleanup();
    // A write past the file-size limit then fails with EFBIG and takes the
    // path of any failed write (the file named, its temporary removed)
    // instead of the signal ending the process with the temporary left.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // A pool that could not start every thread goes on with fewer: say so,
    // as the other warnings are said.
    workers::set_shortfall_report([](std::string_view message) {
        (void)std::fputs("WARNING: ", stderr);
        (void)std::fwrite(message.data(), 1, message.size(), stderr);
        (void)std::fputs("\n", stderr);
    });
    std::vector<std::string> args(argv, argv + argc);
    const int status = cli::main_entry(args);
    std::fflush(stdout);
    return status;
}
