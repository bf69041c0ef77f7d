/*
 * Builds typed RegistryValue instances, splits and checks backslash key paths, and puts typed
 * reads over the virtual ReadValue: each typed read fetches the whole value and answers nullopt
 * unless its type matches.
 */
#include "platform/Registry.h"

#include <utility>

namespace ds {

RegistryValue RegistryValue::Integer(int32_t value) {
  RegistryValue result;
  result.type = RegistryType::kInteger;
  result.integer = value;
  return result;
}

RegistryValue RegistryValue::Text(std::string value) {
  RegistryValue result;
  result.type = RegistryType::kString;
  result.text = std::move(value);
  return result;
}

RegistryValue RegistryValue::Binary(std::vector<uint8_t> value) {
  RegistryValue result;
  result.type = RegistryType::kBinary;
  result.bytes = std::move(value);
  return result;
}

std::optional<std::vector<std::string>> SplitRegistryKey(std::string_view key) {
  std::vector<std::string> components;
  // Only one trailing backslash is dropped: "a\b\" gives {a, b}, but "a\\" still holds an empty
  // last component and fails.
  if (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  // The empty path, or a lone backslash, gives no components, which stands for the root.
  if (key.empty()) return components;
  for (;;) {
    const size_t slash = key.find('\\');
    const std::string_view part = key.substr(0, slash);
    if (part.empty() || part.front() == '.' || part.size() > kMaxRegistryComponentLength) {
      return std::nullopt;
    }
    for (const char c : part) {
      if (c == '/' || static_cast<unsigned char>(c) < 32) return std::nullopt;
    }
    // Checked before adding, so exactly 64 components pass and a 65th fails.
    if (components.size() == kMaxRegistryKeyDepth) return std::nullopt;
    components.emplace_back(part);
    if (slash == std::string_view::npos) return components;
    // Steps past the backslash; a doubled one leaves an empty part for the next turn, which is
    // refused.
    key.remove_prefix(slash + 1);
  }
}

std::optional<int32_t> Registry::ReadInteger(RegistryRoot root, std::string_view key,
                                             std::string_view name) {
  auto value = ReadValue(root, key, name);
  if (!value || value->type != RegistryType::kInteger) return std::nullopt;
  return value->integer;
}

std::optional<std::string> Registry::ReadString(RegistryRoot root, std::string_view key,
                                                std::string_view name) {
  auto value = ReadValue(root, key, name);
  if (!value || value->type != RegistryType::kString) return std::nullopt;
  // The value is a local copy, so its text can be moved out instead of copied.
  return std::move(value->text);
}

std::optional<std::vector<uint8_t>> Registry::ReadBinary(RegistryRoot root, std::string_view key,
                                                         std::string_view name) {
  auto value = ReadValue(root, key, name);
  if (!value || value->type != RegistryType::kBinary) return std::nullopt;
  return std::move(value->bytes);
}

}  // namespace ds
