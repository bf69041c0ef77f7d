#pragma once
// DocumentMembers: what the document drivers need of a ZIP container. The recognition rules
// look members up by name in a member list (ZipMemberLookup); the property readers and the
// text extractors read a member's bytes, inflated, in bounded pieces (ReadZipMemberData).
//
//   TZipMemberList list = TZipMemberList::FromLocalHeaders(stream);
//   if (auto m = list.FindFile("word/document.xml")) ...
//
// Names are compared without regard to ASCII case, with "/" separators; a folder is never
// found by FindFile. Every field of the container is outside input: offsets and sizes are
// checked against the stream, and inflated output is cut where the caller says.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/persistence/ClassInfo.h"
#include "images/archives/zip/ZipDirectory.h"

namespace ds {

class TStream;

// A file member as the recognition rules see it.
struct DocumentMember {
  std::string Name;  // as stored, "/" separators
  uint32_t Crc32 = 0;
  uint16_t Method = 0;
  int64_t DataOffset = 0;  // the first byte of the member's data in the stream
  int64_t CompressedSize = 0;
  int64_t UncompressedSize = 0;
  bool Encrypted = false;
};

// A member list to look names up in; the ZIP driver hands its own list to its sub-drivers.
class ZipMemberLookup {
 public:
  virtual ~ZipMemberLookup() = default;
  // The file member named name; nullopt when there is none (or only a folder of that name).
  virtual std::optional<DocumentMember> FindFile(std::string_view name) const = 0;
  // Items in the list: files, and folders (each folder once, whether a member of its own or
  // only named in a path).
  virtual int32_t Count() const = 0;
};

// A member list built by the document drivers themselves. It is a TObject, so that it can be
// passed where the drivers' recognition takes a member list as data.
class TZipMemberList : public TObject, public ZipMemberLookup {
 public:
  TZipMemberList() = default;
  // The members walked from the local headers at the start of the stream; empty unless the
  // stream starts with "PK" 03 04 or "PK" 07 08. corrupted receives the walk's verdict.
  static TZipMemberList FromLocalHeaders(TStream& stream, bool* corrupted = nullptr);
  // The members of a directory already read (member offsets from the start of the stream).
  static TZipMemberList FromDirectory(TStream& stream, const ZipDirectory& directory);

  void Add(DocumentMember member);
  void AddFolder(std::string_view name);

  std::optional<DocumentMember> FindFile(std::string_view name) const override;
  int32_t Count() const override { return static_cast<int32_t>(FItems.size()); }
  const std::vector<DocumentMember>& Files() const { return FFiles; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  // Sorted keys of every item: "0" + lower-cased name for a folder, "1" + ... for a file.
  std::vector<std::string> FItems;
  std::vector<DocumentMember> FFiles;  // in the order added
};

// The member as a DocumentMember: its data offset comes from the local header in the stream.
// Nullopt when no local header is where the directory says.
std::optional<DocumentMember> ToDocumentMember(TStream& stream, const ZipMember& m);

// Receives consecutive pieces of a member's data; returning false stops the read.
using MemberDataSink = std::function<bool(std::string_view piece)>;

// Reads the member's stored bytes (CompressedSize of them from DataOffset; fewer when the
// stream ends) and passes them on as they are, or inflated as raw deflate when deflated is set.
// At most max_output bytes are passed on in all. An inflate error ends the read and keeps what
// was passed on. False when the data were cut (error, end of the stream, or the cap).
bool ReadZipMemberData(TStream& stream, int64_t data_offset, int64_t compressed_size, bool deflated,
                       int64_t max_output, const MemberDataSink& sink);
// The member's data in memory, at most max_output bytes (inflated unless stored); nullopt for
// an encrypted member or one cut at max_output.
std::optional<std::string> ReadZipMemberWhole(TStream& stream, const DocumentMember& m,
                                              int64_t max_output);

}  // namespace ds
