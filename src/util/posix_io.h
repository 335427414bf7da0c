#pragma once
// Small POSIX helpers every module that writes files uses.
#include <string>
#include <string_view>

namespace kelvo::util {

// Writes all of `bytes`, going on after interruptions and partial writes.
// Returns false with errno set when the descriptor refuses.
bool writeAll(int fd, std::string_view bytes);

// The same at `offset`, leaving the descriptor's position alone (several
// threads may write their own parts of one file).
bool writeAllAt(int fd, std::string_view bytes, long long offset);

// Reads `fd` to its end (or its first error) and returns what came.
std::string readAll(int fd);

// "<operation> <path>: <the text of errno>", for a call that just failed.
std::string osError(std::string_view operation, std::string_view path);

}  // namespace kelvo::util
