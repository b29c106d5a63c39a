/*
 * Owns a file descriptor; reset closes the held one, when non-negative, before storing the new
 * one.
 */
#include "cvn/types/unique_fd.hpp"

#include <unistd.h>

namespace cvn {

void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace cvn
