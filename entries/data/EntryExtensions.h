#pragma once
// EntryExtensions: the extension objects that entries with the same name extension share, the
// process-wide sorted set that holds them, and the name sort hash. Safe from any thread.
//   TEntryExtension* ext = GetEntryExtension(".PDF");   // "PDF", shared, made on first use
//   ext->ExtensionStr();                                 // ".PDF"
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "entries/data/FileDriverBase.h"
#include "foundation/containers/rbtreeGeneric.h"
#include "foundation/core/ClassInfo.h"
#include "foundation/system/Sync.h"

namespace ds {

class TEntryExtension : public TObject {
 public:
  // The text without its leading full stop ("txt"), letter case kept.
  explicit TEntryExtension(std::string extn) : FExtensionStr(std::move(extn)) {}

  // The text as stored, without a full stop.
  const std::string& Text() const { return FExtensionStr; }
  // "." followed by the text.
  std::string ExtensionStr() const { return "." + FExtensionStr; }
  std::string ExtensionStrUTF8() const { return ExtensionStr(); }
  // The sort number given by the set; 0 before the set numbers it.
  int32_t ExtOrder() const { return FExtOrder.load(std::memory_order_acquire); }
  // The first case variant of this text in the set; null when this is the first.
  TEntryExtension* ExtFirst() const { return FExtFirst.load(std::memory_order_acquire); }
  // The ExtOrder of the first case variant, or this one's when it is the first.
  int32_t ExtOrderCaseInsensitive() const;
  // A copy of the driver classes of the first case variant (or this one's), in the order they
  // were added.
  std::vector<TFileDriverClass> FileDriverClasses() const;
  // This extension's own driver classes.
  std::vector<TFileDriverClass> OwnFileDriverClasses() const;
  // Appends a driver class to this extension's own list.
  void AddDriverClass(TFileDriverClass driver);
  // Null without drivers. Otherwise, with F the first driver class: the first class whose
  // parent driver class is F, or F when none is.
  TFileDriverClass DefaultFileDriverClass() const;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  friend class TExtensionList;

  const std::string FExtensionStr;
  std::vector<TFileDriverClass> FExtFileDriverClasses;  // guarded by FLock
  std::atomic<int32_t> FExtOrder{0};                    // written under the set's monitor
  std::atomic<TEntryExtension*> FExtFirst{nullptr};     // written under the set's monitor
  mutable Monitor FLock;
};

// The case-sensitive order of the set: case variants next to each other, lower case first;
// a null extension sorts first.
int32_t CompareExtensionTexts(TEntryExtension* const& a, TEntryExtension* const& b);

// All entries whose names end in the same extension text share one TEntryExtension, which
// also lists the file drivers that accept that extension. The set (TExtensionList) keeps the
// extensions in the order of CompareTextCaseVariants, so the case variants of one text
// (".TXT", ".txt") are neighbours; each variant knows the first of its group (ExtFirst), and
// every extension carries a sort number (ExtOrder) that jumps to the next thousand where the
// second character changes.
class TExtensionList : public TObject {
 public:
  // A set holding "." and "..".
  TExtensionList();
  ~TExtensionList() override;
  TExtensionList(const TExtensionList&) = delete;
  TExtensionList& operator=(const TExtensionList&) = delete;

  // The shared extension of a text, made when absent; one leading full stop is dropped (not
  // from "." or ".."). Null for an empty text.
  TEntryExtension* Add(std::string_view value);
  // value: the extension equal to extn, else the next greater one in set order, else the last
  // (null for an empty text or set). True when value's text equals extn exactly. extn comes
  // without its leading full stop.
  bool Find(std::string_view extn, TEntryExtension*& value) const;
  // Adds each valid extension of the driver, lower-cased, and appends the driver to it.
  void AddFileDriver(TFileDriverClass driver);
  // A diagnostic dump, one line per extension in set order (CR LF): ExtensionStr padded to
  // 10 characters, two blanks, ExtOrder padded to 10, then " " and each own driver's class
  // name. Raises EStreamError when the file cannot be written.
  void SaveToFile(const std::string& filename) const;

  int32_t Count() const;
  // The extensions in set order.
  std::vector<TEntryExtension*> Extensions() const;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  using Tree = TRBTree<TEntryExtension*>;
  void RenumberExtensions(Tree::PRBNode node);  // FLock held

  mutable Monitor FLock;  // guards FList and the extensions' ExtOrder and ExtFirst writes
  Tree FList;             // owns the extensions
};

// The process-wide extension set, for the whole process.
TExtensionList& FileDriverExtensions();
// The shared extension of a text (see TExtensionList::Add).
TEntryExtension* GetEntryExtension(std::string_view extn);

// The name's first four bytes as a big-endian number, after upper-casing the ASCII letters a
// to z (nothing else); missing bytes count as 0; 0 for an empty name. Orders names by their
// beginnings with one integer comparison.
uint32_t EntryNameSortHash(std::string_view name);
uint32_t EntryNameSortHashUTF8(std::string_view name);

}  // namespace ds
