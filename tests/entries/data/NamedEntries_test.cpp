/*
 * Tests the named-entry classes: construction, splitting a name into base and extension with its
 * sort hash, stored numeric hashes, attributes and stamps, and save names cut to 254 UTF-16 units.
 * It also covers the binary record written by SaveToStream and read by LoadFromStream across older
 * formats, the refusal of short or oversized records, time-zone biases taken from enclosing
 * extended entries, and copying values. Saved and Loaded take an entry through a TPLSaveStream of
 * a chosen version. Append writes little-endian integers, so tests can lay out records byte by
 * byte. OldRecord assembles an extended entry's record in the layout of a given older format.
 */
#include "entries/data/NamedEntries.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "entries/data/EntryExtensions.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

// The entry writes itself into a new stream of the given version, and the stream's bytes are the
// whole record.
std::vector<uint8_t> Saved(TDataEntry& entry, uint32_t version = kCurrentFrameworkVersion) {
  TPLSaveStream stream(version);
  entry.SaveToStream(stream);
  return stream.Bytes();
}

template <typename T>
std::unique_ptr<T> Loaded(const std::vector<uint8_t>& bytes, uint32_t version,
                          int64_t* end = nullptr) {
  // The bytes are written first and the position rewound to 0, so LoadFromStream reads from the
  // start. end reports where reading stopped, so callers can check the whole record was consumed.
  TPLSaveStream stream(version);
  stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream.SetPosition(0);
  auto entry = NewEntry<T>();
  entry->LoadFromStream(stream);
  if (end != nullptr) *end = stream.Position();
  return entry;
}

// Writes the value lowest byte first, for example 0x0102 with width 4 gives 02 01 00 00.
void Append(std::vector<uint8_t>& bytes, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A new actual entry has record number -1, attributes 0 and update state ufNew. An extended entry
// starts with UseDLS true however it is made: through NewActualEntry, through NewEntry, or through
// its class's create.
TEST(TActualEntry, ConstructorsReachTheMostDerivedClass) {
  auto folder = NewEntry<TActualEntry>();
  auto file = NewActualEntry<TActualEntry>(folder.get(), "report.PDF");
  EXPECT_EQ(file->Parent(), folder.get());
  EXPECT_EQ(file->NameNoExt(), "report");
  EXPECT_EQ(file->EntryNameExt(), ".PDF");
  EXPECT_EQ(file->EntryName(), "report.PDF");
  EXPECT_EQ(file->EntryNameHash(), 0x5245504F);
  EXPECT_EQ(file->ExtensionData(), GetEntryExtension("PDF"));
  EXPECT_EQ(file->RecordNumber(), -1);
  EXPECT_EQ(file->Attributes(), 0);
  EXPECT_EQ(file->UpdateState(), TUpdateFlags{ufNew});

  auto device = NewActualEntry<TExtendedDataEntry>(nullptr, "Disk 0");
  EXPECT_TRUE(device->UseDLS());
  EXPECT_EQ(device->RecordNumber(), -1);
  EXPECT_TRUE(NewEntry<TExtendedDataEntry>()->UseDLS());
  std::unique_ptr<TObject> made = TExtendedDataEntry::StaticClass().create();
  auto* from_class = dynamic_cast<TExtendedDataEntry*>(made.get());
  ASSERT_NE(from_class, nullptr);
  EXPECT_TRUE(from_class->UseDLS());
  EXPECT_EQ(from_class->RecordNumber(), -1);
  EXPECT_GT(from_class->ID(), 0);
}

// The extension starts at the last dot of the final name. A folder keeps its whole name unless it
// is also expanded. ".", "..", a trailing dot, and a dot before a backslash or colon give no
// extension. A leading dot makes the whole name the extension, and "a..b" splits into "a." and
// ".b".
TEST(TNamedEntry, NameSplitting) {
  struct Case {
    const char* name;
    TDataStatuses status;
    const char* base;
    const char* ext;
  };
  const Case cases[] = {
      {"report.PDF", {}, "report", ".PDF"},
      {"x.tar.gz", {}, "x.tar", ".gz"},
      {"archive.zip", {dstFolder}, "archive.zip", ""},
      {"archive.zip", {dstFolder, dstExpanded}, "archive", ".zip"},
      {".", {}, ".", ""},
      {"..", {}, "..", ""},
      {".profile", {}, "", ".profile"},
      {"dir.x\\file", {}, "dir.x\\file", ""},
      {"C:x.y:z", {}, "C:x.y:z", ""},
      {"file.", {}, "file.", ""},
      {"a..b", {}, "a.", ".b"},
      {"plain", {}, "plain", ""},
      {"Grüße.tXt", {}, "Grüße", ".tXt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = NewEntry<TActualEntry>();
    // The status is set before the name because the split depends on it, as the two archive.zip
    // cases show.
    entry->TBaseEntry::SetStatus(c.status);
    entry->SetEntryName(c.name);
    EXPECT_EQ(entry->NameNoExt(), c.base);
    EXPECT_EQ(entry->EntryNameExt(), c.ext);
    EXPECT_EQ(entry->EntryName(), c.name);  // every name reads back as given
    EXPECT_EQ(entry->EntryNameasUTF8(), c.name);
    // Each name's hash has to match what EntryNameSortHash gives for the same name.
    EXPECT_EQ(entry->EntryNameHash(), EntryNameSortHash(c.name));
  }
}

TEST(TNamedEntry, HashesAndBaseNames) {
  auto entry = NewActualEntry<TActualEntry>(nullptr, "notes.txt");
  // SetNameNoExt replaces only the base and keeps ".txt". The hash follows the new name and equals
  // EntryNameSortHash of "MEMO".
  entry->SetNameNoExt("Memo");
  EXPECT_EQ(entry->EntryName(), "Memo.txt");
  EXPECT_EQ(entry->EntryNameHash(), EntryNameSortHash("MEMO"));

  auto numbered = NewEntry<TActualEntry>();
  // With dstNumericHash the hash is a stored number rather than one derived from the name.
  // 0x1FFFFFFFF reads back as -1, since only the low 32 bits are kept, and later renames leave it
  // unchanged.
  numbered->TBaseEntry::SetStatus({dstNumericHash});
  numbered->SetEntryNameHash(0x1FFFFFFFF);
  EXPECT_EQ(numbered->EntryNameHash(), -1);
  numbered->SetEntryName("abc.def");
  numbered->SetNameNoExt("xyz");
  EXPECT_EQ(numbered->EntryNameHash(), -1);  // a stored number, not the name's
  numbered->SetEntryNameHash(0x12345678);
  EXPECT_EQ(numbered->EntryNameHash(), 0x12345678);
  numbered->TBaseEntry::SetStatus({});
  numbered->SetEntryNameHash(0xFFFFFFFF);
  EXPECT_EQ(numbered->EntryNameHash(), 0xFFFFFFFF);
}

TEST(TActualEntry, AttributesAndTimes) {
  auto entry = NewEntry<TActualEntry>();
  // Only the low 32 bits are kept, read back as a signed value: all ones gives -1, and
  // 0x1'0000'0020 gives 0x20.
  entry->SetAttributes(-1);
  EXPECT_EQ(entry->Attributes(), -1);
  entry->SetAttributes(0x1'0000'0020);
  EXPECT_EQ(entry->Attributes(), 0x20);

  const TDateTime t = *TryEncodeDateTime({2021, 7, 1, 12, 0, 0, 0});
  entry->SetCreated(t);
  EXPECT_NEAR(entry->Created(), t, 2e-8);  // the stamp's 1 ms base
  entry->CreatedStamp().SetBiasSeconds(3600);
  // A bias of 3600 seconds adds one hour, which is 1/24 of a day in TDateTime units, to the value
  // Created returns.
  EXPECT_NEAR(entry->Created(), t + 1.0 / 24, 2e-8);
  EXPECT_EQ(entry->Accessed(), 0);
  // An actual entry keeps no deleted time: setting one has no effect, and both the TDateTime and
  // the raw stamp read 0.
  entry->SetDeletedTime(t);
  EXPECT_EQ(entry->DeletedTime(), 0);
  EXPECT_EQ(entry->DeletedTimePL()->FDTData, 0u);
  EXPECT_EQ(entry->CreatedPL(), &entry->CreatedStamp());

  // SetUTCStatus marks all the stamps UTC or local at once and leaves each stamp's bias as it was,
  // so 3600 survives.
  entry->SetUTCStatus(true);
  EXPECT_TRUE(entry->CreatedPL()->IsUTC());
  EXPECT_TRUE(entry->ModifiedRecordPL()->IsUTC());
  EXPECT_EQ(entry->CreatedPL()->BiasSeconds(), 3600);
  entry->SetUTCStatus(false);
  EXPECT_FALSE(entry->AccessedPL()->IsUTC());
}

TEST(TActualEntry, SaveNamesAreCutTo254) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string emoji_base;
  for (int i = 0; i < 130; ++i) emoji_base += emoji;
  struct Case {
    std::string name;
    size_t base_units, ext_units;
  };
  // Each long name is cut to 254 UTF-16 units in total. For example, 300 a's plus ".txt" keeps 250
  // + 4. A 200-unit extension after 100 a's is cut to 154. An 11-unit extension after 250 a's
  // leaves 243 for the base.
  const Case cases[] = {
      {std::string(300, 'a') + ".txt", 250, 4},                         // the base is cut
      {std::string(100, 'a') + "." + std::string(199, 'e'), 100, 154},  // the extension is cut
      {std::string(250, 'a') + ".abcdefghij", 243, 11},  // too little base left: the base
      {"short.txt", 5, 4},
      {emoji_base + ".txt", 250, 4},  // 125 pairs, none split
      {std::string(600, 'b'), 254, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto entry = NewEntry<TActualEntry>();
    entry->SetEntryName(c.name);
    const std::string save = entry->SaveName();
    // The save name is split at its last dot so base and extension can be measured separately.
    // UTF-16 units are counted because that is the unit the 254 limit uses.
    const size_t dot = save.find_last_of('.');
    const std::string base = dot == std::string::npos ? save : save.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : save.substr(dot);
    EXPECT_EQ(Utf16Length(base), c.base_units);
    EXPECT_EQ(Utf16Length(ext), c.ext_units);
    EXPECT_TRUE(IsWellFormedUtf8(save));
  }
  auto colon = NewActualEntry<TActualEntry>(nullptr, "a:b.txt");
  // A colon in a save name is replaced by an underscore.
  EXPECT_EQ(colon->SaveName(), "a_b.txt");
}

TEST(TActualEntry, RecordOf110Bytes) {
  auto entry = NewActualEntry<TActualEntry>(nullptr, "a.txt");
  entry->SetBatesID(0x11);
  entry->TBaseEntry::SetStatus({dstFSAllocated});
  entry->SetAttributes(-1);
  entry->AccessedStamp().FDTData = 0x0102030405060780;
  entry->ModifiedRecordStamp().FDTData = 2;
  entry->ModifiedStamp().FDTData = 3;
  entry->CreatedStamp().FDTData = 4;
  entry->SetLogicalSize(5);
  entry->SetPhysicalSize(6);
  entry->SetRecordLocation(7);
  entry->SetParentLocation(8);
  entry->SetRecordNumber(9);
  // 110 bytes is 8 for id and status, 13 for the data-entry fields, 9 for the name with its 4-byte
  // length, 8 for attributes, 32 for four stamps and 40 for five 8-byte values.
  const std::vector<uint8_t> bytes = Saved(*entry);
  ASSERT_EQ(bytes.size(), 110u);

  std::vector<uint8_t> expected = {0x11, 0, 0, 0, 1, 0, 0, 0};               // id, status
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});  // data entry
  expected.insert(expected.end(), {5, 0, 0, 0, 'a', '.', 't', 'x', 't'});    // name
  // Attributes -1 is written sign-extended to eight 0xFF bytes.
  Append(expected, ~uint64_t{0}, 8);                                         // attributes
  for (const uint64_t v : {uint64_t{0x0102030405060780}, uint64_t{2}, uint64_t{3}, uint64_t{4}}) {
    Append(expected, v, 8);
  }
  // The values 5 to 9 are logical size, physical size, record location, parent location and record
  // number, each written as 8 bytes.
  for (uint64_t v = 5; v <= 9; ++v) Append(expected, v, 8);
  EXPECT_EQ(bytes, expected);

  auto loaded = Loaded<TActualEntry>(bytes, kCurrentFrameworkVersion);
  EXPECT_EQ(loaded->EntryName(), "a.txt");
  EXPECT_EQ(loaded->ExtensionData(), entry->ExtensionData());
  EXPECT_EQ(loaded->Attributes(), -1);
  EXPECT_EQ(loaded->AccessedPL()->FDTData, 0x0102030405060780u);
  EXPECT_EQ(loaded->CreatedPL()->FDTData, 4u);
  EXPECT_EQ(loaded->RecordNumber(), 9);
  EXPECT_EQ(loaded->ParentLocation(), 8);
  // The id is not taken from the record: the loaded entry keeps an ID of its own.
  EXPECT_NE(loaded->ID(), 0x11);
}

TEST(TExtendedDataEntry, RecordOf356BytesAndBack) {
  auto entry = NewActualEntry<TExtendedDataEntry>(nullptr, "a.txt");
  const std::vector<uint8_t> empty_zone = Saved(*entry);
  // 356 bytes is the 110 of an actual entry plus 4 bytes of bias, 4 of code page, 2 flag bytes and
  // 236 zeroed zone bytes.
  ASSERT_EQ(empty_zone.size(), 356u);
  EXPECT_EQ(std::vector<uint8_t>(empty_zone.begin() + 110, empty_zone.begin() + 120),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));  // bias, code page, flags
  EXPECT_EQ(std::vector<uint8_t>(empty_zone.begin() + 120, empty_zone.end()),
            std::vector<uint8_t>(236, 0));

  entry->SetEntryBIAS(-7200);
  entry->SetCodePage(1252);
  entry->SetStopBIAS(true);
  entry->SetUseDLS(false);
  TPLTimeZone zone;
  zone.TimeZoneName = "Tokyo Standard Time";
  zone.FullTimeZone.Bias = -540;
  entry->SetTimeZoneInfo(zone);
  entry->TBaseEntry::SetStatus({dstNumericHash, dstDevice});
  entry->SetEntryNameHash(0xCAFEF00D);
  const std::vector<uint8_t> bytes = Saved(*entry);
  // A named zone adds a 4-byte length and the name's bytes to the fixed 356.
  EXPECT_EQ(bytes.size(), 356u + 4 + zone.TimeZoneName.size());

  int64_t end = 0;
  auto loaded = Loaded<TExtendedDataEntry>(bytes, kCurrentFrameworkVersion, &end);
  EXPECT_EQ(end, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(loaded->EntryNameHash(), 0xCAFEF00D);
  EXPECT_EQ(loaded->EntryBIAS(), -7200);
  EXPECT_EQ(loaded->CodePage(), 1252);
  EXPECT_TRUE(loaded->StopBIAS());
  EXPECT_FALSE(loaded->UseDLS());
  EXPECT_EQ(loaded->TimeZoneInfo(), zone);
  const std::vector<uint8_t> again = Saved(*loaded);
  // The comparison starts after the 4-byte id, because a saved entry writes its own id, which
  // differs between the two entries.
  EXPECT_EQ(std::vector<uint8_t>(again.begin() + 4, again.end()),
            std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));  // the id is its own
}

// The record of an extended entry named "n" as an older format writes it.
std::vector<uint8_t> OldRecord(uint32_t format, const std::vector<uint8_t>& name_field,
                               bool numeric_hash) {
  // The layout is id 1, a status with the numeric-hash bit set when asked, an 8-byte size, a flag
  // byte and, from format 69, a 4-byte update word. Then come the name field, a 4-byte hash when
  // numeric, attributes, four stamps and five values. The tail is bias, code page, the StopBIAS
  // byte, from format 26 a UseDLS byte, and the zone.
  std::vector<uint8_t> b = {1, 0, 0, 0};
  Append(b, numeric_hash ? uint64_t{1} << dstNumericHash : 0, 4);
  Append(b, 0, 8);  // intact size
  b.push_back(0);   // flags
  if (format >= 69) Append(b, 0x0001, 4);
  b.insert(b.end(), name_field.begin(), name_field.end());
  if (numeric_hash) Append(b, 0xABCD, 4);
  Append(b, 0x20, 8);  // attributes
  const TDateTime t = *TryEncodeDateTime({2001, 2, 3, 4, 5, 6, 0});
  for (int i = 0; i < 4; ++i) {
    // Before format 37 each stamp is the TDateTime's bits. From 37 on it is a raw stamp of 0x1000
    // shifted by its index, so accessed reads 0x1000 and created, the fourth, reads 0x8000.
    Append(b, format < 37 ? std::bit_cast<uint64_t>(t) : uint64_t{0x1000} << i, 8);
  }
  for (uint64_t v = 1; v <= 5; ++v) Append(b, v, 8);
  Append(b, 60, 4);  // EntryBIAS
  Append(b, 437, 4);
  b.push_back(1);
  if (format >= 26) b.push_back(0);
  const std::vector<uint8_t> zone(236, 0);
  b.insert(b.end(), zone.begin(), zone.end());
  return b;
}

TEST(TExtendedDataEntry, RecordsOfOlderFormats) {
  // The UTF-16 field counts bytes (4 for two units) and the UTF-8 field counts 2 bytes. Both hold
  // "n.".
  const std::vector<uint8_t> utf16_name = {4, 0, 0, 0, 'n', 0, '.', 0};
  const std::vector<uint8_t> utf8_name = {2, 0, 0, 0, 'n', '.'};
  struct Case {
    uint32_t version;
    std::vector<uint8_t> name;
    bool numeric_hash;
    bool use_dls;
  };
  const Case cases[] = {
      {0x03000019, utf16_name, false, true},   // 25: no UseDLS byte
      {0x0300001A, utf16_name, true, false},   // 26
      {0x03000024, utf16_name, false, false},  // 36: times as date-time numbers
      {0x03000025, utf16_name, false, false},  // 37: raw stamps, names still UTF-16
      {0x03000026, utf8_name, false, false},   // 38: UTF-8 string fields
      {0x03000033, utf8_name, true, false},    // 51 with bit 25: raw UTF-8
      {0x03000045, utf8_name, false, false},   // 69: the update word
      {kCurrentFrameworkVersion, utf8_name, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // FormatNumber gives the format the layout depends on, which OldRecord uses to decide which
    // fields to write.
    const uint32_t format = FormatNumber(c.version);
    const std::vector<uint8_t> bytes = OldRecord(format, c.name, c.numeric_hash);
    int64_t end = 0;
    auto entry = Loaded<TExtendedDataEntry>(bytes, c.version, &end);
    // Reading has to stop exactly at the record's end, so no field of a given format is skipped or
    // read twice.
    EXPECT_EQ(end, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(entry->EntryName(), "n.");
    EXPECT_EQ(entry->Attributes(), 0x20);
    if (c.numeric_hash) {
      EXPECT_EQ(entry->EntryNameHash(), 0xABCD);
    }
    if (format < 37) {
      // Stored through the date-time writer: to the millisecond, within the stamp's resolution.
      EXPECT_NEAR(entry->Created(), *TryEncodeDateTime({2001, 2, 3, 4, 5, 6, 0}), 2e-8);
    } else {
      EXPECT_EQ(entry->AccessedPL()->FDTData, 0x1000u);
      EXPECT_EQ(entry->CreatedPL()->FDTData, 0x8000u);
    }
    EXPECT_EQ(entry->RecordNumber(), 5);
    EXPECT_EQ(entry->EntryBIAS(), 60);
    EXPECT_EQ(entry->CodePage(), 437);
    EXPECT_TRUE(entry->StopBIAS());
    // Format 25 has no UseDLS byte, so the default true stays. Every later format writes 0 and
    // reads back false.
    EXPECT_EQ(entry->UseDLS(), c.use_dls);
  }
}

TEST(TNamedEntry, NamesKeepLoneSurrogates) {
  // A lone surrogate, as names read from evidence may hold, stays; a byte that is no UTF-8 at
  // all becomes U+FFFD.
  const std::vector<uint8_t> name = {5, 0, 0, 0, 'a', 0xED, 0xA0, 0x80, 0xFF};
  // Both versions share the same format number but differ in their top byte, and either one keeps
  // the lone surrogate.
  for (const uint32_t version : {0x03000033u, 0x01000033u}) {
    SCOPED_TRACE(version);
    const std::vector<uint8_t> bytes = OldRecord(FormatNumber(version), name, false);
    auto entry = Loaded<TExtendedDataEntry>(bytes, version);
    EXPECT_EQ(entry->EntryName(), "a\xED\xA0\x80\xEF\xBF\xBD");
  }
  // A bad name count: an empty name, and reading goes on.
  std::vector<uint8_t> bad = OldRecord(79, {0xFF, 0xFF, 0xFF, 0xFF}, false);
  int64_t end = 0;
  auto entry = Loaded<TExtendedDataEntry>(bad, kCurrentFrameworkVersion, &end);
  EXPECT_EQ(entry->EntryName(), "");
  EXPECT_EQ(entry->RecordNumber(), 5);
  EXPECT_EQ(end, static_cast<int64_t>(bad.size()));
  // A name count that runs past the end of the stream is refused in either name layout: read
  // as empty, it would leave the name's bytes to be read as the fields after it.
  for (const uint32_t version : {kCurrentFrameworkVersion, 0x0000004Fu}) {
    SCOPED_TRACE(version);
    EXPECT_THROW(Loaded<TExtendedDataEntry>(OldRecord(79, {0xFF, 0x7F, 0, 0, 'n'}, false), version),
                 Exception);
  }
}

TEST(TExtendedDataEntry, ShortRecordsAreRefused) {
  // With a one-byte name, the hash occupies bytes 26–29, the eight-byte values 30–109 and the
  // extended fields 110–119. The cuts at 28, 40, 105 and 115 each fall inside one of these.
  const std::vector<uint8_t> whole = OldRecord(79, {1, 0, 0, 0, 'n'}, true);
  // Cut inside the hash, the values, the extended fields; the zone record tolerates a cut.
  for (const size_t cut : {size_t{28}, size_t{40}, size_t{105}, size_t{115}}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(
        Loaded<TExtendedDataEntry>(std::vector<uint8_t>(whole.begin(), whole.begin() + cut),
                                   kCurrentFrameworkVersion),
        EStreamError);
  }
}

TEST(TActualEntry, TimeZoneBiasesOfTheStamps) {
  TPLTimeZone ahead;
  ahead.TimeZoneName = "UTC+1";
  ahead.FullTimeZone.Bias = -60;
  TPLTimeZone behind;
  behind.TimeZoneName = "UTC-5";
  behind.FullTimeZone.Bias = 300;

  auto device = NewActualEntry<TExtendedDataEntry>(nullptr, "device");
  device->SetTimeZoneInfo(ahead);
  auto file = NewActualEntry<TActualEntry>(device.get(), "f.txt");
  const uint64_t summer = 132695712000000000;  // 2021-07-01 UTC
  file->CreatedStamp().SetFileTime(summer);
  file->CreatedStamp().SetUTC(true);
  file->ModifiedStamp().SetFileTime(summer);
  file->ModifiedStamp().SetBiasSeconds(900);
  file->SetTZBiases(true);
  // The device zone's bias of -60 minutes gives the UTC stamp 3600 seconds.
  EXPECT_EQ(file->CreatedPL()->BiasSeconds(), 3600);
  EXPECT_EQ(file->ModifiedPL()->BiasSeconds(), 0);  // top-most and closest are one zone

  // A closer zone of its own: local stamps get the difference to the top-most zone.
  auto image = NewActualEntry<TExtendedDataEntry>(device.get(), "image");
  image->SetTimeZoneInfo(behind);
  auto inner = NewActualEntry<TActualEntry>(image.get(), "g.txt");
  inner->ModifiedStamp().SetFileTime(summer);
  inner->CreatedStamp().SetFileTime(summer);
  inner->CreatedStamp().SetUTC(true);
  inner->SetTZBiases(false);
  // Moving from the top zone at -60 minutes to the closer zone at +300 minutes is 360 minutes,
  // which is 21600 seconds and is written here as 3600 + 18000.
  EXPECT_EQ(inner->ModifiedPL()->BiasSeconds(), 3600 + 18000);
  EXPECT_EQ(inner->CreatedPL()->BiasSeconds(), 3600);

  // Without zones every bias is cleared.
  auto lone = NewActualEntry<TActualEntry>(nullptr, "h");
  lone->ModifiedStamp().SetBiasSeconds(900);
  lone->SetTZBiases(true);
  // With no zone above, the preset 900-second bias is cleared, and the stamp's low seven bits all
  // read zero.
  EXPECT_EQ(lone->ModifiedPL()->FDTData & 0x7F, 0u);
}

TEST(TExtendedDataEntry, BiasTimeIsTheZoneBias) {
  auto device = NewEntry<TExtendedDataEntry>();
  TPLTimeZone zone;
  zone.FullTimeZone.Bias = -60;
  device->SetTimeZoneInfo(zone);
  // SetBIASTime stores into EntryBIAS, while BIASTime reports the zone's bias of -60. A child
  // entry reads the same -60 from its device.
  device->SetBIASTime(1234);
  EXPECT_EQ(device->BIASTime(), -60);
  EXPECT_EQ(device->EntryBIAS(), 1234);
  auto child = NewActualEntry<TActualEntry>(device.get(), "c");
  EXPECT_EQ(child->BIASTime(), -60);
  // EntryTimeZone points at the entry's own zone info, not at a copy.
  EXPECT_EQ(device->EntryTimeZone(), &device->TimeZoneInfo());
}

TEST(TActualEntry, CopiesTheRawStamps) {
  auto source = NewActualEntry<TActualEntry>(nullptr, "s.bin");
  source->CreatedStamp().FDTData = 0x123456789ABC00C4;
  source->AccessedStamp().FDTData = 0x1100;
  source->SetLogicalSize(77);
  auto copy = NewEntry<TActualEntry>();
  // CopyOnlyValues copies the raw stamp data bit for bit, including the low bits, along with the
  // sizes and the name.
  copy->CopyOnlyValues(source.get());
  EXPECT_EQ(copy->CreatedPL()->FDTData, 0x123456789ABC00C4u);
  EXPECT_EQ(copy->AccessedPL()->FDTData, 0x1100u);
  EXPECT_EQ(copy->LogicalSize(), 77);
  EXPECT_EQ(copy->EntryName(), "s.bin");

  // A source without stamps of its own gives empty ones, never a crash.
  class TNoStamps : public TActualEntry {
   public:
    // Both stamp getters return null, so the copy has to cope with a source that offers no stamps.
    PPLDateTime CreatedPL() const override { return nullptr; }
    PPLDateTime AccessedPL() const override { return nullptr; }
  };
  auto bare = NewEntry<TNoStamps>();
  copy->CopyOnlyValues(bare.get());
  EXPECT_EQ(copy->CreatedPL()->FDTData, 0u);
  EXPECT_EQ(copy->AccessedPL()->FDTData, 0u);
}

}  // namespace
}  // namespace ds
