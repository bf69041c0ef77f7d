#include "images/archives/JCLCompressionStream.h"

#include <algorithm>
#include <cstring>

#include "foundation/trace/UDebug.h"
#include "images/archives/ArchiveExtractor.h"
#include "images/archives/LibarchiveArchive.h"

namespace ds {
namespace {

std::unique_ptr<IDecompressArchive> NewRarArchive(TStream& stream) {
  return OpenLibarchiveArchive(stream, ArchiveFormat::kRar);
}
std::unique_ptr<IDecompressArchive> NewRar5Archive(TStream& stream) {
  return OpenLibarchiveArchive(stream, ArchiveFormat::kRar5);
}
std::unique_ptr<IDecompressArchive> New7zArchive(TStream& stream) {
  return OpenLibarchiveArchive(stream, ArchiveFormat::k7z);
}

// A write-only memory target that takes at most limit bytes; a write past it is cut, so the
// archive sees a short write and ends the item.
class CappedMemoryTarget : public TStream {
 public:
  CappedMemoryTarget(std::vector<uint8_t>& bytes, int64_t limit) : FBytes(bytes), FLimit(limit) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    const auto room = std::max<int64_t>(0, FLimit - static_cast<int64_t>(FBytes.size()));
    const auto n = static_cast<int32_t>(std::clamp<int64_t>(count, 0, room));
    const auto* in = static_cast<const uint8_t*>(buffer);
    FBytes.insert(FBytes.end(), in, in + n);
    return n;
  }
  int64_t Seek(int64_t, SeekOrigin) override { return static_cast<int64_t>(FBytes.size()); }
  int64_t GetSize() override { return static_cast<int64_t>(FBytes.size()); }

 private:
  std::vector<uint8_t>& FBytes;
  int64_t FLimit;
};

}  // namespace

// ---- Data infos ---------------------------------------------------------------------------

const DataInfoClassInfo& TCompressedDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TCompressedDataInfo>(
      "JCLCompressionStream.TCompressedDataInfo", "TCompressedDataInfo", &TByteInfo::StaticClass());
  return info;
}
const DataReaderClassInfo* TCompressedDataInfo::DataReaderClass() {
  return &TCompressedReader::StaticClass();
}

const DataInfoClassInfo& TJCLDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TJCLDataInfo>(
      "JCLCompressionStream.TJCLDataInfo", "TJCLDataInfo", &TCompressedDataInfo::StaticClass());
  return info;
}
const DataReaderClassInfo* TJCLDataInfo::DataReaderClass() {
  return &TJCLDataReader::StaticClass();
}

void TJCLDataInfo::Assign(const TDataInfo* a_source) {
  TCompressedDataInfo::Assign(a_source);
  if (const auto* source = dynamic_cast<const TJCLDataInfo*>(a_source)) {
    FUNcompressedSize = source->FUNcompressedSize;
    FIndex = source->FIndex;
  }
}

void TJCLDataInfo::LoadFromStream(TStream& stm_data) {
  TCompressedDataInfo::LoadFromStream(stm_data);
  const auto size = stm_data.ReadValue<uint64_t>();
  FUNcompressedSize = static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX));
  FIndex = stm_data.ReadValue<int32_t>();
}

void TJCLDataInfo::SaveToStream(TStream& stm_data) {
  TCompressedDataInfo::SaveToStream(stm_data);
  stm_data.WriteValue<uint64_t>(static_cast<uint64_t>(FUNcompressedSize));
  stm_data.WriteValue<int32_t>(FIndex);
}

const DataInfoClassInfo& TJCLRARDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TJCLRARDataInfo>(
      "JCLCompressionStream.TJCLRARDataInfo", "TJCLRARDataInfo", &TJCLDataInfo::StaticClass());
  return info;
}
DecompressArchiveClass TJCLRARDataInfo::DeCompressionClass() const { return &NewRarArchive; }

const DataInfoClassInfo& TJCLRAR5DataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TJCLRAR5DataInfo>(
      "JCLCompressionStream.TJCLRAR5DataInfo", "TJCLRAR5DataInfo", &TJCLDataInfo::StaticClass());
  return info;
}
DecompressArchiveClass TJCLRAR5DataInfo::DeCompressionClass() const { return &NewRar5Archive; }

const DataInfoClassInfo& TZip7DataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TZip7DataInfo>(
      "JCLCompressionStream.TZip7DataInfo", "TZip7DataInfo", &TJCLDataInfo::StaticClass());
  return info;
}
DecompressArchiveClass TZip7DataInfo::DeCompressionClass() const { return &New7zArchive; }

const DataInfoClassInfo& TJCLArchiveDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TJCLArchiveDataInfo>(
      "JCLCompressionStream.TJCLArchiveDataInfo", "TJCLArchiveDataInfo", &TByteInfo::StaticClass());
  return info;
}
const DataReaderClassInfo* TJCLArchiveDataInfo::DataReaderClass() {
  return &TJCLArchiveDataReader::StaticClass();
}

// ---- Readers ------------------------------------------------------------------------------

const DataReaderClassInfo& TCompressedReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TCompressedReader>(
      "JCLCompressionStream.TCompressedReader", "TCompressedReader",
      &TManagedDataReader::StaticClass());
  return info;
}

int32_t TCompressedReader::Read(void* buffer, int32_t count) {
  if (FParent == nullptr || FDataInfo == nullptr) return 0;
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  const int64_t at = FDataInfo->GetParentPosition(FPosition);
  if (at < 0) return 0;
  const int64_t saved = FParent->Position();
  const auto got = static_cast<int32_t>(FParent->ReadUpToAt(at, buffer, n));
  FParent->SetPosition(saved);
  FPosition += got;
  return got;
}

const DataReaderClassInfo& TJCLArchiveDataReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TJCLArchiveDataReader>(
      "JCLCompressionStream.TJCLArchiveDataReader", "TJCLArchiveDataReader",
      &TCompressedReader::StaticClass());
  return info;
}

const DataReaderClassInfo& TJCLDataReader::StaticClass() {
  static const DataReaderClassInfo info = MakeDataReaderClassInfo<TJCLDataReader>(
      "JCLCompressionStream.TJCLDataReader", "TJCLDataReader", &TManagedDataReader::StaticClass());
  return info;
}

void TJCLDataReader::SetDataInfo(TDataInfo* value) {
  TManagedDataReader::SetDataInfo(value);
  FDoneSetup = false;
}

int32_t TJCLDataReader::Read(void* buffer, int32_t count) {
  const auto* info = dynamic_cast<const TJCLDataInfo*>(FDataInfo);
  if (info == nullptr || info->ParentInfo() == nullptr || info->DeCompressionClass() == nullptr) {
    return 0;
  }
  if (FPosition < 0) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  if (n <= 0) return 0;
  if (!FDoneSetup) Extract();
  const int64_t held = static_cast<int64_t>(FMemoryStream.size());
  if (FPosition >= held) return 0;
  const auto got = static_cast<int32_t>(std::min<int64_t>(n, held - FPosition));
  std::memcpy(buffer, FMemoryStream.data() + FPosition, static_cast<size_t>(got));
  FPosition += got;
  return got;
}

void TJCLDataReader::Extract() {
  FMemoryStream.clear();
  FResult = ArchiveExtractResult::kNotTried;
  FDoneSetup = true;
  const auto* info = dynamic_cast<const TJCLDataInfo*>(FDataInfo);
  if (info == nullptr || info->DeCompressionClass() == nullptr || FParent == nullptr) return;
  try {
    if (!LArchive) {
      FParent->SetPosition(0);
      LArchive = info->DeCompressionClass()(*FParent);
      LArchive->SetOnPassword([this](std::string& password) {
        password = FPassword;
        return !password.empty();
      });
      if (!FPassword.empty()) LArchive->SetPassword(FPassword);
      try {
        LArchive->ListFiles();
      } catch (const ECompressionFalse& e) {
        // An archive that cannot be listed has no items: every member reads as nothing, said.
        FListingFailure = e.what();
        Debugger().SendEvent("TJCLDataReader", FListingFailure);
      }
    }
    if (!FListingFailure.empty()) {
      FResult = ArchiveExtractResult::kDataError;
      FSize = 0;
      return;
    }
    const int32_t index = info->Index();
    if (LArchive->ItemCount() == 0 || index < 0 || index >= LArchive->ItemCount()) return;
    for (int32_t i = 0; i < LArchive->ItemCount(); ++i) LArchive->Item(i).Selected = false;
    ArchiveItemProperties& item = LArchive->Item(index);
    item.Selected = true;
    if (item.Encrypted && LArchive->Password().empty()) {
      FResult = ArchiveExtractResult::kNoPassword;
      return;
    }
    CappedMemoryTarget target(FMemoryStream, kJCLExtractLimit);
    LArchive->SetOnExtract([&target, index](int32_t i, TStream*& stream) {
      stream = i == index ? &target : nullptr;
      return i == index;
    });
    LArchive->ExtractSelected();
    LArchive->SetOnExtract({});
    FResult = item.Result;
  } catch (const ECompressionFalse&) {
    FResult = ArchiveExtractResult::kDataError;
  }
  if (FResult != ArchiveExtractResult::kExtracted)
    FSize = static_cast<int64_t>(FMemoryStream.size());
}

void KeepArchiveMemberClasses() {
  static const ClassInfo* const kept[] = {&TZip7DataInfo::StaticClass(),
                                          &TArchivePasswordCredential::StaticClass()};
  static_cast<void>(kept);
}

}  // namespace ds
