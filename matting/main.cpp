#include "core/atomic_file.hpp"
#include "matting/infer.hpp"

int main(int argc, char** argv) {
    atomic_file::install_interrupt_cleanup();
    return dovrath::run(argc, argv);
}
