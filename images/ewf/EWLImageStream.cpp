#include "images/ewf/EWLImageStream.h"

#include <memory>

#include "foundation/streams/ByteReader.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWTexts.h"
#include "images/ewf/EWWriter.h"

namespace ds {

namespace texts = ew_texts;

// ---- TEWLFileImageSegment ----

void TEWLFileImageSegment::CreateWriter() {
  FWriter = std::make_unique<TEWLFileImageSegmentWriter>(this);
}

const char* TEWLFileImageSegment::SignatureUnreadText() const { return texts::kL01SignatureUnread; }

void TEWLFileImageSegment::ReadLTreeSection(const EW_SECTION_HEADER& section, int64_t position) {
  EWLogicalTree::ReadFoundBy(*this, position, SectionDataSize(section));
}

// ---- TEWLImageStream ----

const DataStreamClassInfo& TEWLImageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TEWLImageStream>(
      "EWLImageStream.TEWLImageStream", "TEWLImageStream", &TEWImageStream::StaticClass());
  return info;
}

void TEWLImageStream::TakeLogicalSize() {
  if (FSize == 0) {
    FSize = CheckedMul<int64_t>(FTotalSectors, BlockSize()).value_or(0);
    if (FSize == 0)
      FSize = SaturatingMul(SaturatingMul(FTotalChunkCount, FSectorPerChunk), BlockSize());
  }
}

}  // namespace ds
