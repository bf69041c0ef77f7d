/*
 * Owns one file descriptor, closing it on Reset or move-assignment; -1 marks none held.
 */
#include "platform/UniqueFd.h"

#include <unistd.h>

namespace ds {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Skipping self-assignment matters: Reset would close the descriptor that Release then returns.
  if (this != &other) {
    Reset();
    FFd = other.Release();
  }
  return *this;
}

void UniqueFd::Reset() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

}  // namespace ds
