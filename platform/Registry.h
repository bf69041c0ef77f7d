#pragma once
// Registry: the settings store the options store and the service use: backslash key paths
// below the current user's or the local machine's root, named values of three types, names
// compared ignoring the case of A to Z. Reads never create or change anything; whatever cannot
// be read is "no value". Linux: platform/linux/FileRegistry.h; tests: FakeRegistry.h.
// Implementations are safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ds {

enum class RegistryRoot : uint8_t { kCurrentUser, kLocalMachine };

// The value types that survive storage, numbered as the registry numbers them.
enum class RegistryType : uint32_t { kString = 1, kBinary = 3, kInteger = 4 };

struct RegistryValue {
  RegistryType type = RegistryType::kString;
  int32_t integer = 0;         // kInteger: a 32-bit integer
  std::string text;            // kString: UTF-8 text
  std::vector<uint8_t> bytes;  // kBinary: raw bytes

  static RegistryValue Integer(int32_t value);
  static RegistryValue Text(std::string value);
  static RegistryValue Binary(std::vector<uint8_t> value);
  bool operator==(const RegistryValue&) const = default;
};

constexpr size_t kMaxRegistryKeyDepth = 64;          // components of one key path
constexpr size_t kMaxRegistryComponentLength = 255;  // bytes of one key path component

// The components of a key path: backslash-separated, a trailing backslash ignored; the
// empty path is the root. nullopt when the path cannot name a key below the root: an empty
// component (a leading or doubled backslash), a component that starts with '.' (which
// covers "." and "..") or holds '/' or a byte below 32, a component longer than 255 bytes,
// or more than 64 components.
std::optional<std::vector<std::string>> SplitRegistryKey(std::string_view key);

class Registry {
 public:
  virtual ~Registry() = default;

  // True when the key exists (the empty key: when the root exists).
  virtual bool KeyExists(RegistryRoot root, std::string_view key) = 0;
  // The value, or nullopt when it, or its key, is missing or cannot be read.
  virtual std::optional<RegistryValue> ReadValue(RegistryRoot root, std::string_view key,
                                                 std::string_view name) = 0;
  // Stores the value, creating the key and its parents when missing, and replaces a value of
  // the same name whatever its type.
  virtual Status WriteValue(RegistryRoot root, std::string_view key, std::string_view name,
                            const RegistryValue& value) = 0;

  // A value of the asked type only; nullopt for a missing value or one of another type.
  std::optional<int32_t> ReadInteger(RegistryRoot root, std::string_view key,
                                     std::string_view name);
  std::optional<std::string> ReadString(RegistryRoot root, std::string_view key,
                                        std::string_view name);
  std::optional<std::vector<uint8_t>> ReadBinary(RegistryRoot root, std::string_view key,
                                                 std::string_view name);
};

// The Linux implementation over the settings folders of the environment; holds no state.
Registry& DefaultRegistry();

}  // namespace ds
