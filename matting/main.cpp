#include "matting/infer.hpp"

int main(int argc, char** argv) { return dovrath::run(argc, argv); }
