/*
 * Stores keys and values in maps keyed by root and a folded key path, with value names lowercased
 * too, so any ASCII case of a path or a name finds the same entry. WriteValue records every
 * ancestor key, so KeyExists also sees the parents. Each call folds the path before taking FLock.
 */
#include "platform/fake/FakeRegistry.h"

#include "platform/AsciiCase.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// The key path in one spelling: components folded and joined by one backslash.
std::optional<std::string> FoldedKey(std::string_view key) {
  // A key that SplitRegistryKey rejects gives nullopt. KeyExists then answers false, ReadValue
  // answers nothing, and WriteValue fails with kErrorInvalidName.
  const auto components = SplitRegistryKey(key);
  if (!components) return std::nullopt;
  std::string folded;
  for (const std::string& component : *components) {
    if (!folded.empty()) folded += '\\';
    folded += AsciiLowerCopy(component);
  }
  return folded;
}

}  // namespace

bool FakeRegistry::KeyExists(RegistryRoot root, std::string_view key) {
  const auto folded = FoldedKey(key);
  std::scoped_lock lock(FLock);
  // An empty folded path is the root itself, which exists without being stored.
  return folded && (folded->empty() || FKeys.count({root, *folded}) > 0);
}

std::optional<RegistryValue> FakeRegistry::ReadValue(RegistryRoot root, std::string_view key,
                                                     std::string_view name) {
  const auto folded = FoldedKey(key);
  if (!folded) return std::nullopt;
  std::scoped_lock lock(FLock);
  const auto values = FValues.find({root, *folded});
  if (values == FValues.end()) return std::nullopt;
  const auto value = values->second.find(AsciiLowerCopy(name));
  if (value == values->second.end()) return std::nullopt;
  return value->second;
}

Status FakeRegistry::WriteValue(RegistryRoot root, std::string_view key, std::string_view name,
                                const RegistryValue& value) {
  const auto folded = FoldedKey(key);
  std::scoped_lock lock(FLock);
  // The count rises before either check, so invalid and refused writes are counted too.
  ++FWriteCount;
  if (!folded) return Status(kErrorInvalidName, "settings key is not a valid key");
  if (!FWriteStatus.ok()) return FWriteStatus;
  // Inserts each prefix that ends before a backslash, then the full path. For example, a\b\c
  // inserts a, a\b and a\b\c.
  for (size_t end = folded->find('\\');; end = folded->find('\\', end + 1)) {
    FKeys.insert({root, folded->substr(0, end)});
    if (end == std::string::npos) break;
  }
  // The key's value map is created on demand, and writing the same name again replaces the value.
  FValues[{root, *folded}][AsciiLowerCopy(name)] = value;
  return Status::Ok();
}

int32_t FakeRegistry::WriteCount() const {
  std::scoped_lock lock(FLock);
  return FWriteCount;
}

void FakeRegistry::FailWrites(Status status) {
  std::scoped_lock lock(FLock);
  FWriteStatus = std::move(status);
}

}  // namespace ds
