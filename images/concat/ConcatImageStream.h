#pragma once
// ConcatImageStream: a concatenated image set (".PLC", ConcatDescription.h) read as one disk:
// runs of zeros and sector ranges of member images, one after the other. A member that does
// not open, or a range past its end, fails the open. One thread at a time.
//   auto set = CreateDataStream<TConcatImageStream>();
//   if (!set->Open2("/cases/7/disk.PLC", nullptr, true, true, false, nullptr)) return;
//   set->Read(buffer, 4096);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "images/concat/ConcatDescription.h"
#include "images/core/FileImageStream.h"
#include "images/core/MemberImages.h"

namespace ds {

// How deep sets may nest, the outer set counting 1.
inline constexpr int32_t kMaxConcatNesting = 8;
// The most member images all sets of one outer open may open together.
inline constexpr int32_t kMaxConcatMembers = 4096;
// The status of a set that names itself or nests too deep (a circular dependency).
inline constexpr uint32_t kErrorConcatCycle = 1059;

// An item of a set. Sizes are in 512-byte sectors.
class TConcatBaseItem {
 public:
  virtual ~TConcatBaseItem() = default;
  virtual int64_t SizeOfItem() const = 0;
  // Up to count bytes at pos (bytes from the item's start) into buffer, never past the item's
  // end; the count delivered (0 at or past the end).
  virtual int32_t Read(void* buffer, int64_t pos, int32_t count) = 0;
};

class TGapItem : public TConcatBaseItem {
 public:
  explicit TGapItem(int64_t gap_size) : FGapSize(gap_size) {}
  int64_t SizeOfItem() const override { return FGapSize; }
  // Zeros.
  int32_t Read(void* buffer, int64_t pos, int32_t count) override;

 private:
  int64_t FGapSize;
};

// A member image of a set: its entry and its opened reader (null when it did not open). The
// reader goes before the entry it may refer to.
struct ConcatMember {
  ~ConcatMember() { image.reset(); }
  std::shared_ptr<MemberImage> entry;
  std::unique_ptr<TDataStream> image;
};

class TImageItem : public TConcatBaseItem {
 public:
  TImageItem(std::shared_ptr<ConcatMember> member, int64_t use_from, int64_t use_amount)
      : FMember(std::move(member)), FUseFrom(use_from), FUseAmount(use_amount) {}
  int64_t SizeOfItem() const override { return FUseAmount; }
  // The member's bytes from sector FUseFrom on; 0 without a reader.
  int32_t Read(void* buffer, int64_t pos, int32_t count) override;
  TDataStream* Image() const { return FMember ? FMember->image.get() : nullptr; }
  const std::shared_ptr<ConcatMember>& Member() const { return FMember; }

 private:
  std::shared_ptr<ConcatMember> FMember;
  int64_t FUseFrom;
  int64_t FUseAmount;
};

// Members are opened through an image drive entry of their own (MemberImages.h), once per
// name, and shared by the items that use them; an item holds its member (entry and reader)
// for as long as it lives, so a reader that keeps its entry as data info never outlives it.
// A member name is absolute, or relative to the description's folder (each leading ".." one
// folder up); when nothing is there, the name's last part is looked for in that folder and
// the search paths.
// A member that is missing or does not open, or a range that runs past its member's end,
// fails the open with a message naming the member: the set never reads short of its size.
// Should a member still deliver less than asked later, the read stops at that item, so no
// bytes of the next item land at a wrong place.
//
// Sets may name other sets. A set that names itself, directly or through others, or that
// nests more than kMaxConcatNesting deep, is refused (status 1059); all sets opened from one
// outer open share a budget of kMaxConcatMembers member opens.
class TConcatImageStream : public TSegmentedFileImageStream {
 public:
  // The base open, then the description read and the members opened. False, with the init
  // status (13 for a malformed description or a range past its member's end, 1059 for a
  // cycle, 4 when the member budget is spent, 2 for a missing member, the open status of a
  // member that does not open, or the code of a description file that does not open) and a
  // message naming the set and what is at fault (LastMessage; to the trace with its code, to
  // ReportError with " Code: " and the code after it, and without its full stop the
  // OpenFailureReason), when the set cannot be read. Never raises.
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override;
  // The items' sizes times 512.
  int64_t GetSize() override;

  const std::vector<std::unique_ptr<TConcatBaseItem>>& Items() const { return FImageList; }
  // The message of a refused open: its reason with the full stop; empty after an open that
  // succeeded.
  std::string LastMessage() const;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The items from the position on, in one call; stops at the first item that delivers less
  // than it holds there.
  int32_t ReadImage(void* buffer, int32_t count) override;

 private:
  // The open's steps, each 0 or the status OpenFailed gave: the whole open after the base's;
  // refuses a set already being opened further out or nested too deep; reads and decodes the
  // description; turns its items into readers' items, opening each member once; indexes the
  // items' starts and the size.
  uint32_t OpenSet(const std::string& name);
  uint32_t EnterSet(const std::string& name);
  uint32_t ReadDescription(const std::string& name, ConcatDescription& description);
  uint32_t BuildItems(const std::string& name, const ConcatDescription& description,
                      std::vector<std::unique_ptr<TConcatBaseItem>>& items);
  // Opens member_name of set name through an image entry of its own, from the shared budget.
  uint32_t OpenMember(const std::string& name, const std::string& member_name,
                      const std::string& folder, std::shared_ptr<ConcatMember>& member);
  void IndexItems(std::vector<std::unique_ptr<TConcatBaseItem>> items);
  // The path a member name is opened from; empty when it is not allowed and not found.
  std::string MemberPath(const std::string& name, const std::string& folder) const;

  std::vector<std::unique_ptr<TConcatBaseItem>> FImageList;
  std::vector<int64_t> FItemStarts;  // bytes; one per item, then the total
};

}  // namespace ds
