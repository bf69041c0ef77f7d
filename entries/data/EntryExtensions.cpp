#include "entries/data/EntryExtensions.h"

#include <mutex>

#include "foundation/streams/Streams.h"
#include "foundation/text/Collation.h"
#include "foundation/text/Text.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// The character that groups extensions for their sort numbers: the second UTF-16 unit of the
// text (0 for a one-unit text), A to Z folded to a to z.
char16_t KeyCharacter(const TEntryExtension& extension) {
  const std::u16string units = Utf8ToUtf16(extension.Text());
  char16_t c = units.size() > 1 ? units[1] : u'\0';
  if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return c;
}

std::string PadRight(std::string text, size_t width) {
  const size_t length = Utf16Length(text);
  if (length < width) text.append(width - length, ' ');
  return text;
}

}  // namespace

// ---- Extension --------------------------------------------------------------------------

const ClassInfo& TEntryExtension::StaticClass() {
  static const ClassInfo info{"DataEntry.TEntryExtension", "TEntryExtension",
                              &TObject::StaticClass(), nullptr};
  return info;
}

int32_t TEntryExtension::ExtOrderCaseInsensitive() const {
  const TEntryExtension* first = ExtFirst();
  return first != nullptr ? first->ExtOrder() : ExtOrder();
}

std::vector<TFileDriverClass> TEntryExtension::FileDriverClasses() const {
  const TEntryExtension* first = ExtFirst();
  return (first != nullptr ? first : this)->OwnFileDriverClasses();
}

std::vector<TFileDriverClass> TEntryExtension::OwnFileDriverClasses() const {
  std::scoped_lock lock(FLock);
  return FExtFileDriverClasses;
}

void TEntryExtension::AddDriverClass(TFileDriverClass driver) {
  std::scoped_lock lock(FLock);
  FExtFileDriverClasses.push_back(driver);
}

TFileDriverClass TEntryExtension::DefaultFileDriverClass() const {
  const std::vector<TFileDriverClass> classes = FileDriverClasses();
  if (classes.empty()) return nullptr;
  const TFileDriverClass first = classes.front();
  for (const TFileDriverClass driver : classes) {
    if (driver != nullptr && first != nullptr && driver->Details().ParentDriverClass == first) {
      return driver;
    }
  }
  return first;
}

int32_t CompareExtensionTexts(TEntryExtension* const& a, TEntryExtension* const& b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  return CompareTextCaseVariants(a->Text(), b->Text());
}

// ---- Extension set ----------------------------------------------------------------------

const ClassInfo& TExtensionList::StaticClass() {
  static const ClassInfo info{"DataEntry.TExtensionList", "TExtensionList", &TObject::StaticClass(),
                              nullptr};
  return info;
}

TExtensionList::TExtensionList() : FList(CompareExtensionTexts) {
  FList.SetOwnsValues(true);
  Add("");
  Add(".");
  Add("..");
}

TExtensionList::~TExtensionList() {
  std::scoped_lock lock(FLock);
  FList.Clear();
}

TEntryExtension* TExtensionList::Add(std::string_view value) {
  if (value.empty()) return nullptr;
  if (value != "." && value != ".." && value.front() == '.') value.remove_prefix(1);
  if (value.empty()) return nullptr;
  std::scoped_lock lock(FLock);
  TEntryExtension* found = nullptr;
  if (Find(value, found)) return found;
  auto made = std::make_unique<TEntryExtension>(std::string(value));
  const Tree::PRBNode node = FList.Add(made.get());
  TEntryExtension* extension = made.release();
  RenumberExtensions(node);
  return extension;
}

bool TExtensionList::Find(std::string_view extn, TEntryExtension*& value) const {
  value = nullptr;
  if (extn.empty()) return false;
  TEntryExtension probe{std::string(extn)};
  std::scoped_lock lock(FLock);
  TEntryExtension* const key = &probe;
  const Tree::PRBNode node = FList.FindNearest(key);
  // The tree answers its last node for a text past every extension: there is no next one.
  if (node == nullptr || CompareExtensionTexts(node->key, key) < 0) return false;
  value = node->key;
  return value->Text() == extn;
}

void TExtensionList::AddFileDriver(TFileDriverClass driver) {
  if (driver == nullptr) return;
  std::scoped_lock lock(FLock);
  for (const std::string& extension : driver->GetValidExtensions()) {
    if (TEntryExtension* added = Add(FoldCase(extension))) added->AddDriverClass(driver);
  }
}

void TExtensionList::RenumberExtensions(Tree::PRBNode node) {
  TEntryExtension* inserted = node->key;
  int32_t n = 1;
  Tree::PRBNode previous = node;
  if (TEntryExtension* p = FList.Previous(previous); previous != nullptr) {
    n = p->ExtOrder() + 1;
    if (SameTextIgnoreCase(inserted->Text(), p->Text())) {
      TEntryExtension* first = p->ExtFirst();
      inserted->FExtFirst.store(first != nullptr ? first : p, std::memory_order_release);
    }
  }
  if (inserted->ExtFirst() == nullptr) {
    Tree::PRBNode next = node;
    for (TEntryExtension* e = FList.Next(next); next != nullptr; e = FList.Next(next)) {
      if (!SameTextIgnoreCase(inserted->Text(), e->Text())) break;
      e->FExtFirst.store(inserted, std::memory_order_release);
    }
  }
  // Number from the inserted extension on; a new second character starts the next thousand,
  // and the walk ends where the numbers already lie beyond.
  char16_t c = u'\0';
  Tree::PRBNode walk = node;
  for (TEntryExtension* e = inserted; walk != nullptr; e = FList.Next(walk)) {
    const char16_t key = KeyCharacter(*e);
    if (key != c) {
      n = n / 1000 * 1000 + 1000;
      if (e->ExtOrder() >= n) break;
    }
    e->FExtOrder.store(n++, std::memory_order_release);
    c = key;
  }
}

void TExtensionList::SaveToFile(const std::string& filename) const {
  std::string text;
  {
    std::scoped_lock lock(FLock);
    Tree::PRBNode node = nullptr;
    for (TEntryExtension* e = FList.Next(node); node != nullptr; e = FList.Next(node)) {
      text += PadRight(e->ExtensionStr(), 10) + "  " + PadRight(std::to_string(e->ExtOrder()), 10);
      for (const TFileDriverClass driver : e->OwnFileDriverClasses()) {
        text += " ";
        if (driver != nullptr) text += driver->name;
      }
      text += "\r\n";
    }
  }
  TFileStream file(filename, TFileStream::kCreate);
  file.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

int32_t TExtensionList::Count() const {
  std::scoped_lock lock(FLock);
  return FList.Count();
}

std::vector<TEntryExtension*> TExtensionList::Extensions() const {
  std::scoped_lock lock(FLock);
  std::vector<TEntryExtension*> result;
  Tree::PRBNode node = nullptr;
  for (TEntryExtension* e = FList.Next(node); node != nullptr; e = FList.Next(node)) {
    result.push_back(e);
  }
  return result;
}

TExtensionList& FileDriverExtensions() {
  static TExtensionList list;
  return list;
}

TEntryExtension* GetEntryExtension(std::string_view extn) {
  return FileDriverExtensions().Add(extn);
}

// ---- Name sort hash ---------------------------------------------------------------------

uint32_t EntryNameSortHashUTF8(std::string_view name) {
  uint32_t hash = 0;
  for (size_t i = 0; i < 4; ++i) {
    const auto b = i < name.size() ? static_cast<uint8_t>(AsciiUpper(name[i])) : uint8_t{0};
    hash = (hash << 8) | b;
  }
  return hash;
}

uint32_t EntryNameSortHash(std::string_view name) { return EntryNameSortHashUTF8(name); }

}  // namespace ds
