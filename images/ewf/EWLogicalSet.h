#pragma once
// EWLogicalSet: what the logical sets of both Expert Witness versions (L01 and Lx01) share:
// the tree of the "ltree" section (the files, their names, times and the extents of their
// data in the logical image), where a set's section lies, and the reader glue over either
// version's stream. Names from the tree become entry names only, never paths that are
// opened. One thread at a time.
//   class TEWLXImageStream : public TEWLogicalSetStream<TEWXImageStream, TEWLXFileImageSegment>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "images/core/FileImageStream.h"

namespace ds {

class TDataEntry;
class TListOfEntries;
class TPAC;

// The deepest a tree's entries may nest: deeper records end the parse.
inline constexpr int32_t kEWLMaxTreeDepth = 1024;
// The largest tree text read, in bytes: a tree whose stored size or section says more is
// refused (a trace line naming the size and this limit), not read in part.
inline constexpr int64_t kEWLMaxTreeBytes = int64_t{256} << 20;
inline constexpr int32_t kEWLTreePrefixSize = 48;

// The 48-byte prefix of an L01 tree.
struct EWL_LTREE_PREFIX {
  std::array<uint8_t, 16> MD5{};
  uint64_t LTreeDataSize = 0;
  uint32_t CRCPrev = 0;
};

struct EWL_TREE_HEADER_REC {
  uint64_t Size = 0;
  uint64_t ClusterCount = 0;
  uint64_t n = 0;
};

struct TEWL_Permission {
  std::string p, n, s, pr, nta, nti, nts;
};

struct TEWL_PermissionGroup {
  std::vector<TEWL_Permission> Perms;
};

struct TEWL_TreeEntryHdr {
  std::string p, n, id, ev;
  int64_t tb = 0, lo = 0, po = 0;
  std::string ah, gu;
  uint64_t aq = 0;
};

struct EWL_TREE_HEADER_SUB {
  std::string p, n, id, nu, co, gu;
};

// One extent of an entry's data in the logical image.
struct EWLExtent {
  int64_t offset = 0;  // kEWLSparseOffset for a sparse extent
  int64_t size = 0;
};
inline constexpr int64_t kEWLSparseOffset = INT64_MIN;  // 8000000000000000h
// The extents of a "be" value: a count, then offset and size pairs in hexadecimal ("S" or "s"
// for a sparse offset); missing parts are 0. The count is bounded by the parts there are.
std::vector<EWLExtent> ParseExtentList(std::string_view text);

// The parsed tree and, when armed, the entries built from it. The "ltree" section (normally in
// the last segment) lists the files with their names, times, attributes and the extents of
// their data in the logical image. TEWL_LTree parses the tree text; armed with InitForRead it
// also builds one entry per file or folder, whose data info's runs point into the image.
class TEWL_LTree {
 public:
  explicit TEWL_LTree(TSegmentedFileImageStream* image_stream) : FImageStream(image_stream) {}

  // Arms the tree: the next ReadSection builds entries under parent (not owned) into out (not
  // owned; the entries are owned by whoever frees the list's items). Clears the tree.
  void InitForRead(TDataEntry* parent, TListOfEntries* out, TPAC* progress);
  // Disarms it: later reads only set the image size.
  void Disarm();
  // Reads the tree of a section whose data_size bytes of data start at position of
  // segment's open file. with_prefix: the 48-byte L01 prefix comes first (kept in *prefix
  // when given).
  void ReadSection(TFileImageSegment& segment, int64_t position, int64_t data_size,
                   bool with_prefix, EWL_LTREE_PREFIX* prefix = nullptr);
  // Parses tree text (UTF-16LE, with or without byte-order mark). Pure apart from the image
  // stream's size and the entries it builds.
  void ParseText(std::span<const uint8_t> utf16_text);
  void Clear();

  uint16_t Version() const { return FVersion; }
  uint64_t DiskSize() const { return FDiskSize; }
  const EWL_TREE_HEADER_REC& Rec() const { return FRec; }
  const std::vector<TEWL_PermissionGroup>& PermsList() const { return FPermsList; }
  const std::vector<TEWL_TreeEntryHdr>& srceArray() const { return FsrceArray; }
  const std::vector<EWL_TREE_HEADER_SUB>& subArray() const { return FsubArray; }
  bool Armed() const { return FLogicalEntries != nullptr; }

 private:
  class Lines;
  void ReadPerm(Lines& lines);
  void ReadSrce(Lines& lines);
  void ReadSub(Lines& lines);
  void ReadEntries(Lines& lines, int64_t text_size);
  // Builds one entry under parent; null when the record gives none.
  TDataEntry* BuildEntry(const std::vector<std::string>& keys,
                         const std::vector<std::string>& values, TDataEntry* parent);
  void GrowImageSize();

  TSegmentedFileImageStream* FImageStream;  // the owner
  uint16_t FVersion = 0;
  uint64_t FDiskSize = 0;
  EWL_TREE_HEADER_REC FRec;
  std::vector<TEWL_PermissionGroup> FPermsList;
  std::vector<TEWL_TreeEntryHdr> FsrceArray;
  std::vector<EWL_TREE_HEADER_SUB> FsubArray;
  TListOfEntries* FLogicalEntries = nullptr;  // not owned
  TDataEntry* FLogicalParent = nullptr;       // not owned
  TPAC* FPAC = nullptr;                       // not owned
  std::vector<TDataEntry*> FBuilt;            // the entries of the last parse
};

// A logical set's tree and where its section lies: what the L01 and the Lx01 reader share
// between the segment walk that meets the section and the entries built from it.
class EWLogicalTree {
 public:
  // with_prefix: the section starts with the 48-byte L01 prefix.
  EWLogicalTree(TSegmentedFileImageStream* image_stream, bool with_prefix)
      : FTree(std::make_unique<TEWL_LTree>(image_stream)), FWithPrefix(with_prefix) {}

  TEWL_LTree& Tree() { return *FTree; }
  const EWL_LTREE_PREFIX& Prefix() const { return FPrefix; }
  // The walk of segment met the tree section, data_size bytes at position: noted, then read.
  void ReadFound(TFileImageSegment& segment, int64_t position, int64_t data_size);
  // The same for the stream segment belongs to, when that stream reads a logical set.
  static void ReadFoundBy(TFileImageSegment& segment, int64_t position, int64_t data_size);
  // Builds the tree's entries under parent into out: arms the tree and reads the section
  // again; when this stream never met it (its segments came from the records kept with the
  // image entry), the last segment's sections are walked again, which reads it.
  void BuildEntries(const TSegmentList& segments, TDataEntry* parent, TListOfEntries* out,
                    TPAC* progress);
  void Clear();

 private:
  std::unique_ptr<TEWL_LTree> FTree;
  bool FWithPrefix;
  EWL_LTREE_PREFIX FPrefix;
  // Where the tree section was found: segment number (0: not yet), data position, size.
  int32_t FSegment = 0;
  int64_t FPosition = 0;
  int64_t FSize = 0;
};

// The glue the logical sets of both versions (L01 over E01, Lx01 over Ex01) share: the tree,
// the listing built from it, the segment class and the 'L' extensions. Base is the reader of
// the version, Segment its logical segment class; the size a logical set takes after the
// open is the concrete class's (LogicalSize).
template <typename Base, typename Segment>
class TEWLogicalSetStream : public Base {
 public:
  ~TEWLogicalSetStream() override { Base::Clear(); }

  // The reader's open, then the set's size from LogicalSize.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override {
    if (!Base::Open2(name, p_device_info, read_only, read_volume_info, fast_mount,
                     std::move(progress))) {
      return false;
    }
    TakeLogicalSize();
    return true;
  }
  // Builds the tree's entries under a_parent into out_list: arms the tree and reads its
  // section again (or for the first time).
  void ReadLogicalFileSystem(TDataEntry* a_parent, TListOfEntries* out_list,
                             TPAC* progress) override {
    FTree.BuildEntries(this->FSegmentList, a_parent, out_list, progress);
  }
  TFileImageSegmentClass GetSegmentClass() override {
    return [](TSegmentedFileImageStream* owner, int32_t number, const std::string& name) {
      return std::make_unique<Segment>(owner, number, name);
    };
  }
  char SegmentLetter() const override { return 'L'; }
  void Clear() override {
    Base::Clear();
    FTree.Clear();
  }
  EWLogicalTree* LogicalTree() override { return &FTree; }

  TEWL_LTree& LTree() { return FTree.Tree(); }
  const EWL_LTREE_PREFIX& Prefix() const { return FTree.Prefix(); }

 protected:
  // with_prefix: the tree section starts with the 48-byte L01 prefix.
  explicit TEWLogicalSetStream(bool with_prefix) : FTree(this, with_prefix) {
    this->FIsLogical = true;
  }
  // Sets the stream's size once the set is open.
  virtual void TakeLogicalSize() = 0;

  EWLogicalTree FTree;
};

}  // namespace ds
