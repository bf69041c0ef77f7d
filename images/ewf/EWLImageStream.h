#pragma once
// EWLImageStream: L01 logical evidence files: the set's chunk data is one logical image of the
// chosen files' bytes, and the "ltree" section lists the files and their extents in it. Names
// from the tree become entry names only, never paths that are opened. One thread at a time.
//   auto image = CreateDataStream<TEWLImageStream>();
//   image->Open2("/cases/7/files.L01", nullptr, true, true, false, nullptr);
//   image->ReadLogicalFileSystem(root, &entries, nullptr);   // entries now own the tree
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "images/ewf/EWImageStream.h"
#include "images/ewf/EWLogicalSet.h"

namespace ds {

class TEWLImageStream;

class TEWLFileImageSegment : public TEWFileImageSegment {
 public:
  using TEWFileImageSegment::TEWFileImageSegment;
  void ReadLTreeSection(const EW_SECTION_HEADER& section, int64_t position) override;
  // Makes a TEWLFileImageSegmentWriter (EWWriter.h).
  void CreateWriter() override;

 protected:
  const EW_SIGNATURE_FILE_HEADER& ExpectedSignature() const override { return kEWSignatureL01; }
  const char* SignatureUnreadText() const override;
};

class TEWLImageStream : public TEWLogicalSetStream<TEWImageStream, TEWLFileImageSegment> {
 public:
  TEWLImageStream() : TEWLogicalSetStream(true) {}

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 private:
  // A set whose size is still 0 takes sectors x block size, or chunks x sectors per chunk x
  // block size.
  void TakeLogicalSize() override;
};

}  // namespace ds
