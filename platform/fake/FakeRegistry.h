#pragma once
// FakeRegistry: the registry in memory, for tests. Keys and names compare ignoring the case
// of A to Z and key paths are checked as the real registry checks them. It counts writes, so
// that a test can tell that nothing was written. Safe from any thread.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/Registry.h"

namespace ds {

class FakeRegistry : public Registry {
 public:
  bool KeyExists(RegistryRoot root, std::string_view key) override;
  std::optional<RegistryValue> ReadValue(RegistryRoot root, std::string_view key,
                                         std::string_view name) override;
  Status WriteValue(RegistryRoot root, std::string_view key, std::string_view name,
                    const RegistryValue& value) override;

  // Successful and refused writes so far.
  int32_t WriteCount() const;
  // Makes every later write fail with this status (Ok: writes succeed again).
  void FailWrites(Status status);

 private:
  using KeyName = std::pair<RegistryRoot, std::string>;  // root and folded key path
  mutable std::mutex FLock;                              // guards everything below
  std::set<KeyName> FKeys;
  std::map<KeyName, std::map<std::string, RegistryValue>> FValues;  // by folded value name
  int32_t FWriteCount = 0;
  Status FWriteStatus;
};

}  // namespace ds
