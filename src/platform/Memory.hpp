#pragma once

namespace vorlet {

// Hands memory the allocator keeps free (in every thread's arena) back to the
// system. For the end of a recording in a process that lives on: a recording
// leaves freed frame-sized blocks in the arenas of threads that are gone.
void returnFreeMemory();

}  // namespace vorlet
