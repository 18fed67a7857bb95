#include <cstdio>

#include "braw/quellmark_decode.hpp"
#include "core/atomic_file.hpp"

int main(int argc, char** argv) {
    // Progress and messages keep their order when both streams share a terminal.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    atomic_file::install_interrupt_cleanup();
    return quellmark::run(argc, argv);
}
