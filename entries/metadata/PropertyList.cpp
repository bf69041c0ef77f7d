/*
 * Builds and renders a tree of properties that describe fields of a byte source. Each node holds a
 * name, a Variant value, an optional display text and a byte range (offset and length) counted
 * from where the root's source begins in its parent stream. A TPropertyParent is the root: it
 * points FParentTree at itself, owns the byte info and colour map, keeps the source stream pointer
 * and an option list, and every node reaches these through its FParentTree. AddChildNode and
 * InsertChildNode give only the added node its parent's FParentTree, so a node gets the shared
 * state once it is added under the root. Display, hex and type texts are derived from the value on
 * demand, and a node with a null value shows the bytes of its range read from the stream.
 */
#include "entries/metadata/PropertyList.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "foundation/datastreams/ByteStream.h"
#include "foundation/system/Utils.h"
#include "foundation/text/FormatSettings.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Every byte from 0 through 32 counts as blank. The unsigned cast keeps bytes of 128 and above,
// which are negative as char, from counting.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view TrimView(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

// Gives the key for name and option matching; for example " size " becomes "SIZE".
std::string TrimUpper(std::string_view text) { return AsciiUpperCopy(TrimView(text)); }

// These are the codes PropDataType names SmallInt, Int32 and Byte through UInt64, plus 16.
bool IsIntegerBase(uint16_t base) { return base == 2 || base == 3 || (base >= 16 && base <= 21); }

// The value as text; the conversion-error text when it has none.
std::string ValueText(const Variant& value) {
  // A value that cannot become text shows the conversion-error text instead of raising.
  try {
    return value.ToText();
  } catch (const Exception&) {
    return std::string(kConversionErrorText);
  }
}

// Elements of an array, each followed by a blank, the whole trimmed; grouped: integers with
// thousands separators. Empty for element kinds without a rule.
std::string ArrayText(const Variant& value, bool grouped) {
  // The element kind, which decides the rule for every element of the array.
  const uint16_t base = BaseVarType(value);
  std::string text;
  // The bounds are inclusive; when the high bound is below the low one the loop never runs and the
  // result is empty.
  for (int32_t i = value.ArrayLowBound(); i <= value.ArrayHighBound(); ++i) {
    const Variant item = value.GetElement(i);
    try {
      // UInt64 is tested before the general integer branch so values above the int64 range keep
      // their unsigned reading. Int64 is grouped only when asked; otherwise it falls to the plain
      // integer branch.
      if (base == kVarDouble) {
        text += FormatGeneralFloat(item.ToDouble());
      } else if (base == kVarUInt64) {
        text += grouped ? FormatGrouped(item.ToUInt64()) : std::to_string(item.ToUInt64());
      } else if (base == kVarInt64 && grouped) {
        text += FormatGrouped(item.ToInt64());
      } else if (IsIntegerBase(base)) {
        text += std::to_string(item.ToInt64());
      } else {
        // The whole array gives empty text, not just this element, as soon as its kind has no
        // rule.
        return {};
      }
    } catch (const Exception&) {
      // An element that fails to convert shows the error text, and the walk continues with the
      // next element.
      text += kConversionErrorText;
    }
    text += ' ';
  }
  // Drops the blank after the last element: [1, 2] becomes "1 2 " and then "1 2".
  return std::string(TrimView(text));
}

// False when a + b overflows int64; callers then reject the range rather than use the wrapped sum.
bool CheckedSum(int64_t a, int64_t b, int64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

}  // namespace

uint16_t BaseVarType(const Variant& value) { return VariantBaseType(value.VarType()); }

// ---------------------------------------------------------------------------------------
// Creating and adding

TPropertyNode::~TPropertyNode() = default;

// The node is returned without a tree or child list; it gets its FParentTree only when it is added
// under a node that has one.
std::unique_ptr<TPropertyNode> TPropertyNode::CreateNodeProperty(std::string_view a_name,
                                                                 const Variant& a_value,
                                                                 std::string_view a_display_value,
                                                                 int64_t offset, int32_t len,
                                                                 bool alert, uint32_t colour) {
  auto node = std::make_unique<TPropertyNode>();
  node->FName = a_name;
  node->FValue = a_value;
  node->FDisplayValue = a_display_value;
  node->FOffset = offset;
  node->FLen = len;
  node->FAlert = alert;
  node->FColour = colour;
  return node;
}

std::unique_ptr<TPropertyNode> TPropertyNode::CreateChildListProperty(std::string_view a_name,
                                                                      int64_t offset, int32_t len) {
  // Calling Children() creates the empty child list, so the node has a list even before any child
  // is added.
  auto node = CreateNodeProperty(a_name, Variant(), "", offset, len, false, 0);
  node->Children();
  return node;
}

std::unique_ptr<TPropertyNode> TPropertyNode::CreateDetailedChildlistProperty(
    std::string_view a_name, const Variant& a_value, std::string_view a_display_value,
    int64_t offset, int32_t len, bool alert) {
  auto node = CreateNodeProperty(a_name, a_value, a_display_value, offset, len, alert, 0);
  node->Children();
  return node;
}

// Returns null for a missing list or an index out of range. The caller owns the removed node,
// whose FParentTree still points at its old root.
std::unique_ptr<TPropertyNode> TPropertyNode::ExtractChild(size_t index) {
  if (!FChildPropList || index >= FChildPropList->size()) return nullptr;
  std::unique_ptr<TPropertyNode> child = std::move((*FChildPropList)[index]);
  FChildPropList->erase(FChildPropList->begin() + static_cast<std::ptrdiff_t>(index));
  return child;
}

// The list is created on first use; FChildPropList stays null until then.
std::vector<std::unique_ptr<TPropertyNode>>& TPropertyNode::Children() {
  if (!FChildPropList)
    FChildPropList = std::make_unique<std::vector<std::unique_ptr<TPropertyNode>>>();
  return *FChildPropList;
}

// A null node adds nothing and returns null. The returned pointer stays valid while the child is
// kept, because moving the vector's unique_ptrs does not move the nodes.
TPropertyNode* TPropertyNode::AddChildNode(std::unique_ptr<TPropertyNode> new_node) {
  if (!new_node) return nullptr;
  new_node->FParentTree = FParentTree;
  Children().push_back(std::move(new_node));
  return Children().back().get();
}

// Puts the child first, ahead of every existing child.
TPropertyNode* TPropertyNode::InsertChildNode(std::unique_ptr<TPropertyNode> new_node) {
  if (!new_node) return nullptr;
  new_node->FParentTree = FParentTree;
  auto& children = Children();
  children.insert(children.begin(), std::move(new_node));
  return children.front().get();
}

TPropertyNode* TPropertyNode::AddChildListProperty(std::string_view a_name, int64_t offset,
                                                   int32_t len) {
  return AddChildNode(CreateChildListProperty(a_name, offset, len));
}

TPropertyNode* TPropertyNode::InsertChildListProperty(std::string_view a_name, int64_t offset,
                                                      int32_t len) {
  return InsertChildNode(CreateChildListProperty(a_name, offset, len));
}

TPropertyNode* TPropertyNode::AddDetailedChildlistProperty(std::string_view a_name,
                                                           const Variant& a_value,
                                                           std::string_view a_display_value,
                                                           int64_t offset, int32_t len,
                                                           bool alert) {
  return AddChildNode(
      CreateDetailedChildlistProperty(a_name, a_value, a_display_value, offset, len, alert));
}

TPropertyNode* TPropertyNode::AddNodeProperty(std::string_view a_name, const Variant& a_value,
                                              std::string_view a_display_value, int64_t offset,
                                              int32_t len, bool alert, uint32_t colour) {
  // With a tree, the colour is recorded in the root's colour map under the offset, including
  // colour 0. A node outside a tree records nothing.
  TPropertyNode* node = AddChildNode(
      CreateNodeProperty(a_name, a_value, a_display_value, offset, len, alert, colour));
  if (FParentTree != nullptr) FParentTree->ColorMap().AddPair(offset, colour);
  return node;
}

// Lays fields out back to back: with offset 16 and len 4, the node is placed at 16 and offset
// becomes 20.
void TPropertyNode::AddNodePropertyInc(std::string_view a_name, const Variant& a_value,
                                       std::string_view a_display_value, int64_t& offset,
                                       int32_t len, bool alert) {
  AddNodeProperty(a_name, a_value, a_display_value, offset, len, alert, 0);
  offset += len;
}

void TPropertyNode::AddNodePropertyInc(std::string_view a_name, const Variant& a_value,
                                       int64_t& offset, int32_t len, bool alert) {
  AddNodePropertyInc(a_name, a_value, "", offset, len, alert);
}

void TPropertyNode::AddNodeRAWPropertyInc(std::string_view a_name, int64_t& offset, int32_t len,
                                          bool alert) {
  // A null value makes the node's texts come from the raw bytes of its range.
  AddNodePropertyInc(a_name, Variant::Null(), "", offset, len, alert);
}

// Text nodes have offset 0 and length -1, so they never read source bytes.
TPropertyNode* TPropertyNode::AddNodePropertyText(std::string_view a_name, const Variant& a_value,
                                                  std::string_view a_display_value,
                                                  bool create_only) {
  // When not create_only and a direct child has exactly this name, no node is added. That child
  // keeps its value, its display text becomes "@ARRAY", and the given value and display text are
  // dropped.
  if (!create_only && FChildPropList) {
    for (const auto& child : *FChildPropList) {
      if (child->FName == a_name) {
        child->FDisplayValue = "@ARRAY";
        return child.get();
      }
    }
  }
  return AddChildNode(CreateNodeProperty(a_name, a_value, a_display_value, 0, -1, false, 0));
}

// ---------------------------------------------------------------------------------------
// Finding and walking

void TPropertyNode::FindNodesByName(std::string_view a_name, std::vector<TPropertyNode*>* nodes) {
  // Matches trimmed names without regard to case and walks depth-first. The children of a matching
  // node are not searched, so a match nested inside a match is not collected.
  if (nodes == nullptr || !FChildPropList) return;
  const std::string key = TrimUpper(a_name);
  for (const auto& child : *FChildPropList) {
    if (TrimUpper(child->FName) == key) {
      nodes->push_back(child.get());
    } else {
      child->FindNodesByName(a_name, nodes);
    }
  }
}

// Collects every match and returns the first in walk order, or null when there is none.
TPropertyNode* TPropertyNode::GetFirstNodeByName(std::string_view a_name) {
  std::vector<TPropertyNode*> nodes;
  FindNodesByName(a_name, &nodes);
  return nodes.empty() ? nullptr : nodes.front();
}

// Lists the descendants in pre-order: each child, then everything below it. This node itself is
// not included.
std::vector<TPropertyNode*> TPropertyNode::ListAllNodes() {
  std::vector<TPropertyNode*> nodes;
  if (!FChildPropList) return nodes;
  for (const auto& child : *FChildPropList) {
    nodes.push_back(child.get());
    std::vector<TPropertyNode*> below = child->ListAllNodes();
    nodes.insert(nodes.end(), below.begin(), below.end());
  }
  return nodes;
}

TStream* TPropertyNode::SourceStream() const {
  return FParentTree != nullptr ? FParentTree->PropSourceStream() : nullptr;
}

// The byte info's first run gives where the source starts in the parent; node offsets are counted
// from there. It is 0 without info or runs.
int64_t TPropertyNode::SourceStart() const {
  TByteInfo* info = PropSourceInfo();
  if (info == nullptr || info->RunCount() == 0) return 0;
  return info->GetParentPosition(0);
}

// pos is relative to SourceStart. The result is the count read, and 0 for a missing stream, info
// or buffer, a non-positive count, an overflow or a negative position. It moves the shared
// stream's position.
int32_t TPropertyNode::ReadSource(void* buffer, int64_t pos, int32_t read_bytes) {
  TStream* stream = SourceStream();
  if (stream == nullptr || PropSourceInfo() == nullptr || buffer == nullptr || read_bytes <= 0) {
    return 0;
  }
  int64_t at = 0;
  if (!CheckedSum(pos, SourceStart(), at) || at < 0) return 0;
  stream->Seek(at, SeekOrigin::kBeginning);
  return stream->Read(buffer, read_bytes);
}

// ---------------------------------------------------------------------------------------
// Texts

bool TPropertyNode::RawHexText(bool all_bytes, std::string& text) const {
  // Fills text only on success; on failure text is left untouched.
  TStream* stream = SourceStream();
  // An offset of 0 counts as no bytes, like the text nodes' offset.
  if (stream == nullptr || FOffset <= 0 || FLen <= 0) return false;
  int64_t start = 0;
  int64_t end = 0;
  if (!CheckedSum(FOffset, SourceStart(), start) || !CheckedSum(start, FLen, end)) return false;
  // The whole range must lie inside the stream, not only the bytes shown.
  if (end > stream->Size()) return false;
  // For example, FLen 10 without all_bytes reads 6 bytes and gives "01 02 03 04 05 06 ...".
  const int32_t shown = all_bytes ? std::min(FLen, kMaxBinaryHexBytes) : std::min(FLen, 6);
  std::vector<uint8_t> bytes(static_cast<size_t>(shown));
  stream->Seek(start, SeekOrigin::kBeginning);
  const int32_t got = stream->Read(bytes.data(), shown);
  text.clear();
  // Each byte is two upper-case hex digits and a blank. A short read shows fewer bytes yet still
  // answers true.
  for (int32_t i = 0; i < got; ++i) text += fmt::format("{:02X} ", bytes[static_cast<size_t>(i)]);
  // The dots mark bytes not shown: beyond kMaxBinaryHexBytes for the full form, or beyond 6
  // otherwise.
  if (all_bytes ? FLen > kMaxBinaryHexBytes : FLen >= 7) text += "...";
  return true;
}

std::string TPropertyNode::RawDisplayText() const {
  TStream* stream = SourceStream();
  // A node without a tree, stream or byte info gives "<empty>"; a bad range gives empty text.
  if (FParentTree == nullptr || stream == nullptr || PropSourceInfo() == nullptr) return "<empty>";
  int64_t start = 0;
  int64_t end = 0;
  if (FOffset <= 0 || FLen <= 0) return {};
  if (!CheckedSum(FOffset, SourceStart(), start) || !CheckedSum(start, FLen, end)) return {};
  if (end > stream->Size()) return {};

  // Bytes are read in pieces: a node's length comes from the file parsed.
  constexpr int32_t kPiece = 4096;
  // byte_at keeps one window of bytes and rereads from the requested index whenever the index
  // falls outside it.
  std::vector<uint8_t> piece;
  int64_t piece_start = -1;
  auto byte_at = [&](int64_t index) -> uint8_t {
    if (piece_start < 0 || index < piece_start ||
        index >= piece_start + static_cast<int64_t>(piece.size())) {
      piece_start = index;
      // The window is capped at the bytes left in the range, so reads never go past the node's
      // end.
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(kPiece, FLen - index));
      piece.assign(static_cast<size_t>(n), 0);
      stream->Seek(start + index, SeekOrigin::kBeginning);
      const int32_t got = stream->Read(piece.data(), n);
      piece.resize(static_cast<size_t>(std::max(got, 0)));
      // A failed read yields 0 for that byte and leaves the window empty, so the next call reads
      // again.
      if (piece.empty()) return 0;
    }
    return piece[static_cast<size_t>(index - piece_start)];
  };

  // The probe: UTF-16 text when the high bytes of its first units are zero.
  uint8_t last = byte_at(0);
  int64_t index = 2;
  if (last != 0 && FLen > 1) {
    last = byte_at(1);
    index = 3;
  }
  while (last == 0 && index + 1 < FLen) {
    last = byte_at(index);
    index += 2;
  }
  const bool utf16 = last == 0;

  std::string text;
  bool stopped = false;
  // Stops once the text passes 20 characters and adds "..."; a range that ends exactly then gets
  // no dots.
  for (int64_t i = 0; i < FLen; ++i) {
    if (text.size() > 20) {
      stopped = true;
      break;
    }
    const uint8_t b = byte_at(i);
    // Keeps space through 'z' as characters and shows everything else as " 0xNN ". Zero bytes are
    // skipped only for UTF-16, so each unit shows as one character.
    if (b >= 32 && b <= 122) {
      text += static_cast<char>(b);
    } else if (b == 0 && utf16) {
      continue;
    } else {
      text += fmt::format(" 0x{:02X} ", b);
    }
  }
  if (stopped) text += "...";
  return text;
}

std::string TPropertyNode::PropDisplayValue() const {
  // A given display text wins over every derived form.
  if (!FDisplayValue.empty()) return FDisplayValue;
  const uint16_t base = BaseVarType(FValue);
  if (FValue.IsArray()) return ArrayText(FValue, true);
  if (base == kVarDouble) {
    double d = 0;
    try {
      d = FValue.ToDouble();
    } catch (const Exception&) {
      return std::string(kConversionErrorText);
    }
    // Above 9.9e308 and below -1.9e308: only the infinities lie beyond the finite doubles.
    if (std::isinf(d) && d > 0) return "(Infinite}";
    if (std::isinf(d) && d < 0) return "(Neg. Infinite}";
    // Zero, negative zero and magnitudes below 2.2e-308 print as "0.0" rather than in exponent
    // form.
    if (d > -2.2e-308 && d < 2.2e-308) return "0.0";
    return FormatGeneralFloat(d);
  }
  if (base == kVarInt64 || base == kVarUInt64) {
    try {
      // The masked type code, not the base, picks the unsigned reading, so values above the int64
      // range stay positive.
      if ((FValue.VarType() & kVarTypeMask) == kVarUInt64) return FormatGrouped(FValue.ToUInt64());
      return FormatGrouped(FValue.ToInt64());
    } catch (const Exception&) {
      return std::string(kConversionErrorText);
    }
  }
  // A null value shows its source bytes as text.
  if (FValue.IsNull()) return RawDisplayText();
  return ValueText(FValue);
}

Variant TPropertyNode::PropValue() const {
  // A null value becomes hex text of its first 6 bytes. With no readable range the null itself is
  // returned.
  if (FValue.IsNull()) {
    std::string hex;
    if (RawHexText(false, hex)) return Variant(hex);
  }
  return FValue;
}

std::string TPropertyNode::PropValueString() const {
  // Numeric arrays are listed without grouping. Any other array kind gives "<empty array>",
  // whatever its element count.
  if (FValue.IsArray()) {
    const uint16_t base = BaseVarType(FValue);
    if (base == kVarDouble || IsIntegerBase(base)) return ArrayText(FValue, false);
    return "<empty array>";
  }
  if (FValue.IsNull()) {
    std::string hex;
    return RawHexText(false, hex) ? hex : "<empty value>";
  }
  return ValueText(FValue);
}

namespace {
std::string HexOfInteger(const Variant& value) {
  try {
    uint64_t bits = 0;
    // A signed value is cast to uint64, so -1 shows as 0xFFFFFFFFFFFFFFFF.
    if ((value.VarType() & kVarTypeMask) == kVarUInt64) {
      bits = value.ToUInt64();
    } else {
      bits = static_cast<uint64_t>(value.ToInt64());
    }
    return fmt::format("0x{:X}", bits);
  } catch (const Exception&) {
    return std::string(kConversionErrorText);
  }
}
}  // namespace

std::string TPropertyNode::PropValueStringHex() const {
  if (FValue.IsArray()) {
    const std::string text = PropValueString();
    // The empty-array marker becomes empty text.
    return text == "<empty array>" ? std::string() : text;
  }
  // The value is used when it has text or the node has no byte range. A value with empty text and
  // a range falls through to the raw hex of its first bytes.
  if (!FValue.IsNull() && (!ValueText(FValue).empty() || FLen <= 0)) {
    if (IsIntegerBase(BaseVarType(FValue))) return HexOfInteger(FValue);
    return ValueText(FValue);
  }
  std::string hex;
  return RawHexText(false, hex) ? hex : std::string();
}

std::string TPropertyNode::PropBinaryHexFull() const {
  if (FValue.IsArray()) {
    const std::string text = PropValueString();
    return text == "<empty array>" ? std::string() : text;
  }
  // Same choice as PropValueStringHex, but the raw hex shows up to kMaxBinaryHexBytes bytes.
  if (!FValue.IsNull() && (!ValueText(FValue).empty() || FLen <= 0)) {
    if (IsIntegerBase(BaseVarType(FValue))) return HexOfInteger(FValue);
    return ValueText(FValue);
  }
  std::string hex;
  return RawHexText(true, hex) ? hex : std::string();
}

std::string TPropertyNode::PropDataType() const {
  static constexpr std::string_view kSmall[] = {
      "",     "Raw",    "SmallInt", "Int32", "Single",  "Double",  "Currency",
      "Date", "OleStr", "Dispatch", "Error", "Boolean", "Variant", "Unknown"};
  static constexpr std::string_view kWide[] = {"Byte", "Word", "UInt32", "Int64", "UInt64"};
  // Masked codes outside the named ones, such as 14 through 16 or 22, give an empty name.
  const uint16_t code = FValue.VarType() & kVarTypeMask;
  std::string name;
  if (code <= 13) {
    name = kSmall[code];
  } else if (code >= 17 && code <= 21) {
    name = kWide[code - 17];
  } else if (code == 72) {
    name = "StrArg";
  } else if (code == 256) {
    name = "AString";
  } else if (code == 257) {
    name = "Any";
  } else if (code == 258) {
    // An empty code-258 value is "GUID" when its display text starts with '{', and "Binary"
    // otherwise.
    if (FValue.IsArray() || !ValueText(FValue).empty()) {
      name = "UString";
    } else {
      name = !FDisplayValue.empty() && FDisplayValue.front() == '{' ? "GUID" : "Binary";
    }
  } else if (code == 4095) {
    name = "TypeMask";
  }
  // For example, an Int32 array of 4 elements reads "Int32 (4)".
  if (FValue.IsArray()) name += fmt::format(" ({})", FValue.ArrayCount());
  return name;
}

int32_t TPropertyNode::IconNumber() const {
  const uint16_t base = BaseVarType(FValue);
  // Unmatched kinds give -1. An empty UString scalar gets 142, the same icon as a double.
  if (IsIntegerBase(base)) return 101;
  if (base == kVarDate) return 130;
  if (base == kVarBoolean) return 141;
  if (base == kVarDouble) return 142;
  if (base == kVarUString) {
    if (FValue.IsArray()) return 82;
    return ValueText(FValue).empty() ? 142 : 82;
  }
  return -1;
}

bool TPropertyNode::CanShowasHex() const {
  const uint16_t base = BaseVarType(FValue);
  // Only byte, int64 and uint64 qualify, although HexOfInteger formats every integer kind.
  return base == kVarByte || base == kVarInt64 || base == kVarUInt64;
}

void TPropertyNode::SetUseinPreview(bool value) {
  value ? FFlags.Include(ppfUseinPreview) : FFlags.Exclude(ppfUseinPreview);
}

void TPropertyNode::SetUseinIndex(bool value) {
  value ? FFlags.Include(ppfIndex) : FFlags.Exclude(ppfIndex);
}

// ---------------------------------------------------------------------------------------
// Passed to the tree

TPropertyNode* TPropertyNode::RootProperty() const { return FParentTree; }
// These forward to the root. A node outside a tree gets null, 0 or empty results, and its setters
// do nothing.
TByteInfo* TPropertyNode::PropSourceInfo() const {
  return FParentTree != nullptr ? FParentTree->PropSourceInfo() : nullptr;
}
int32_t TPropertyNode::BatesID() const {
  return FParentTree != nullptr ? FParentTree->BatesID() : 0;
}
void TPropertyNode::SetBatesID(int32_t value) {
  if (FParentTree != nullptr) FParentTree->SetBatesID(value);
}
std::string TPropertyNode::OptionString() const {
  return FParentTree != nullptr ? FParentTree->OptionString() : std::string();
}
void TPropertyNode::SetOptionString(std::string_view value) {
  if (FParentTree != nullptr) FParentTree->SetOptionString(value);
}
void TPropertyNode::AddOption(std::string_view name, std::string_view value) {
  if (FParentTree != nullptr) FParentTree->AddOption(name, value);
}
std::string TPropertyNode::GetOption(std::string_view name) const {
  return FParentTree != nullptr ? FParentTree->GetOption(name) : std::string();
}
bool TPropertyNode::HasOption(std::string_view name) const {
  return FParentTree != nullptr && FParentTree->HasOption(name);
}

// ---------------------------------------------------------------------------------------
// The root

TPropertyParent::TPropertyParent(std::string_view a_name, TStream* a_parent_stream)
    : FSourceInfo(std::make_unique<TByteInfo>()),
      FSourceStream(a_parent_stream),
      FColorMap(std::make_unique<TPairList>()) {
  FName = a_name;
  // The root is its own tree, so children added to it get this root as their FParentTree.
  FParentTree = this;
}

TPropertyParent::~TPropertyParent() {
  FSourceInfo.reset();
  FColorMap.reset();
  FOptionString.clear();
  FChildPropList.reset();
}

// Hands out the root as a mutable node from a const method.
TPropertyNode* TPropertyParent::RootProperty() const { return const_cast<TPropertyParent*>(this); }

TByteInfo* TPropertyParent::PropSourceInfo() const { return FSourceInfo.get(); }

namespace {
// The name part of an option line; empty for a bare line, which has no name.
bool SplitOptionLine(const std::string& line, std::string_view& name, std::string_view& value) {
  // Splits at the first '=', so a value may itself contain '='.
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  name = std::string_view(line).substr(0, eq);
  value = std::string_view(line).substr(eq + 1);
  return true;
}
}  // namespace

void TPropertyParent::AddOption(std::string_view name, std::string_view value) {
  // Name and value are stored trimmed and upper-cased.
  const std::string key = TrimUpper(name);
  const std::string upper_value = TrimUpper(value);
  for (auto it = FOptionString.begin(); it != FOptionString.end(); ++it) {
    std::string_view line_name;
    std::string_view line_value;
    // Bare lines are skipped, so adding an existing flag again with an empty value appends a
    // second copy.
    if (!SplitOptionLine(*it, line_name, line_value) || !AsciiEqualNoCase(line_name, key)) continue;
    // An empty value removes the named line. Returning right after the erase keeps the invalidated
    // iterator unused.
    if (upper_value.empty()) {
      FOptionString.erase(it);
    } else {
      *it = key + "=" + upper_value;
    }
    return;
  }
  // An empty value adds a bare flag line. FOptionsChanged is called only for an appended line,
  // never for a replacement or removal.
  FOptionString.push_back(upper_value.empty() ? key : key + "=" + upper_value);
  if (FOptionsChanged) FOptionsChanged(key, upper_value);
}

std::string TPropertyParent::GetOption(std::string_view name) const {
  const std::string key = TrimUpper(name);
  for (const std::string& line : FOptionString) {
    std::string_view line_name;
    std::string_view line_value;
    // Returns the value of the first named match as stored, keeping the case given to
    // SetOptionString. A missing name and an empty value both give "".
    if (SplitOptionLine(line, line_name, line_value) && AsciiEqualNoCase(line_name, key)) {
      return std::string(line_value);
    }
  }
  return {};
}

bool TPropertyParent::HasOption(std::string_view name) const {
  const std::string key = TrimUpper(name);
  return std::any_of(FOptionString.begin(), FOptionString.end(), [&](const std::string& line) {
    // Only bare flag lines count; a line "X=1" does not make X present.
    return line.find('=') == std::string::npos && AsciiEqualNoCase(line, key);
  });
}

std::string TPropertyParent::OptionString() const {
  std::string text;
  for (size_t i = 0; i < FOptionString.size(); ++i) {
    const std::string& line = FOptionString[i];
    if (i > 0) text += '|';
    // A line holding a blank, a quote or '|' is quoted with inner quotes doubled: a"b c becomes
    // "a""b c".
    if (line.find_first_of(" \"|") == std::string::npos) {
      text += line;
      continue;
    }
    text += '"';
    for (const char c : line) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

// Replaces every line and keeps the text's case. For example, a b|c gives three items: a, b and c.
void TPropertyParent::SetOptionString(std::string_view value) {
  FOptionString.clear();
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] != '|' && IsBlankOrControl(value[i])) ++i;
    if (i >= value.size()) break;
    // An empty item between two bars is skipped.
    if (value[i] == '|') {
      ++i;
      continue;
    }
    std::string item;
    // A doubled quote gives one quote, and a lone quote ends the item; an unterminated quote takes
    // the rest. Text after the closing quote starts a new item.
    if (value[i] == '"') {
      ++i;
      while (i < value.size()) {
        if (value[i] == '"') {
          if (i + 1 < value.size() && value[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += value[i++];
      }
    } else {
      while (i < value.size() && value[i] != '|' && !IsBlankOrControl(value[i])) item += value[i++];
    }
    FOptionString.push_back(std::move(item));
  }
}

}  // namespace ds
