// How every program sets up the C library's allocator and its threads'
// stacks at start-up, so that the address space a run reserves follows the
// work rather than the number of threads.
//
// glibc gives each thread that allocates an arena of its own (up to eight
// per core) and keeps what is freed there for that arena; blocks up to
// 32 MiB come from the arenas once a large block has been freed. So the
// frames a pass frees stayed with the thread that freed them: the memory
// kept grew with the number of threads rather than with the frames in
// flight, and every arena reserved 64 MiB of address space of its own. Two
// arenas, whatever the number of threads, keep it to the work.
//
// The transcoders keep one. The second arena comes with the first allocation
// of a thread other than the main one and reserves 64 MiB at once (mapping
// 128 MiB for a moment to align it); where the limit leaves less room than
// that, the thread maps that block on its own and tries again at its next
// allocation. So under an address-space limit a little above their peak,
// whether the arena came was a matter of timing, and once it came it left
// too little for the frames: a run failed where one at a smaller limit
// passed. Their threads spend their time compressing and converting whole
// frames, not allocating, so they lose nothing by sharing one lock.
//
// A thread's stack is reserved whole when the thread starts: 8 MiB each by
// default (the stack limit of the main thread). No thread of these
// programs, nor of the libraries they run threads in, comes near 1 MiB;
// kThreadStack leaves room to spare and keeps thirty threads to a fraction
// of one frame's buffers. Without it, under an address-space limit a run
// that could start fewer threads had more room for its frames than one that
// could start them all: a larger limit could fail where a smaller passed.
#pragma once

#include <cstddef>

namespace allocator {

inline constexpr int kArenas = 2;
inline constexpr int kTranscoderArenas = 1;
inline constexpr std::size_t kThreadStack = std::size_t{2} << 20;

// Caps the arenas at `arenas`, unless the environment sets MALLOC_ARENA_MAX
// (which then stays as the environment has it). Returns whether it set the
// cap.
bool bound(int arenas = kArenas);

// Makes kThreadStack the stack size of every thread started from now on
// without a size of its own (std::thread's, the libraries' pools), unless
// the stack limit already gives less. Returns the size now in force, 0
// when it could not be set (the system default stays). Sanitizer builds
// keep the default: their instrumented frames are several times larger.
std::size_t size_thread_stacks();

// Both of the above: called first thing in main, before any thread starts.
void start_up(int arenas = kArenas);

}  // namespace allocator
