#include "core/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace allocator {

Bounds bound() {
    Bounds b;
    if (!std::getenv("MALLOC_ARENA_MAX")) b.arenas = mallopt(M_ARENA_MAX, kArenas) == 1;
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        b.own_mapping = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom)) == 1;
    return b;
}

}  // namespace allocator
