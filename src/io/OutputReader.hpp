#pragma once
#include <cstdio>

namespace vorlet {

// True once nobody can read what is written to `stream` any more: its
// descriptor reports the reading end gone (a pipe whose reader closed it, a
// socket whose peer did, a terminal that hung up). Asks without writing and
// without waiting. A file, or a stream without a descriptor, never is.
bool outputReaderGone(std::FILE* stream);

}  // namespace vorlet
