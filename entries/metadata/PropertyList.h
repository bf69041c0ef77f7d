#pragma once
// PropertyList: the property tree, named values that a file driver or image reader fills while
// it parses a structure, for viewers and for export as JSON, CSV or HTML. A tree is built and
// read by one thread at a time; a node added under another belongs to its parent.
//   TPropertyParent root("ZIP Data", &stream);
//   root.AddNodeProperty("size", int64_t{10}, "", 0, -1, false, 0);
//   root.JSONString(true, {pwoAll});     // {"zip data":{"size":10}}
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/containers/EnumSet.h"
#include "foundation/containers/PairList.h"
#include "foundation/system/Variant.h"

namespace ds {

class TByteInfo;
class TPropertyParent;
class TStream;

enum TPropertyFlag : uint8_t {
  ppfIndex,
  ppfDoNotIndex,
  ppfUseinPreview,
  ppfDoNotIncludeHTML,
  ppfDoNotIncludeCSV,
  ppfDoNotIncludeJSON,
};
using TPropertyFlags = EnumSet<TPropertyFlag, uint8_t>;

enum TPropertyWriteOption : uint8_t {
  pwoAll,
  pwoText,
  pwoNumber,
  pwoDate,
  pwoGEOLocation,
  pwoExcludeEmpty,
};
using TPropertyWriteOptions = EnumSet<TPropertyWriteOption, uint8_t>;

enum TPropertyTreeExportType : uint8_t { pteJSON, pteCSV, pteHTML };

using TOnChangeOptionEvent = std::function<void(const std::string& Name, const std::string& Value)>;

// The text a value shows when it cannot be converted to text.
inline constexpr std::string_view kConversionErrorText = "(Conversion error)";
// The most bytes PropBinaryHexFull shows; longer nodes end in "...".
constexpr int32_t kMaxBinaryHexBytes = 1 << 20;

// The class of a value's type code (of its elements for an array): 13 for the kinds without
// a value of their own, 20 for the integers up to 64 bits, 5 for floats, 258 for strings;
// date 7, boolean 11, byte 17, the others their own code.
uint16_t BaseVarType(const Variant& value);

// A node carries a value (a Variant), an optional display text and optionally where its bytes
// lie in the tree's source stream (offset and length), so that a node without a value (a raw
// node, value null) shows the bytes it describes. The root is a TPropertyParent: it owns the
// source information, an option list, a Bates number and a colour map of highlighted ranges.
// Texts use the framework's fixed FormatSettings (thousands separator ",", decimal "."). The
// display text of a raw node and the hex texts read the source stream; a node's bytes are
// read at its offset plus the start of the source information's runs, in every text. Node
// names and values come from the files parsed and may hold anything: the exports escape them.
class TPropertyNode {
 public:
  TPropertyNode() = default;
  virtual ~TPropertyNode();
  TPropertyNode(const TPropertyNode&) = delete;
  TPropertyNode& operator=(const TPropertyNode&) = delete;

  // Creating nodes; the caller owns a node until it is added under another one.
  static std::unique_ptr<TPropertyNode> CreateNodeProperty(std::string_view a_name,
                                                           const Variant& a_value,
                                                           std::string_view a_display_value,
                                                           int64_t offset, int32_t len, bool alert,
                                                           uint32_t colour);
  static std::unique_ptr<TPropertyNode> CreateChildListProperty(std::string_view a_name,
                                                                int64_t offset, int32_t len);
  static std::unique_ptr<TPropertyNode> CreateDetailedChildlistProperty(
      std::string_view a_name, const Variant& a_value, std::string_view a_display_value,
      int64_t offset, int32_t len, bool alert);

  // Adding under this node: each gives the node this node's tree and returns it.
  TPropertyNode* AddChildNode(std::unique_ptr<TPropertyNode> new_node);
  TPropertyNode* InsertChildNode(std::unique_ptr<TPropertyNode> new_node);
  TPropertyNode* AddChildListProperty(std::string_view a_name, int64_t offset, int32_t len);
  TPropertyNode* InsertChildListProperty(std::string_view a_name, int64_t offset, int32_t len);
  TPropertyNode* AddDetailedChildlistProperty(std::string_view a_name, const Variant& a_value,
                                              std::string_view a_display_value, int64_t offset,
                                              int32_t len, bool alert);
  // Appends a node; in a tree, the pair (offset, colour) also goes into the colour map.
  TPropertyNode* AddNodeProperty(std::string_view a_name, const Variant& a_value,
                                 std::string_view a_display_value, int64_t offset, int32_t len,
                                 bool alert, uint32_t colour);
  // AddNodeProperty with colour 0, then offset advances by len.
  void AddNodePropertyInc(std::string_view a_name, const Variant& a_value,
                          std::string_view a_display_value, int64_t& offset, int32_t len,
                          bool alert);
  void AddNodePropertyInc(std::string_view a_name, const Variant& a_value, int64_t& offset,
                          int32_t len, bool alert);
  // The same with a null value: the node shows its bytes.
  void AddNodeRAWPropertyInc(std::string_view a_name, int64_t& offset, int32_t len, bool alert);
  // Unless create_only: a child named exactly a_name is marked "@ARRAY" and returned. Otherwise
  // a new node (offset 0, length -1) is appended and returned.
  TPropertyNode* AddNodePropertyText(std::string_view a_name, const Variant& a_value,
                                     std::string_view a_display_value, bool create_only);

  // Appends to nodes every descendant whose trimmed, upper-cased name equals a_name's, not
  // looking inside a match.
  // Takes the child at index out of this node and hands it to the caller; null outside the
  // children.
  std::unique_ptr<TPropertyNode> ExtractChild(size_t index);

  void FindNodesByName(std::string_view a_name, std::vector<TPropertyNode*>* nodes);
  TPropertyNode* GetFirstNodeByName(std::string_view a_name);
  // Every descendant, depth-first.
  std::vector<TPropertyNode*> ListAllNodes();
  // Reads read_bytes bytes of the source stream at pos plus the source start; 0 without a
  // tree, source stream or source information.
  int32_t ReadSource(void* buffer, int64_t pos, int32_t read_bytes);

  // Properties.
  const std::string& PropName() const { return FName; }
  virtual void SetPropName(std::string_view value) { FName = value; }
  std::string PropDisplayValue() const;
  const std::string& RawDisplayValue() const { return FDisplayValue; }
  void SetPropDisplayValue(std::string_view value) { FDisplayValue = value; }
  bool HasDisplay() const { return !FDisplayValue.empty(); }
  // The value; for a raw node over readable bytes, the text of its first bytes.
  Variant PropValue() const;
  const Variant& RawValue() const { return FValue; }
  void SetPropValue(const Variant& value) { FValue = value; }
  std::string PropValueString() const;
  std::string PropValueStringHex() const;
  std::string PropBinaryHexFull() const;
  std::string PropDataType() const;
  int32_t IconNumber() const;
  bool CanShowasHex() const;
  int64_t PropOffset() const { return FOffset; }
  int32_t PropLen() const { return FLen; }
  bool PropAlert() const { return FAlert; }
  uint32_t PropColour() const { return FColour; }
  TPropertyParent* PropParentTree() const { return FParentTree; }
  void SetPropParentTree(TPropertyParent* value) { FParentTree = value; }
  TPropertyFlags PropFlags() const { return FFlags; }
  void SetPropFlags(TPropertyFlags value) { FFlags = value; }
  const std::string& IndexNameAlias() const { return FIndexNameAlias; }
  void SetIndexNameAlias(std::string_view value) { FIndexNameAlias = value; }
  bool UseinPreview() const { return FFlags.Contains(ppfUseinPreview); }
  void SetUseinPreview(bool value);
  bool UseinIndex() const { return FFlags.Contains(ppfIndex); }
  void SetUseinIndex(bool value);
  // The children in order; null before the first one.
  const std::vector<std::unique_ptr<TPropertyNode>>* PropChildList() const {
    return FChildPropList.get();
  }
  bool HasChildren() const { return FChildPropList && !FChildPropList->empty(); }

  // Passed to the tree (neutral values without one); the root answers itself.
  virtual TPropertyNode* RootProperty() const;
  virtual TByteInfo* PropSourceInfo() const;
  virtual int32_t BatesID() const;
  virtual void SetBatesID(int32_t value);
  virtual std::string OptionString() const;
  virtual void SetOptionString(std::string_view value);
  virtual void AddOption(std::string_view name, std::string_view value);
  virtual std::string GetOption(std::string_view name) const;
  virtual bool HasOption(std::string_view name) const;

 protected:
  // The source stream of the tree; null without one.
  TStream* SourceStream() const;
  // The start of the source information's runs (B); 0 without runs.
  int64_t SourceStart() const;
  // The bytes of a raw node as hex pairs ("4D 5A "); false when the node has no readable
  // bytes (offset or length not above 0, or beyond the source). all_bytes: every byte (up to
  // kMaxBinaryHexBytes, then "..."), else the first six and "..." from a length of seven on.
  bool RawHexText(bool all_bytes, std::string& text) const;
  std::string RawDisplayText() const;
  std::vector<std::unique_ptr<TPropertyNode>>& Children();

  std::string FName;
  std::string FDisplayValue;
  Variant FValue;
  int64_t FOffset = 0;
  int32_t FLen = -1;
  bool FAlert = false;
  uint32_t FColour = 0;
  TPropertyParent* FParentTree = nullptr;  // not owned
  TPropertyFlags FFlags;
  std::string FIndexNameAlias;
  std::unique_ptr<std::vector<std::unique_ptr<TPropertyNode>>> FChildPropList;
};

class TPropertyParent : public TPropertyNode {
 public:
  // A root named a_name over a_parent_stream (not owned; may be null).
  TPropertyParent(std::string_view a_name, TStream* a_parent_stream);
  ~TPropertyParent() override;

  const std::string& Name() const { return FName; }
  void SetName(std::string_view value) { SetPropName(value); }
  TStream* PropSourceStream() const { return FSourceStream; }
  TPairList& ColorMap() { return *FColorMap; }
  const TOnChangeOptionEvent& OptionsChanged() const { return FOptionsChanged; }
  void SetOptionsChanged(TOnChangeOptionEvent value) { FOptionsChanged = std::move(value); }

  TPropertyNode* RootProperty() const override;
  TByteInfo* PropSourceInfo() const override;
  int32_t BatesID() const override { return FBatesID; }
  void SetBatesID(int32_t value) override { FBatesID = value; }
  // The option lines joined with "|"; a line holding a blank, a double quote or "|" is quoted.
  std::string OptionString() const override;
  // Replaces the lines: splits at "|" and, outside double quotes, at blanks and control
  // characters.
  void SetOptionString(std::string_view value) override;
  void AddOption(std::string_view name, std::string_view value) override;
  std::string GetOption(std::string_view name) const override;
  bool HasOption(std::string_view name) const override;

  // Exports.
  std::string JSONString(bool date_time_zone_utc, TPropertyWriteOptions write_options);
  std::string CSVString();
  // Renames the root "@TABLE". Empty when date_time_zone_utc is false.
  std::string HTMLString(bool html_wrap, std::string_view html_header, bool date_time_zone_utc);
  // Writes the export's UTF-8 bytes at the stream's position; nothing without a stream.
  void SaveToStream(TStream* a_stream, TPropertyTreeExportType export_type);
  // Creates the file and writes the export into it; a file that exists already is left as it
  // is (decided atomically by the creation). False when nothing was written. The text is made
  // before the file: an export that raises creates no file.
  bool SaveToFile(const std::string& a_filename, TPropertyTreeExportType export_type);

 private:
  // The text SaveToStream writes.
  std::string ExportText(TPropertyTreeExportType export_type);
  static void WriteText(TStream& a_stream, const std::string& text);

  int32_t FBatesID = 0;
  std::unique_ptr<TByteInfo> FSourceInfo;
  TStream* FSourceStream = nullptr;  // not owned
  std::unique_ptr<TPairList> FColorMap;
  TOnChangeOptionEvent FOptionsChanged;
  std::vector<std::string> FOptionString;  // "NAME=VALUE" or a bare "NAME"
};

}  // namespace ds
