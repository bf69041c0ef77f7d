#pragma once
// RTFDriver: the file driver of Rich Text Format documents (TRTFDriver): it recognises a
// document by "{\rt" or "{\RT", measures the text-like prefix of the stream, and reads the
// information group ("{\info") into a property tree. A driver object is used by one thread at
// a time; the class functions keep no state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "entries/drivers/FileDriver.h"

namespace ds {

class TPropertyNode;

// The information group is not parsed as RTF: each of 24 keywords is searched as bytes (ASCII
// case ignored) within 4096 bytes of the group's start, and the bytes after it up to "}" (at
// most 1024) are its value. Values are integers when decimal, dates when the \yr, \mo and \dy
// parts form a real date, else the 8-bit text as stored.
//
// The keywords are searched this far (in bytes) after the start of the information group.
constexpr int64_t kRtfKeywordWindow = 4096;
// A value holds at most this many bytes.
constexpr int32_t kRtfMaxValueBytes = 1024;

// A value found after a keyword: its bytes as stored, and where they start in the stream.
struct RtfKeywordValue {
  std::string Bytes;
  int64_t Offset = 0;
};

// The offset of the first match of keyword (ASCII letters compared without regard to case)
// that begins at or after start and before start + window (window < 0: anywhere up to the end
// of the stream); nullopt without a match.
std::optional<int64_t> FindRtfKeyword(TStream& stream, std::string_view keyword, int64_t start,
                                      int64_t window);
// The value that begins at offset at: leading spaces are skipped (each moves the offset), then
// bytes are taken up to the first "}", the end of the stream or kRtfMaxValueBytes.
RtfKeywordValue ReadRtfKeywordValue(TStream& stream, int64_t at);
// The date of a date group's value ("\yr2021\mo3\dy9\hr10\min5"); nullopt when year, month or
// day is missing or the parts form no valid date-time.
std::optional<TDateTime> DecodeRtfDate(std::string_view value);

class TRTFDriver : public TFileDriver {
 public:
  TRTFDriver();

  static TDriverInformation Details();
  static TFileExtensionArray GetValidExtensions();
  // Fewer than 4 bytes (or no buffer): buffer_size := 4, fdrBufferTooSmall.
  static TFDValidResult ValidTypeBuffer(const uint8_t* buffer, int32_t& buffer_size);

  using TFileDriver::ValidType;
  TFileDriverClass ValidType() override;
  // FileSize := the count of leading bytes that are TAB, LF, CR or 32..127; always true.
  bool ProcessFile(TProcessMetaDataList* process_meta_data_list) override;

  // The tree "RTF Data" of the information group. False without a class or a stream, and in
  // text-only mode (the tree's option "TextOnly"), where the tree is left alone.
  static bool ProcessProperties(TDataEntry* an_entry, const ClassInfo* an_entry_class,
                                TStream* in_stream, int64_t record_location,
                                std::unique_ptr<TPropertyNode>& a_property_list);

  static const FileDriverClassInfo& StaticClass();
  const FileDriverClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds
