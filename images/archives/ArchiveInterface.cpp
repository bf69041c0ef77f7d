#include "images/archives/ArchiveInterface.h"

#include <algorithm>

#include <fmt/format.h>

namespace ds {

const char* ArchiveExtractResultText(ArchiveExtractResult result) {
  switch (result) {
    case ArchiveExtractResult::kNotTried:
      return "not extracted";
    case ArchiveExtractResult::kExtracted:
      return "extracted";
    case ArchiveExtractResult::kNoPassword:
      return "encrypted: no password given";
    case ArchiveExtractResult::kWrongPassword:
      return "encrypted: the password does not open it";
    case ArchiveExtractResult::kEncryptionNotSupported:
      return "encrypted in a way that cannot be decrypted here";
    case ArchiveExtractResult::kMethodNotSupported:
      return "compressed by a method that cannot be expanded here";
    case ArchiveExtractResult::kDataError:
      return "data broken or cut short";
    case ArchiveExtractResult::kWriteError:
      return "the target did not take the data";
    case ArchiveExtractResult::kPastEnd:
      return "cut short: its data would run past the end of the archive";
  }
  return "unknown";
}

void IDecompressArchive::ExtractAll() {
  for (ArchiveItemProperties& item : FItems) item.Selected = true;
  ExtractSelected();
}

ArchiveItemProperties& IDecompressArchive::Item(int32_t index) {
  if (index < 0 || index >= ItemCount()) {
    throw ECompressionFalse(
        fmt::format("archive item {} is not in the list of {}", index, ItemCount()));
  }
  return FItems[static_cast<size_t>(index)];
}

const ArchiveItemProperties& IDecompressArchive::Item(int32_t index) const {
  return const_cast<IDecompressArchive*>(this)->Item(index);
}

std::string IDecompressArchive::AskPassword() {
  if (!FPassword.empty() || FPasswordAsked) return FPassword;
  FPasswordAsked = true;
  std::string given;
  if (FOnPassword && FOnPassword(given)) FPassword = std::move(given);
  return FPassword;
}

bool IDecompressArchive::AskTarget(int32_t index, TStream*& target) {
  target = nullptr;
  if (!FOnExtract) return false;
  return FOnExtract(index, target);
}

void IDecompressArchive::ResetResults() {
  FPasswordAsked = false;
  for (ArchiveItemProperties& item : FItems) {
    item.Result = ArchiveExtractResult::kNotTried;
    item.Operated = false;
    item.BytesExtracted = 0;
  }
}

std::string ToPackedName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

}  // namespace ds
