// How the point-cloud program sets up the C library's allocator at start-up.
//
// glibc gives each thread that allocates an arena of its own (up to eight
// per core) and keeps what is freed there for that arena; blocks up to
// 32 MiB come from the arenas once a large block has been freed. So the
// frames a pass frees stayed with the thread that freed them: the memory
// kept grew with the number of threads rather than with the frames in
// flight, and every arena reserved address space of its own. Two arenas,
// whatever the number of threads, keep it to the work.
#pragma once

namespace allocator {

inline constexpr int kArenas = 2;

// Caps the arenas at kArenas, unless the environment sets MALLOC_ARENA_MAX
// (which then stays as the environment has it). Returns whether it set the
// cap. Call first thing in main, before any thread starts.
bool bound();

}  // namespace allocator
