#include <csignal>
#include <cstdio>

#include "braw/quellmark_decode.hpp"
#include "core/allocator.hpp"
#include "core/atomic_file.hpp"

int main(int argc, char** argv) {
    // Memory that follows the work, not the thread count: every writer
    // thread's own malloc arena and full-size stack would reserve address
    // space, so that a larger limit could fail where a smaller one passed.
    allocator::start_up(allocator::kTranscoderArenas);
    // Progress and messages keep their order when both streams share a terminal.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    atomic_file::install_interrupt_cleanup();
    // A write past the file-size limit then fails with EFBIG and takes the
    // path of any failed write (the file named, its temporary removed)
    // instead of the signal ending the process with the temporary left.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    return quellmark::run(argc, argv);
}
