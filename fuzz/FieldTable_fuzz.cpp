// Fuzz target of the saved table of metadata fields (TGlobalMetaDataFields::LoadFromStream).
// Arbitrary bytes must load without fault: what loads keeps every field's id above 0 and
// unique and the table bounded, saves a table that loads back to the same bytes, and formats
// its format texts only through the checked formatter (a bad one raises EConvertError). The
// input's layout: LLVMFuzzerTestOneInput.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "entries/fields/MetaDataFields.h"
#include "foundation/core/Exceptions.h"
#include "foundation/datastreams/DataStreams.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/text/CheckedFormat.h"

namespace {

using namespace ds;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kHeaderBytes = 2;

std::unique_ptr<TMemoryStream> MakeStream(uint8_t kind, uint32_t version,
                                          std::span<const uint8_t> bytes = {}) {
  std::unique_ptr<TMemoryStream> stream;
  switch (kind % 3) {
    case 0:
      stream = std::make_unique<TMemoryStream>();
      break;
    case 1:
      stream = std::make_unique<TPLVersionStream>(version);
      break;
    default:
      stream = std::make_unique<TPLSaveStream>(version);
      break;
  }
  if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream->SetPosition(0);
  return stream;
}

std::vector<uint8_t> Saved(TGlobalMetaDataFields& table) {
  auto stream = MakeStream(2, kCurrentFrameworkVersion);
  table.SaveToStream(*stream);
  return stream->Bytes();
}

void CheckIds(TGlobalMetaDataFields& table) {
  std::set<int32_t> ids;
  for (TMetaDataField* field : table.GetMetaFieldList()) {
    Check(field->ID() > 0);
    Check(ids.insert(field->ID()).second);
    Check(field->ID() <= table.LastId());
    Check(!field->IsUsed());
  }
  Check(table.Count() <= kBuiltInMetaFieldCount + static_cast<int32_t>(kMaxFieldTableCount));
}

void FormatWithEveryKind(const std::string& format) {
  if (format.empty()) return;
  const std::string text = "text";
  const FormatArg kinds[] = {FormatArg(int32_t{-7}), FormatArg(int64_t{1} << 40), FormatArg(1234.5),
                             FormatArg(text)};
  for (const FormatArg& arg : kinds) {
    try {
      const std::string out = FormatChecked(format, std::span<const FormatArg>(&arg, 1));
      Check(out.size() <= format.size() * (kMaxFormatWidth + 64));
    } catch (const EConvertError&) {
    }
  }
}

}  // namespace

// Input: byte 0 picks the stream (plain memory, version stream or save stream), byte 1 the
// format number of the stream's version; the rest is the table.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint8_t kind = data[0];
  const uint32_t version = data[1];
  const std::span<const uint8_t> body(data + kHeaderBytes, size - kHeaderBytes);

  auto table = TGlobalMetaDataFields::Create();
  auto stream = MakeStream(kind, version, body);
  table->LoadFromStream(*stream);
  Check(stream->Position() <= stream->Size());
  CheckIds(*table);
  for (TMetaDataField* field : table->GetMetaFieldList()) FormatWithEveryKind(field->FormatStr());

  const std::vector<uint8_t> saved = Saved(*table);
  auto again = TGlobalMetaDataFields::Create();
  auto reread = MakeStream(2, kCurrentFrameworkVersion, saved);
  again->LoadFromStream(*reread);
  Check(reread->Position() == reread->Size());
  CheckIds(*again);
  Check(again->Count() == table->Count());
  Check(Saved(*again) == saved);
  return 0;
}

// Valid tables: the built-in table and one with fields of its own, at the format thresholds.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  auto table = TGlobalMetaDataFields::Create();
  TMetaDataField* note = table->AddCustom("Note", "Remark", ds::ftString);
  note->SetFormatStr("[%-10.4s]");
  table->AddCustom("Count", "", ds::ftInteger)->SetFormatStr("%5d %x");
  for (const uint32_t version : {16U, 17U, 34U, 35U, 37U, 38U}) {
    for (const uint8_t kind : {uint8_t{1}, uint8_t{2}}) {
      auto stream = MakeStream(kind, version);
      table->SaveToStream(*stream);
      std::vector<uint8_t> seed = {kind, static_cast<uint8_t>(version)};
      const std::vector<uint8_t> bytes = stream->Bytes();
      seed.insert(seed.end(), bytes.begin(), bytes.end());
      seeds.push_back(std::move(seed));
    }
  }
  return seeds;
}
