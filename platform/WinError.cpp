/*
 * Turns an errno value into the Windows-style code the rest of the system reports, through a
 * single switch. The mapping is many-to-one, so a caller cannot recover the errno from the result.
 */
#include "platform/WinError.h"

#include <cerrno>

namespace ds {

uint32_t WinErrorFromErrno(int errno_value) {
  switch (errno_value) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    // The per-process and system-wide descriptor limits both report as one code.
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EROFS:
      return kErrorWriteProtect;
    case ENOMEDIUM:
      return kErrorNotReady;
    case EIO:
      return kErrorIoDevice;
    case ESPIPE:
      return kErrorSeek;
    case EBUSY:
      return kErrorBusy;
    case EEXIST:
      return kErrorAlreadyExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOSPC:
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorInvalidName;
    case EOPNOTSUPP:
      return kErrorNotSupported;
    case ENOTTY:
      return kErrorInvalidFunction;
    case ETIMEDOUT:
      return kErrorTimeout;
    case ECANCELED:
      return kErrorOperationAborted;
    // Any errno not listed above, including a negative number, becomes the generic failure code.
    default:
      return kErrorGenFailure;
  }
}

}  // namespace ds
