#include "platform/Memory.hpp"

#include <malloc.h>

namespace vorlet {

namespace {

// Below a 640x480 I420 frame (460 KB), above nearly every encoded packet.
constexpr int kLargeBlockBytes = 512 * 1024;

}  // namespace

void mapLargeBlocksApart() { mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes); }

void returnFreeMemory() { malloc_trim(0); }

}  // namespace vorlet
