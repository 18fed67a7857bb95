// The point-cloud program's process entry.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "core/atomic_file.hpp"

int main(int argc, char** argv) {
    // Standard output a line at a time and standard error unbuffered, so
    // notes, reports and warnings keep their order when both streams go to
    // one terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    atomic_file::install_interrupt_cleanup();
    std::vector<std::string> args(argv, argv + argc);
    const int status = cli::main_entry(args);
    std::fflush(stdout);
    return status;
}
