#pragma once
// What the recording fakes write for a file descriptor: the path it names,
// read from /proc, or the number when the link cannot be read.

#include <limits.h>
#include <unistd.h>

#include <string>

namespace dorvan::platform {

inline auto fd_path_for_record(int fd) -> std::string {
  char buf[PATH_MAX];
  const auto link = "/proc/self/fd/" + std::to_string(fd);
  const auto n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::to_string(fd);
}

}  // namespace dorvan::platform
