#pragma once
// The framework's exception classes. ds::Exception is the standard exception class of the
// system: structural faults raise it, or a class derived from it, with the system's own
// message texts ("Error Lock", "Stream Data Invalid", ...). Data paths never raise.
#include <stdexcept>
#include <string>

namespace ds {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// Raised by a save into a version stream whose format has no place for a field the record
// holds (RequireFormatHolds); nothing has been written then.
class EPLInvalidStreamVersion : public Exception {
 public:
  using Exception::Exception;
};

// The platform's conversion error: a text that is not a valid number or date.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// The platform's integer-overflow error: an integer conversion whose result does not fit.
class EIntOverflow : public Exception {
 public:
  EIntOverflow() : Exception("Integer overflow") {}
};

// Raised by an operation a class declares but does not implement (an abstract operation
// called on a class that gives it no body).
class EAbstractError : public Exception {
 public:
  EAbstractError() : Exception("Abstract Error") {}
};

// The messages the framework raises with.
inline constexpr const char* kErrorLockMessage = "Error Lock";
inline constexpr const char* kStreamDataInvalidMessage = "Stream Data Invalid";
inline constexpr const char* kVersionNotSupportedMessage = "Internal Version Not Supported";

}  // namespace ds
