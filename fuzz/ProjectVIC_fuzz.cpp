// Fuzz target of the Project VIC reader: arbitrary bytes as a case file, read as a document
// from memory, as one version-1.3 record, and opened from a file as a logical image whose
// tree is built (with a file beside it that media may name). Nothing may crash, and no entry
// may be made without the list that owns it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/startup/Modules.h"
#include "foundation/streams/Streams.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/projvic/ProjVICImageStream.h"
#include "images/projvic/ProjVICJson.h"

namespace {

// Copies the text's characters byte for byte, with no terminating zero.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// One medium in JSON, pasted into each seed's "Media" array: its RelativeFilePath names the file
// written beside the case file, and its one media file carries a backslashed path, two ISO times
// (one with a fraction and an offset) and both flags.
const char* const kMedium =
    R"({"MediaSize": 5, "MD5": "00112233445566778899aabbccddeeff", "SHA1": "abc",
"Category": 2, "RelativeFilePath": "beside.bin",
"MediaFiles": [{"FileName": "a.jpg", "FilePath": "\\C:\\x\\y\\", "Created": "2020-01-02T03:04:05Z",
"Written": "2020-01-02T03:04:05.5+02:00", "Deleted": true, "Unallocated": false}]})";

}  // namespace

// The three seeds differ in key spelling, version and shape: "@odata.context" with 2.0 and two
// media, "odata.metadata" with 0.1 and one medium, and a 1.3 document with odata.id keys, a short
// MD5 and an empty media file object.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // Every metadata URL is this base followed by a version and a fragment.
  const std::string base(ds::kVicDataModelBase);
  const std::string v2 = "{\n\"@odata.context\": \"" + base +
                         "2.0.xml/US/$metadata#Cases\",\n\"value\": [{\"Media\": [" + kMedium +
                         ", " + kMedium + "]}]\n}\n";
  const std::string v01 = "{\n\"odata.metadata\": \"" + base +
                          "0.1.xml#Media\",\n\"value\": [{\"Media\": [" + kMedium + "]}]\n}\n";
  const std::string v13 = "{\n\"odata.metadata\": \"" + base +
                          "1.3.xml#Cases\",\n\"value\": [\n{\n\"Media\": [\n{\n"
                          "\"odata.id\": \"m1\",\n\"MediaSize\": 7,\n\"MediaFiles\": [\n"
                          "{\"FileName\": \"b\", \"FilePath\": \"q\\\\r\"}\n]\n},\n{\n"
                          "\"odata.id\": \"m2\",\n\"MD5\": \"ff\",\n\"MediaFiles\": [{}]\n}\n"
                          "]\n}\n]\n}\n";
  return {Bytes(v2), Bytes(v01), Bytes(v13)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process: modules start, and a global metadata field table is made only when none
  // is installed yet.
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    if (ds::GlobalMetaDataFields() == nullptr) {
      // The static owner keeps the table alive for the process, since the setter is given only its
      // raw pointer.
      static std::unique_ptr<ds::TGlobalMetaDataFields> table = ds::TGlobalMetaDataFields::Create();
      ds::SetGlobalMetaDataFields(table.get());
    }
    return true;
  }();
  (void)kStarted;
  // The folder and the file that media may name are written once; each run then writes only
  // case.json beside them.
  static const ds::fuzzing::FuzzFolder folder;
  static const std::string beside = folder.Write("beside.bin", Bytes("12345"));
  (void)beside;

  // Sums the file counts of every medium the reader hands to the callback.
  int64_t media_files = 0;
  ds::TMemoryStream memory(std::vector<uint8_t>(data, data + size));
  const ds::VicReadResult result = ds::ReadVicDocument(
      memory,
      [&](ds::VicMedium& m) {
        media_files += static_cast<int64_t>(m.Files.size());
        return true;
      },
      nullptr);
  // A negative count is turned into an abort so the fuzzer records it.
  if (result.media < 0 || media_files < 0) std::abort();

  int64_t ignored = 0;
  // The same bytes also go raw to the record parser, the date parser (first 64 characters) and the
  // hex decoder (first 256); substr clamps at the size, so short inputs go whole, and only crashes
  // count.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ds::ReadVicRecord(text, ignored);
  (void)ds::VicISODateTime(text.substr(0, 64));
  (void)ds::VicHexBytes(text.substr(0, 256));

  // Written into the folder beside beside.bin, so a RelativeFilePath of "beside.bin" can be found
  // next to it.
  const std::string path = folder.Write("case.json", data, size);
  auto vic = ds::CreateDataStream<ds::TProjVICImageStream>();
  if (!vic->Open2(path, nullptr, true, false, false, nullptr)) return 0;
  auto root = ds::NewEntry<ds::TActualEntry>();
  ds::TListOfEntries entries;
  // Every entry made lands in entries; the loop below aborts on any that is null or has no parent.
  vic->ReadLogicalFileSystem(root.get(), &entries, nullptr);
  for (int32_t i = 0; i < entries.Count(); ++i) {
    ds::TDataEntry* e = entries[i];
    if (e == nullptr || e->Parent() == nullptr) std::abort();
  }
  // Frees the entries the list holds before it leaves scope.
  entries.ClearAndFreeItems();
  return 0;
}
