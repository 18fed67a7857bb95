// How the point-cloud program sets up the C library's allocator at start-up.
//
// glibc gives each thread that allocates an arena of its own (up to eight
// per core), keeps what is freed there for that arena, and once a large
// block has been freed serves blocks of up to 32 MiB from the arenas too.
// So the frames a pass frees stayed with the thread that freed them: the
// memory kept grew with the number of threads rather than with the frames
// in flight, and every arena reserved address space of its own. Two arenas,
// and blocks of 4 MiB and more mapped and unmapped each on its own, keep it
// to the work.
#pragma once

#include <cstddef>

namespace allocator {

inline constexpr int kArenas = 2;
inline constexpr std::size_t kOwnMappingFrom = std::size_t{4} << 20;

// What bound() set: a setting the environment gives (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_) is left as the environment has it.
struct Bounds {
    bool arenas = false;
    bool own_mapping = false;
};

// Call first thing in main, before any thread starts.
Bounds bound();

}  // namespace allocator
