#pragma once
#include <cstddef>
#include <cstdint>

namespace vorlet {

// Writes all of data to fd, going on after interrupted and partial writes.
// False on failure, with errno saying why.
bool writeFully(int fd, const void* data, std::size_t size);

}  // namespace vorlet
