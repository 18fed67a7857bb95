#pragma once
// OpenCV's parallel loops (the resizing, the network's layers, the colour
// conversions) run on a pool of the tool's own instead of OpenCV's oneTBB
// workers. oneTBB starts its workers when work first arrives, some of them
// from its other workers, and a worker the system refuses (no memory for
// its stack, too many threads) ends the process or leaves a loop waiting for
// ever. The pool starts its threads once, at set-up, and goes on with fewer,
// down to none but the calling thread, when the system refuses some (see
// core/workers.hpp); it says so through the pool's shortfall report.
#include <memory>

namespace workers {
class Pool;
}

namespace dovrath {

// Hands OpenCV's parallel loops to a new pool of `threads` workers, for the
// rest of the process. Call once, before OpenCV does any work and while no
// other thread uses OpenCV. Returns the workers that started (1: every loop
// runs on the thread that calls it).
unsigned useOwnThreadsForOpenCV(unsigned threads);

}  // namespace dovrath
