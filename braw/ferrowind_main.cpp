#include "braw/ferrowind.hpp"
#include "core/atomic_file.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    // Progress and slot tables must reach a watching terminal or pipe at once.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    atomic_file::install_interrupt_cleanup();
    return ferrowind::Run(argc, argv);
}
