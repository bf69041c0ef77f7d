/*
 * Checks the path, then writes the bytes through WriteFileAtomically with mode 0600 and turns the
 * errno it returns into a Status that names the path and the reason.
 */
#include "platform/PrivateFile.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/Files.h"
#include "platform/WinError.h"

namespace ds {

Status WritePrivateFile(const std::string& path, std::string_view bytes) {
  constexpr uint32_t kPrivateFileMode = 0600;
  // A NUL byte would end the name early at the system call, so such a path is refused before
  // anything is written.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Status(kErrorInvalidName, fmt::format("cannot write \"{}\": not a file name", path));
  }
  if (const int error = WriteFileAtomically(path, bytes, kPrivateFileMode); error != 0) {
    return Status(WinErrorFromErrno(error),
                  fmt::format("cannot write \"{}\": {}", path, std::strerror(error)));
  }
  return Status::Ok();
}

}  // namespace ds
