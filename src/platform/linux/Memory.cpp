#include "platform/Memory.hpp"

#include <malloc.h>

namespace vorlet {

void returnFreeMemory() { malloc_trim(0); }

}  // namespace vorlet
