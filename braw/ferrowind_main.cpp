#include "braw/ferrowind.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    // Progress and slot tables must reach a watching terminal or pipe at once.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return ferrowind::Run(argc, argv);
}
