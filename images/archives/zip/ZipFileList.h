#pragma once
// ZipFileList: the members of a ZIP archive as a sorted list of items (TZipFileList of
// TZipFileItem), the form the ZIP driver and its document sub-drivers look members up in.
// Names are data, never used to open anything. A list is used by one thread at a time.
//   PopulateZipList(stream, list, intact, calculated, corrupted, nullptr, 0);
//   TZipFileItem* doc = list.FindFile("word/document.xml");   // null when absent
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/system/Utils.h"
#include "images/archives/FolderBudget.h"
#include "images/archives/NameHash.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/archives/zip/zipdefs.h"

namespace ds {

class TDataEntry;
class TPAC;
class TStream;

class TZipFileItem {
 public:
  // A trailing "/" or "\" is removed and makes the item a folder; the rest is the full name,
  // split at its last "/" or "\" into DirName and FileName. HeaderOffset starts at -1.
  explicit TZipFileItem(std::string_view full_name);
  TZipFileItem(const TZipFileItem&) = delete;
  TZipFileItem& operator=(const TZipFileItem&) = delete;

  TZipFileItem* Parent() const { return FParent; }
  void SetParent(TZipFileItem* value) { FParent = value; }
  // The header values: from the local header, or from the central directory.
  const TZIPFileHeader& Header() const { return FHeader; }
  TZIPFileHeader& Header() { return FHeader; }
  // The local header's signature in the stream; -1 for a folder no member describes.
  int64_t HeaderOffset() const { return FHeaderOffset; }
  void SetHeaderOffset(int64_t value) { FHeaderOffset = value; }
  // 30 + name length + extra length of Header; DataOffset = HeaderOffset + HeaderSize.
  int64_t HeaderSize() const { return FHeader.DataOffset(); }
  int64_t DataOffset() const { return FHeaderOffset + HeaderSize(); }
  // The 64-bit size when above 0, else the header's 32-bit one.
  int64_t CompressedSize() const;
  int64_t UncompressedSize() const;
  void SetSizes(int64_t compressed, int64_t uncompressed) {
    FCompressedSize = compressed;
    FUnCompressedSize = uncompressed;
  }
  uint16_t CompressionMethod() const { return FHeader.Method; }
  uint32_t CRC() const { return FHeader.Crc32; }
  // WinZip AES strength 1..3 (128, 192, 256 bits); 0 for none. The item keeps it for its
  // readers, though nothing here reads it: the member's decoder takes the strength itself.
  int32_t EncryptionMethod() const { return FEncryptionMethod; }
  void SetEncryptionMethod(int32_t value) { FEncryptionMethod = value; }
  // Views of the item's name, valid while the item lives.
  std::string_view FullName() const { return FFullName; }
  std::string_view DirName() const {
    return FCut == std::string_view::npos ? std::string_view() : FFullName.substr(0, FCut);
  }
  std::string_view FileName() const {
    return FCut == std::string_view::npos ? FFullName : FFullName.substr(FCut + 1);
  }
  bool IsFolder() const { return FIsFolder; }
  void SetIsFolder(bool value) { FIsFolder = value; }
  bool IsCorrupt() const { return FIsCorrupt; }
  void SetIsCorrupt(bool value) { FIsCorrupt = value; }
  // Unix times from the extended time stamp field; 0 when absent.
  uint32_t ModifiedTime() const { return FModifiedTime; }
  uint32_t CreatedTime() const { return FCreatedTime; }
  uint32_t AccessedTime() const { return FAccessedTime; }
  void SetTimes(uint32_t modified, uint32_t accessed, uint32_t created) {
    FModifiedTime = modified;
    FAccessedTime = accessed;
    FCreatedTime = created;
  }
  // The DOS date and time of the header; 0 when absent or invalid. The string form is empty
  // unless the value is above 0.
  TDateTime ModifiedDateAsDateTime() const;
  std::string ModifiedDateAsString() const;
  // The entry ProcessEntry made for the item; not owned.
  TDataEntry* Data() const { return FData; }
  void SetData(TDataEntry* value) { FData = value; }

  // What the reader learnt of the member beyond the header: the encryption (PKWARE or the AES
  // strength), the compression method inside an AES member, the part number, the AES version.
  // Used to give encrypted members a data info that decrypts them.
  const ZipMember& Member() const { return FMember; }
  ZipMember& Member() { return FMember; }

 private:
  friend class TZipFileList;
  struct SharedName {};
  // A folder whose name is the start of a longer name another item holds (one of its
  // ancestors): it keeps a view of those bytes, so a name of thousands of levels is held once,
  // not once per level.
  TZipFileItem(std::string_view full_name, SharedName);
  void SetName(std::string_view full_name);

  TZipFileItem* FParent = nullptr;
  TZIPFileHeader FHeader;
  int64_t FHeaderOffset = -1;
  int64_t FCompressedSize = 0;
  int64_t FUnCompressedSize = 0;
  int32_t FEncryptionMethod = 0;
  std::string FOwnName;        // the name, unless it is a view of another item's
  std::string_view FFullName;  // FOwnName, or the start of an ancestor's descendant's name
  size_t FCut = std::string_view::npos;  // the last separator in FFullName
  bool FIsFolder = false;
  bool FIsCorrupt = false;
  uint32_t FModifiedTime = 0;
  uint32_t FCreatedTime = 0;
  uint32_t FAccessedTime = 0;
  TDataEntry* FData = nullptr;
  ZipMember FMember;
};

// Order: folders before files; two folders or two files by full name with ASCII letters
// compared without case (other bytes by value). A folder "x" and a file "x" are two items; the
// list never holds two items that compare equal, so the walks give a file member whose name
// another member already took (also in another case) a suffix before its extension:
// "dup.txt", then "DUP (2).TXT". Looking up a path creates its missing ancestor folders when
// asked to. A lookup costs the length of its name, whatever the list holds; an ancestor folder
// made for a name holds a view of that name, so a name costs its length however deep it is;
// the list is sorted once when it is read in order after additions, whatever order the
// members came in. The folders made for paths are bounded by the archive's size (FolderBudget):
// a member whose path would pass it is refused with its reason, the rest listed.
//
// Names are data: "..", absolute paths and control characters are kept as they are and never
// used to open anything. A list is used by one thread at a time.
//
// Handed to a sub-driver's ValidType(data) as the data object, so it derives from TObject.
class TZipFileList : public TObject {
 public:
  TZipFileList();
  ~TZipFileList() override;
  TZipFileList(const TZipFileList&) = delete;
  TZipFileList& operator=(const TZipFileList&) = delete;

  void Clear();
  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  TZipFileItem* operator[](int32_t index) const {
    Sort();
    return FList[static_cast<size_t>(index)].get();
  }
  // The items in list order.
  auto begin() const {
    Sort();
    return FList.begin();
  }
  auto end() const {
    Sort();
    return FList.end();
  }

  // The folder (FindFolder) or file (FindFile) of that full name. Without one: null when
  // create is false; else a new item, in its sorted place when the list is next read, whose
  // missing ancestor folders are created the same way and linked as its parents. Null too
  // when those folders would pass the list's folder budget (the walks refuse such a member,
  // its reason in Refused()).
  TZipFileItem* FindFolder(std::string_view file_name, bool create);
  TZipFileItem* FindFile(std::string_view file_name, bool create);
  TZipFileItem* FindFile(std::string_view file_name) { return FindFile(file_name, false); }
  // The first item in list order whose base name equals one of the names (ASCII case ignored).
  TZipFileItem* FindFirstFile(const std::vector<std::string>& file_names) const;

  // Sets every item's parent to its folder (created when missing). With progress: one step
  // per item, stopping when progress stops running.
  void LinkFolders(TPAC* progress);

  // Why members of the last walk were not listed, one text each (a walk over the local headers
  // that stopped early: one text for what follows).
  const std::vector<std::string>& Refused() const { return FRefused; }
  // What the last walk met that is no fault of the archive, one text each: zero padding after
  // the end record (how many bytes).
  const std::vector<std::string>& Notes() const { return FNotes; }
  // What the last walk's max_files left out: empty when it left nothing out (the caller says
  // it where the cap is its own, not the user's).
  const std::string& Capped() const { return FCapped; }

  // The last central header a walk read, and its offset.
  const TCentralFileHeader& CentralHeader() const { return FCentralHeader; }
  int64_t CentralHeaderOffset() const { return FCentralHeaderOffset; }
  const TEndOfCentralHeader& EndOfCentralHeader() const { return FEndOfCentralHeader; }
  // The end record's signature; 0 when none was read.
  int64_t EndOfCentralHeaderOffset() const { return FEndOfCentralHeaderOffset; }
  // The archive comment: line feeds removed, carriage returns and tabs as blanks, trimmed.
  const std::string& Comment() const { return FComment; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  friend bool PopulateZipList(TStream&, TZipFileList&, int64_t&, int64_t&, bool&, TPAC*, int32_t,
                              bool*);
  friend bool PopulateFromCentralDir(TStream&, TZipFileList&, int64_t, bool, TPAC*, int32_t,
                                     const std::vector<int64_t>&, bool*);
  // The lookup key of an item: its name without ASCII case, whether it is a folder.
  struct Key {
    std::string_view Name;
    uint64_t Hash;
    bool Folder;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.Hash) ^ k.Folder; }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const;
  };

  TZipFileItem* Find(std::string_view name, bool folder, bool create);
  // Adds a new item to the index and the list.
  TZipFileItem* Add(std::unique_ptr<TZipFileItem> item, uint64_t hash);
  // Puts the list in its order when items were added out of it: once, not per insert.
  void Sort() const;

  // Items are added at the end and looked up through the index; the list is sorted when it
  // is next read in order.
  mutable std::vector<std::unique_ptr<TZipFileItem>> FList;
  mutable bool FSorted = true;
  std::unordered_map<Key, TZipFileItem*, KeyHash, KeyEqual> FIndex;
  // The folded hash of every start of the name being looked up (reused between lookups),
  // keyed per list: no archive can aim its names at one bucket of the index.
  NameHasher FHasher;
  std::vector<uint64_t> FPrefixHashes;
  // The folders that members' paths may add (the walks tie it to the archive's size), and
  // how many the last refused lookup would have added.
  FolderBudget FBudget;
  int64_t FMissingFolders = 0;
  std::vector<std::string> FRefused;
  std::vector<std::string> FNotes;
  std::string FCapped;
  TCentralFileHeader FCentralHeader;
  int64_t FCentralHeaderOffset = 0;
  TEndOfCentralHeader FEndOfCentralHeader;
  // Kept beside the end record, but never filled: the walk only looks for the ZIP64 end
  // record's signature and reads none of its fields.
  TEndOfCentralHeader64 FEndOfCentralHeader64;
  int64_t FEndOfCentralHeaderOffset = 0;
  std::string FComment;
};

// Compares two items' full names as the list does (ASCII letters without case); <0, 0, >0.
int CompareZipNames(std::string_view a, std::string_view b);

// An archive comment as the list keeps it: line feeds removed, carriage returns and tabs turned
// into blanks, leading and trailing characters up to the blank removed.
std::string CleanZipComment(std::string_view comment);

// The local-header walk (WalkZipLocal) from offset 0 of the stream. The list is cleared first.
// Intact size: up to the last local header's signature + 4; calculated size: where the walk
// ended. Corrupted: the walk ended at a short read, an unknown signature or a header that does
// not decode. A walk that stops short of the end record (at a record it cannot read, or where
// the stream ends) says where and why in Refused(), with the members read before it; so do
// bytes after the end record and its comment, and a comment the stream's end cuts. max_files >
// 0 ends the walk once the list holds more items (Capped() says so when members follow).
// is_zip64 (optional) is set when a ZIP64 member was met. True when the list holds items.
bool PopulateZipList(TStream& stream, TZipFileList& list, int64_t& intact_size,
                     int64_t& calculated_size, bool& corrupted, TPAC* progress, int32_t max_files,
                     bool* is_zip64 = nullptr);

// The central directory (found through the end record in the last 65,557 bytes, ZIP64 records
// followed). A member whose local data share bytes with another member's is marked corrupt.
// read_extra_fields: each member's local header is read too, for its name and extra lengths and its
// AES and time fields. disk_start: where each part of a split archive starts in the stream (empty:
// one part at 0). max_files > 0 takes at most that many members (Capped() says what it left).
// A directory that ends short of the members its end record announces, one that holds more
// records than it counts (all of them listed) or is followed by a record its stated size leaves
// out, bytes after the end record and its comment other than padding (said in Notes()), and a
// comment the stream's end cuts are said in Refused(). False when the stream has no end record
// or no member could be read.
bool PopulateFromCentralDir(TStream& stream, TZipFileList& list, int64_t logical_size,
                            bool read_extra_fields, TPAC* progress, int32_t max_files,
                            const std::vector<int64_t>& disk_start = {}, bool* is_zip64 = nullptr);

}  // namespace ds
