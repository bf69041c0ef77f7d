// Fuzz target of the drive-entry record, which a client reads from the network and a saved
// case from its file. Arbitrary bytes must decode without reading outside them: the plain
// decoder refuses or gives a record that encodes and decodes back to itself, and the stream
// loaders of every drive kind take what the bytes hold or raise EStreamError. The input's
// layout: LLVMFuzzerTestOneInput.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "devices/drives/DriveManager.h"
#include "devices/drives/DrvMan_Base.h"
#include "devices/drives/DrvMan_Folder.h"
#include "devices/drives/DrvMan_LocalPhyLog.h"
#include "foundation/core/Exceptions.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "images/entries/DrvMan_Image.h"

namespace {

using namespace ds;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::unique_ptr<TMemoryStream> MakeStream(uint8_t kind, uint32_t version) {
  switch (kind % 3) {
    case 0:
      return std::make_unique<TMemoryStream>();
    case 1:
      return std::make_unique<TPLVersionStream>(version);
    default:
      return std::make_unique<TPLSaveStream>(version);
  }
}

template <typename Entry>
void LoadAs(std::span<const uint8_t> body, uint8_t kind, uint32_t version) {
  auto stream = MakeStream(kind, version);
  if (!body.empty()) stream->WriteBuffer(body.data(), static_cast<int32_t>(body.size()));
  stream->SetPosition(0);
  Entry entry;
  try {
    entry.LoadFromStream(*stream);
  } catch (const Exception&) {  // a record cut short: EStreamError or "Stream Data Invalid"
    return;
  }
  Check(stream->Position() <= stream->Size());
  // What a format reads, that format holds: saved into a stream of the same kind and format
  // (never refused), read back and saved again, it gives the same bytes.
  auto saved = MakeStream(kind, version);
  entry.SaveToStream(*saved);
  saved->SetPosition(0);
  Entry back;
  back.LoadFromStream(*saved);
  Check(saved->Position() == saved->Size());
  auto again = MakeStream(kind, version);
  back.SaveToStream(*again);
  Check(again->Bytes() == saved->Bytes());
  // A loaded stream entry never names a stream it was not given in this process.
  if constexpr (std::is_same_v<Entry, TDriveDataEntStream>) {
    Check(entry.RequestDriveStream(nullptr) == nullptr);
  }
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  TDriveDataEntLogical e(R"(\\.\D:)", false);
  e.SetddeDeviceType(devLogical);
  e.SetddeStorageBus(11);
  e.SetddeDeviceSize(int64_t{1} << 30);
  e.SetddeBlockSize(512);
  e.SetddeDeviceVolumeName("DATA");
  e.SetddeDeviceDescription("D: Volume");
  e.SetddeOSType("NTFS");
  e.SetddeDeviceSerialNumber("1A2B-3C4D");
  TMemoryStream plain;
  e.SaveToStream(plain);
  std::vector<uint8_t> seed = {0, 79};
  seed.insert(seed.end(), plain.Bytes().begin(), plain.Bytes().end());
  std::vector<std::vector<uint8_t>> seeds = {plain.Bytes(), seed};
  // The older layouts: no GUID before format 8, no serial number before 18.
  e.SetddeDeviceSerialNumber("");
  for (const auto& [kind, format] : {std::pair<uint8_t, uint8_t>{1, 7}, {2, 17}}) {
    auto old = MakeStream(kind, format);
    e.SaveToStream(*old);
    std::vector<uint8_t> older = {kind, format};
    older.insert(older.end(), old->Bytes().begin(), old->Bytes().end());
    seeds.push_back(std::move(older));
  }
  return seeds;
}

// Input: byte 0 picks the loader's stream (plain memory, version stream or save stream) and
// byte 1 its format number; the whole input is also handed to the plain decoder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (const auto record = DecodeDriveRecord(bytes)) {
    const auto again = DecodeDriveRecord(EncodeDriveRecord(*record));
    Check(again.has_value());
    // Decoding is lossless for what encoding writes, except text that was not UTF-16 to begin
    // with; its second pass must be stable.
    Check(EncodeDriveRecord(*again) == EncodeDriveRecord(*record));
  }
  if (size < 2) return 0;
  const uint8_t kind = data[0];
  const uint32_t version = data[1];
  const auto body = bytes.subspan(2);
  LoadAs<TDriveDataEntLocalDevice>(body, kind, version);
  LoadAs<TDriveDataEntLogical>(body, kind, version);
  LoadAs<TDriveDataEntFolder>(body, kind, version);
  LoadAs<TDriveDataEntFile>(body, kind, version);
  LoadAs<TDriveDataEntStream>(body, kind, version);
  LoadAs<TDriveDataEntImage>(body, kind, version);
  return 0;
}
