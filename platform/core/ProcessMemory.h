#pragma once

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace platform::core {

// How the program's memory allocator is set up; called once by a program's main, before any thread starts.
//
// The allocator gives each thread that allocates at once an arena of its own, up to eight per core. The
// program's work queues run on many threads in turn, so a long task (a first download of a large journal, an
// import) leaves memory freed in a dozen arenas that the threads working next cannot reuse, and the program's
// peak grows by it. Four arenas keep the threads from waiting long on each other's allocations and let freed
// memory serve the next task.
inline void setUpProcessMemory()
{
#if defined(M_ARENA_MAX)
    mallopt(M_ARENA_MAX, 4);
#endif
}

} // namespace platform::core
