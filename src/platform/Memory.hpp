#pragma once

namespace vorlet {

// Gives blocks of a video frame's size mappings of their own, returned to the
// system when freed. Left alone, glibc raises that threshold after the first
// such block is freed and keeps later ones in its heaps, where a recording's
// frames, freed on threads that have ended, stay as resident memory.
void mapLargeBlocksApart();

// Hands memory the allocator keeps free (in every thread's arena) back to the
// system; for the end of a recording in a process that lives on.
void returnFreeMemory();

}  // namespace vorlet
