#include "core/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace allocator {

bool bound() { return !std::getenv("MALLOC_ARENA_MAX") && mallopt(M_ARENA_MAX, kArenas) == 1; }

}  // namespace allocator
