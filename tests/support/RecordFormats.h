#pragma once
// Saving a stored record into every format a version stream can carry and loading it back:
// each format gives one letter, so a whole row of formats reads at a glance in a test's
// expectation and in its failure ("XXXXXXXXRRRR..." : refused up to format 7, read back from
// 8 on).
//   EXPECT_EQ(FormatRow(make_full, make_empty, false), Row(8));
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/Streams.h"

namespace ds::testing {

// The formats a row covers: 0 up to the framework's current one.
inline constexpr uint32_t kLastRecordFormat = FormatNumber(kCurrentFrameworkVersion);

// What one format gave:
//   'R' read back: the loaded record saves the same plain record as the one saved, and the
//       load took every byte the save wrote;
//   'X' refused: the save raised and left the stream empty;
//   'W' written partly before the save raised;
//   'L' the load raised;
//   'D' the load gave another record, or left bytes unread.
// A row is one letter per format, from 0 to kLastRecordFormat.
inline constexpr char kReadBack = 'R', kRefused = 'X';

// The record in the layout of a stream that is no version stream: every field.
template <typename T>
std::vector<uint8_t> PlainRecord(T& record) {
  TMemoryStream stream;
  record.SaveToStream(stream);
  return stream.Bytes();
}

// One format: make() gives the record to save, make_empty() the one to load it into.
// unrestored_head: bytes at the start of the record that a load keeps as the loading object
// has them (an entry keeps the id it drew), left out of the comparison.
template <typename T>
char FormatOutcome(const std::function<std::unique_ptr<T>()>& make,
                   const std::function<std::unique_ptr<T>()>& make_empty, uint32_t format,
                   bool save_stream, size_t unrestored_head = 0) {
  const std::unique_ptr<TPLVersionStream> stream = save_stream
                                                       ? std::make_unique<TPLSaveStream>(format)
                                                       : std::make_unique<TPLVersionStream>(format);
  std::unique_ptr<T> record = make();
  try {
    record->SaveToStream(*stream);
  } catch (const std::exception&) {
    return stream->Size() == 0 ? kRefused : 'W';
  }
  std::unique_ptr<T> loaded = make_empty();
  stream->SetPosition(0);
  try {
    loaded->LoadFromStream(*stream);
  } catch (const std::exception&) {
    return 'L';
  }
  if (stream->Position() != stream->Size()) return 'D';
  std::vector<uint8_t> saved = PlainRecord(*record), read = PlainRecord(*loaded);
  if (saved.size() != read.size() || saved.size() < unrestored_head) return 'D';
  return std::equal(saved.begin() + static_cast<ptrdiff_t>(unrestored_head), saved.end(),
                    read.begin() + static_cast<ptrdiff_t>(unrestored_head))
             ? kReadBack
             : 'D';
}

// The row of a record: one letter per format from 0 to kLastRecordFormat.
template <typename T>
std::string FormatRow(const std::function<std::unique_ptr<T>()>& make,
                      const std::function<std::unique_ptr<T>()>& make_empty, bool save_stream,
                      size_t unrestored_head = 0) {
  std::string row;
  for (uint32_t format = 0; format <= kLastRecordFormat; ++format)
    row += FormatOutcome(make, make_empty, format, save_stream, unrestored_head);
  return row;
}

// The row of a record that every format from first_format on holds and the formats before
// refuse.
inline std::string Row(uint32_t first_format) {
  return std::string(first_format, kRefused) +
         std::string(kLastRecordFormat + 1 - first_format, kReadBack);
}

}  // namespace ds::testing
