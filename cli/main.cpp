// The point-cloud program's process entry.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app.hpp"
#include "core/atomic_file.hpp"
#include "core/workers.hpp"

namespace {

// glibc gives each thread that allocates an arena of its own (up to eight
// per core), keeps what is freed there for that arena, and once a large
// block has been freed serves blocks of up to 32 MiB from the arenas too:
// the frames a pass frees stayed with the thread that freed them, so the
// memory kept grew with the number of threads rather than with the frames
// in flight, and every arena reserved address space of its own. Two
// arenas, and frame-sized blocks mapped and unmapped each on its own, keep
// it to the work. The environment's MALLOC_ARENA_MAX and
// MALLOC_MMAP_THRESHOLD_ still win.
void bound_malloc() {
    if (!std::getenv("MALLOC_ARENA_MAX")) (void)mallopt(M_ARENA_MAX, 2);
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    bound_malloc();
    // Standard output a line at a time and standard error unbuffered, so
    // notes, reports and warnings keep their order when both streams go to
    // one terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    atomic_file::install_interrupt_cleanup();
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
