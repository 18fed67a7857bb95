#include "core/allocator.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdlib>

namespace allocator {

bool bound(int arenas) { return !std::getenv("MALLOC_ARENA_MAX") && mallopt(M_ARENA_MAX, arenas) == 1; }

std::size_t size_thread_stacks() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 0;
#else
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return 0;
    std::size_t size = 0;
    std::size_t result = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0) {
        if (size > kThreadStack && pthread_attr_setstacksize(&attr, kThreadStack) == 0 &&
            pthread_setattr_default_np(&attr) == 0)
            size = kThreadStack;
        result = size;
    }
    pthread_attr_destroy(&attr);
    return result;
#endif
}

void start_up(int arenas) {
    (void)bound(arenas);
    (void)size_thread_stacks();
}

}  // namespace allocator
