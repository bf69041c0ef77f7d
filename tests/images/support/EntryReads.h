#pragma once
// How the image drive entry serves a damaged image set: the check the damaged-image tables of
// the Expert Witness readers share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "images/entries/DrvMan_Image.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TraceEvents.h"

namespace ds::testing {

// Opens the set whose first segment is `first` through an image drive entry, afresh and then
// from the records the entry keeps, and expects of each open: the size the image gives; every
// piece of `piece` bytes its own bytes of `source` or a failed read, the failed pieces being
// failed_first to failed_end (not included); and a status holding `status` (empty: none).
inline void ExpectEntryReads(const std::string& first, std::span<const uint8_t> source,
                             int64_t size, int32_t piece, int64_t failed_first, int64_t failed_end,
                             const std::string& status) {
  TDriveDataEntImage entry;
  entry.SetImageName(first);
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    std::unique_ptr<TDataStream> image = entry.RequestDriveStream(nullptr);
    const std::string said = entry.LastOpenStatus().message;
    ASSERT_NE(image, nullptr) << said;
    EXPECT_EQ(image->Size(), size);
    const PieceVerdicts v = ReadPieces(*image, source.first(static_cast<size_t>(size)), piece);
    EXPECT_TRUE(v.wrong_pieces.empty()) << v.wrong_pieces.size() << " pieces read as other bytes";
    std::vector<int64_t> failed;
    for (int64_t i = failed_first; i < failed_end; ++i) failed.push_back(i);
    EXPECT_EQ(v.short_pieces, failed);
    if (status.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(status), std::string::npos) << said;
    }
  }
}

// Expects one line the image streams logged among events to hold every one of parts (none:
// nothing is expected).
inline void ExpectLogged(const std::vector<TraceEvent>& events,
                         const std::vector<std::string>& parts) {
  if (parts.empty()) return;
  const bool found = std::any_of(events.begin(), events.end(), [&](const TraceEvent& e) {
    return e.event == "DataStreams Error" &&
           std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
             return e.detail.find(part) != std::string::npos;
           });
  });
  EXPECT_TRUE(found) << "no line logged holds \"" << parts.front() << "\" and the rest";
}

}  // namespace ds::testing
