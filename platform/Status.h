#pragma once
// Status: the outcome of opening or parsing: a Windows-style code (0 = success) and a
// message that names field, value and expectation.
#include <cstdint>
#include <string>
#include <utility>

namespace ds {

class Status {
 public:
  Status() = default;
  Status(uint32_t code, std::string message) : FCode(code), FMessage(std::move(message)) {}
  static Status Ok() { return {}; }

  bool ok() const { return FCode == 0; }
  uint32_t code() const { return FCode; }
  const std::string& message() const { return FMessage; }

 private:
  uint32_t FCode = 0;
  std::string FMessage;
};

}  // namespace ds
