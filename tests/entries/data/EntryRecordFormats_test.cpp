// The named, actual, extended and proxy entry records saved into every format of both version
// streams: each reads back as it was saved, or the save refuses before writing a byte (a
// hidden mark before format 69, a stamp its date-time number does not give back before 37,
// UseDLS off before 26, a suffix name before 43 or 73, a new name before 74).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entries/data/NamedEntries.h"
#include "entries/data/VirtualEntries.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/Streams.h"
#include "tests/support/RecordFormats.h"

namespace ds {
namespace {

using testing::FormatRow;
using testing::Row;

// An entry keeps the id it drew when it loads a record: the first 4 bytes.
constexpr size_t kIdBytes = 4;

// 2020-01-01 00:00:00 as a FILETIME: a whole multiple of 16 ms, which a date-time number
// carries exactly.
constexpr uint64_t kEvenTime = 132223104000000000;

using Adjust = std::function<void(TExtendedDataEntry&)>;

// An extended entry with a name beyond ASCII, sizes, attributes, times on whole seconds and a
// zone record, then set(entry).
template <typename T>
std::function<std::unique_ptr<T>()> Extended(Adjust set) {
  return [set] {
    auto entry = NewActualEntry<T>(nullptr, "Übergabe.pdf");
    entry->SetAttributes(0x20);
    entry->SetLogicalSize(5000);
    entry->SetPhysicalSize(8192);
    entry->SetRecordNumber(41);
    entry->AccessedStamp().FDTData = kEvenTime;
    entry->ModifiedStamp().FDTData = kEvenTime + 2 * 10000000;
    entry->CreatedStamp().FDTData = kEvenTime - 86400ull * 10000000;
    entry->SetCodePage(1252);
    entry->SetEntryBIAS(-60);
    TPLTimeZone zone;
    zone.TimeZoneName = "Mitteleuropäische Zeit";
    zone.FullTimeZone.Bias = -60;
    entry->SetTimeZoneInfo(zone);
    set(*entry);
    return entry;
  };
}

TEST(EntryRecordFormats, EveryFormatReadsTheEntryBackOrTheSaveRefusesBeforeWriting) {
  using Make = std::function<std::unique_ptr<TDataEntry>()>;
  const auto extended = [](Adjust set) -> Make { return Extended<TExtendedDataEntry>(set); };
  const auto sent_from = [](Adjust set) -> Make { return Extended<TSentFromEntry>(set); };
  const auto proxy = [](const char* suffix, const char* new_name) -> Make {
    return [=] {
      auto entry = NewEntry<TSentFromVirtualParent>();
      entry->SetSuffixName(suffix);
      entry->SetEntryNameUTF8(new_name);
      entry->SetIntactSize(77);
      return entry;
    };
  };
  const Make actual = [] {
    auto entry = NewActualEntry<TActualEntry>(nullptr, "Größe.txt");
    entry->SetStatus({dstNumericHash});
    entry->SetEntryNameHash(0x12345678);
    entry->ModifiedStamp().FDTData = kEvenTime;
    return entry;
  };
  const Make empty_extended = [] { return NewEntry<TExtendedDataEntry>(); };
  const Make empty_sent_from = [] { return NewEntry<TSentFromEntry>(); };
  const Make empty_proxy = [] { return NewEntry<TSentFromVirtualParent>(); };
  const Make empty_actual = [] { return NewEntry<TActualEntry>(); };
  const Adjust as_made = [](TExtendedDataEntry&) {};
  struct Case {
    const char* record;
    Make make;
    Make make_empty;
    uint32_t first_format;  // the formats before it refuse the save
  };
  const Case cases[] = {
      {"actual entry with a numeric hash", actual, empty_actual, 0},
      {"extended entry", extended(as_made), empty_extended, 0},
      {"hidden", extended([](auto& e) { e.IncludeUpdateState({ufHidden}); }), empty_extended, 69},
      {"UseDLS off", extended([](auto& e) { e.SetUseDLS(false); }), empty_extended, 26},
      {"a time between milliseconds",
       extended([](auto& e) { e.ModifiedRecordStamp().FDTData = kEvenTime + 3 * 256; }),
       empty_extended, 37},
      {"a time 16 ms after a whole second",
       extended([](auto& e) { e.ModifiedRecordStamp().FDTData = kEvenTime + 160000; }),
       empty_extended, 0},
      {"UTC times", extended([](auto& e) { e.SetUTCStatus(true); }), empty_extended, 37},
      {"a time with a bias", extended([](auto& e) { e.AccessedStamp().SetBiasSeconds(3600); }),
       empty_extended, 37},
      {"old proxy", sent_from(as_made), empty_sent_from, 0},
      {"old proxy with a suffix", sent_from([](auto& e) { e.SetSuffixName("(2)"); }),
       empty_sent_from, 43},
      {"proxy", proxy("", ""), empty_proxy, 0},
      {"proxy with a suffix", proxy("(2)", ""), empty_proxy, 73},
      {"proxy with a new name", proxy("", "neu.bin"), empty_proxy, 74},
  };
  for (const Case& c : cases) {
    for (const bool save_stream : {false, true}) {
      SCOPED_TRACE(std::string(c.record) + (save_stream ? " in a save stream" : ""));
      EXPECT_EQ(FormatRow(c.make, c.make_empty, save_stream, kIdBytes), Row(c.first_format));
    }
  }
}

// Before format 38 the name is UTF-16; the saved record holds its UTF-16 form.
TEST(EntryRecordFormats, ANameIsWrittenAsItsFormatReadsIt) {
  auto entry = NewActualEntry<TActualEntry>(nullptr, "Ä");
  for (const auto& [format, bytes] :
       {std::pair<uint32_t, std::vector<uint8_t>>{37, {2, 0, 0, 0, 0xC4, 0}},
        {38, {2, 0, 0, 0, 0xC3, 0x84}}}) {
    SCOPED_TRACE(format);
    TPLSaveStream stream(format);
    entry->SaveToStream(stream);
    // The base and data-entry parts of an old record: id, status, size, flags.
    const std::vector<uint8_t> saved = stream.Bytes();
    ASSERT_GT(saved.size(), 17u + bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 17, saved.begin() + 17 + bytes.size()), bytes);
  }
}

// A name with a lone surrogate goes into an old record as that one UTF-16 unit and comes back
// as the same text.
TEST(EntryRecordFormats, ANameWithALoneSurrogateReadsBackFromAUtf16Record) {
  const std::string name = "a\xED\xA0\x80z.txt";  // U+D800 alone, as the converters write it
  auto entry = NewActualEntry<TActualEntry>(nullptr, name);
  TPLSaveStream stream(37);
  entry->SaveToStream(stream);
  const std::vector<uint8_t> saved = stream.Bytes();
  const std::vector<uint8_t> utf16 = {14, 0, 0, 0, 'a', 0, 0x00, 0xD8, 'z', 0, '.', 0, 't', 0};
  ASSERT_GT(saved.size(), 17u + utf16.size());
  EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 17, saved.begin() + 17 + utf16.size()), utf16);
  stream.SetPosition(0);
  auto loaded = NewEntry<TActualEntry>();
  loaded->LoadFromStream(stream);
  EXPECT_EQ(loaded->EntryNameasUTF8(), name);
}

// Outside a version stream the proxies' names are written as their readers take them there.
TEST(EntryRecordFormats, AProxyReadsItsNamesBackFromAPlainStream) {
  const auto round_trip = [](TDataEntry& saved, std::unique_ptr<TDataEntry> loaded) {
    TMemoryStream plain;
    saved.SaveToStream(plain);
    plain.SetPosition(0);
    loaded->LoadFromStream(plain);
    EXPECT_EQ(plain.Position(), plain.Size());
    return loaded;
  };
  auto proxy = NewEntry<TSentFromVirtualParent>();
  proxy->SetSuffixName("(2)");
  proxy->SetEntryNameUTF8("neu.bin");
  const auto proxy_back = round_trip(*proxy, NewEntry<TSentFromVirtualParent>());
  EXPECT_EQ(proxy_back->SuffixName(), "(2)");
  EXPECT_EQ(proxy_back->EntryName(), "neu.bin");
  auto old_proxy = NewEntry<TSentFromEntry>();
  old_proxy->SetSuffixName("(3)");
  EXPECT_EQ(round_trip(*old_proxy, NewEntry<TSentFromEntry>())->SuffixName(), "(3)");
}

}  // namespace
}  // namespace ds
