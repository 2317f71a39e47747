#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorlet {

// Writes all of data to fd, going on after interrupted and partial writes.
// False on failure, with errno saying why.
bool writeFully(int fd, const void* data, std::size_t size);

// Writes bytes to a temporary file beside path and renames it over path, so
// the file is never seen half written and an old one is replaced whole. The
// file is readable by all (0644). Throws std::runtime_error
// "Cannot write <path>: <reason>" and leaves no temporary file on failure.
void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace vorlet
