#include "images/concat/ConcatDescription.h"

#include <fmt/format.h>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Text.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr std::string_view kMagic = "PLcs";

void PutLE32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<ConcatDescription> DecodeConcatDescription(std::span<const uint8_t> bytes,
                                                         Status& status) {
  auto fail = [&](std::string message) -> std::optional<ConcatDescription> {
    status = Status(kErrorInvalidData, std::move(message));
    return std::nullopt;
  };
  if (bytes.size() > kMaxConcatDescriptionSize) {
    return fail(fmt::format("description of {} bytes is larger than the {} bytes a set may have",
                            bytes.size(), kMaxConcatDescriptionSize));
  }
  ByteReader r(bytes);
  if (r.Text(0, 4) != kMagic) return fail("description does not start with the magic \"PLcs\"");
  const uint32_t name_count = r.LE32(8);
  if (!r.ok()) return fail("description ends before its name count");
  if (name_count > kMaxConcatNames) {
    return fail(fmt::format("name count {} is above the {} names a set may have", name_count,
                            kMaxConcatNames));
  }
  ConcatDescription d;
  d.names.reserve(name_count);
  size_t at = 12;
  for (uint32_t i = 0; i < name_count; ++i) {
    const int32_t count = r.LEI32(at);
    if (!r.ok()) return fail(fmt::format("description ends inside name {}", i));
    at += 4;
    if (count <= 0 || !r.Has(at, static_cast<size_t>(count))) {
      d.names.emplace_back();
      continue;
    }
    d.names.push_back(Utf16LEToUtf8(r.Bytes(at, static_cast<size_t>(count))));
    at += static_cast<size_t>(count);
  }
  const uint32_t item_count = r.LE32(at);
  if (!r.ok()) return fail("description ends before its item count");
  at += 4;
  if (item_count > kMaxConcatItems) {
    return fail(fmt::format("item count {} is above the {} items a set may have", item_count,
                            kMaxConcatItems));
  }
  if (!r.Has(at, size_t{12} * item_count)) {
    return fail(fmt::format("description ends inside its table of {} items", item_count));
  }
  d.items.reserve(item_count);
  for (uint32_t i = 0; i < item_count; ++i) {
    ConcatItem item{r.LE32(at), r.LE32(at + 4), r.LE32(at + 8)};
    at += 12;
    if (item.index > name_count) {
      return fail(fmt::format("item {} names image {}, but the set names {} images", i, item.index,
                              name_count));
    }
    d.items.push_back(item);
  }
  status = Status::Ok();
  return d;
}

std::vector<uint8_t> EncodeConcatDescription(const ConcatDescription& description) {
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  PutLE32(out, 0);
  PutLE32(out, static_cast<uint32_t>(description.names.size()));
  for (const std::string& name : description.names) {
    const std::string utf16 = Utf8ToUtf16LE(name);
    PutLE32(out, static_cast<uint32_t>(utf16.size()));
    out.insert(out.end(), utf16.begin(), utf16.end());
  }
  PutLE32(out, static_cast<uint32_t>(description.items.size()));
  for (const ConcatItem& item : description.items) {
    PutLE32(out, item.index);
    PutLE32(out, item.first);
    PutLE32(out, item.count);
  }
  return out;
}

std::string ResolveConcatMemberName(std::string_view name, std::string_view description_folder) {
  std::string path(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const bool has_drive = path.size() >= 3 && path[1] == ':' && path[2] == '/' &&
                         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (path.starts_with('/') || has_drive) return path;
  std::string folder(description_folder);
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  std::string_view rest(path);
  while (rest.starts_with("..")) {
    rest.remove_prefix(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) {
      folder.clear();
    } else {
      folder.resize(slash == 0 ? 1 : slash);
    }
  }
  if (folder.empty()) return std::string(rest);
  if (folder.ends_with('/')) return folder + std::string(rest);
  return folder + "/" + std::string(rest);
}

}  // namespace ds
