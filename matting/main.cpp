#include <csignal>

#include "core/allocator.hpp"
#include "core/atomic_file.hpp"
#include "matting/infer.hpp"

int main(int argc, char** argv) {
    // Memory that follows the work, not the thread count: every thread's
    // own malloc arena and full-size stack would reserve address space.
    allocator::start_up();
    // A write past the file-size limit then fails (EFBIG) and is reported
    // like any failed write, its temporary removed, rather than killing the
    // process with the temporary left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    atomic_file::install_interrupt_cleanup();
    return dovrath::run(argc, argv);
}
