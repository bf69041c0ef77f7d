// The exports of a property tree: JSON, CSV and HTML texts, saved as UTF-8.
#include <algorithm>
#include <cmath>

#include "entries/drivers/JsonWriter.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/streams/Streams.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Replaces a whole string that IsValidWtf8 refuses, so stray bytes of a string value never reach
// the JSON text.
constexpr std::string_view kNotValidUtf8 = "Not valid UTF8 convertion";

// substr clamps, so a text shorter than prefix just compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsNullOrEmpty(const Variant& v) { return v.IsNull() || v.IsEmpty(); }

// A float, currency or decimal value that JSON can hold as a number.
bool IsFiniteFloat(const Variant& v) {
  const uint16_t code = v.VarType() & kVarTypeMask;
  if (code != kVarSingle && code != kVarDouble && code != kVarCurrency && code != kVarDecimal) {
    return false;
  }
  // A failed conversion counts as not finite, which sends the value to its display text.
  try {
    return std::isfinite(v.ToDouble());
  } catch (const Exception&) {
    return false;
  }
}

// On failure text keeps its previous contents; every caller here then has an empty text or
// replaces it.
bool ValueToText(const Variant& v, std::string& text) {
  try {
    text = v.ToText();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// JSON

struct JsonExport {
  JsonWriter writer;
  TPropertyWriteOptions options;
  // Whether dates are written as UTC; JSONString passes its date_time_zone_utc here.
  bool utc = true;

  void WriteValue(const TPropertyNode& n) {
    // A flagged node writes nothing, not even its name.
    if (n.PropFlags().Contains(ppfDoNotIncludeJSON)) return;
    const std::string name = AsciiLowerCopy(n.PropName());
    const Variant value = n.PropValue();
    const uint16_t base = BaseVarType(n.RawValue());
    // Int64 nodes that are not arrays become JSON integers. Names starting with batesid are
    // written under every option; others are skipped under pwoText, and when null or empty under
    // pwoExcludeEmpty.
    if (base == kVarInt64 && !value.IsArray()) {
      if (!StartsWith(n.PropName(), "batesid")) {
        if (options.Contains(pwoText)) return;
        if (options.Contains(pwoExcludeEmpty) && IsNullOrEmpty(value)) return;
      }
      writer.WritePropertyName(name);
      writer.WriteValue(value.ToInt64());
      return;
    }

    // The value V: a text, or the node's own typed value.
    enum class VKind { kText, kAnsi, kOther } kind = VKind::kText;
    std::string text;
    const Variant& own = n.RawValue();
    if (own.IsArray()) {
      text = n.PropDisplayValue();
    } else if (IsNullOrEmpty(own)) {
      if (options.Contains(pwoExcludeEmpty)) return;
      text = n.PropDisplayValue();
    } else {
      const uint16_t code = own.VarType() & kVarTypeMask;
      if (code == kVarOleStr || code == kVarUString || code == kVarStrArg) {
        ValueToText(own, text);
      } else if (code == kVarString) {
        ValueToText(own, text);
        kind = VKind::kAnsi;
      } else if ((code == kVarDate && !JsonWriter::DateText(own.ToDateTime(), utc).empty()) ||
                 code == kVarBoolean || code == kVarShortInt || code == kVarByte ||
                 code == kVarUInt64 || IsFiniteFloat(own)) {
        kind = VKind::kOther;
      } else {
        text = n.PropDisplayValue();  // a value JSON cannot represent
      }
    }

    if (kind == VKind::kText) {
      if (options.Contains(pwoNumber)) return;
      if (text.empty() && options.Contains(pwoExcludeEmpty)) return;
      // Invalid text is replaced whole, never passed on byte by byte.
      if (!IsValidWtf8(text)) text = kNotValidUtf8;
    } else if (kind == VKind::kAnsi) {
      if (!IsValidWtf8(text)) text = kNotValidUtf8;
    } else {
      const uint16_t code = own.VarType() & kVarTypeMask;
      const bool is_date = code == kVarDate;
      // Only the pwoText branch can refuse: typed values then go out just for batesid names,
      // unless the date or location rule matched first. Those rules match the lowercased name;
      // batesid is matched against the name as given.
      bool write = true;
      if (options.Contains(pwoDate) &&
          (is_date || Contains(name, "date") || Contains(name, "utc"))) {
        write = true;
      } else if (options.Contains(pwoGEOLocation) &&
                 (Contains(name, "lat") || Contains(name, "lng"))) {
        write = true;
      } else if (options.Contains(pwoText)) {
        write = StartsWith(n.PropName(), "batesid");
      }
      if (!write) return;
      writer.WritePropertyName(name);
      switch (code) {
        case kVarDate:
          writer.WriteDate(own.ToDateTime(), utc);
          break;
        case kVarBoolean:
          writer.WriteValue(own.ToBoolean());
          break;
        case kVarUInt64:
          writer.WriteValue(own.ToUInt64());
          break;
        case kVarShortInt:
        case kVarByte:
          writer.WriteValue(own.ToInt64());
          break;
        // Single, double, currency and decimal, all found finite by IsFiniteFloat.
        default:
          writer.WriteValue(own.ToDouble());
          break;
      }
      return;
    }
    // kText already passed this test above; for kAnsi this is the first emptiness check.
    if (text.empty() && options.Contains(pwoExcludeEmpty)) return;
    writer.WritePropertyName(name);
    writer.WriteValue(std::string_view(text));
  }

  // Writes a node and its subtree depth first: leaves go through WriteValue, and parents open
  // containers by the markers in their children's display values.
  void WriteNode(const TPropertyNode* n) {
    if (n == nullptr) return;
    if (n->HasChildren()) {
      // A parent named @TAG in any case writes no name, so its object is a bare value in the
      // enclosing container.
      if (AsciiUpperCopy(n->PropName()) != "@TAG") {
        writer.WritePropertyName(AsciiLowerCopy(n->PropName()));
      }
      const bool array = n->RawDisplayValue() == "@ARRAY";
      if (array) writer.WriteStartArray();
      const auto& children = *n->PropChildList();
      for (size_t i = 0; i < children.size(); ++i) {
        const TPropertyNode* c = children[i].get();
        const std::string& marker = c->RawDisplayValue();
        // The first child always opens an object, which is the value of the name above or the
        // array's first item; each @OBJECT child opens its own. @ENDOBJECT closes the current
        // object and opens the next after the 10, giving {...},10,{...} in an array.
        if (i == 0 || marker == "@OBJECT") {
          writer.WriteStartObject();
        } else if (marker == "@ENDOBJECT") {
          // Objects in an array are separated by the number 10 (kept, between commas).
          writer.WriteEndObject();
          writer.WriteValue(int64_t{10});
          writer.WriteStartObject();
        }
        WriteNode(c);
        // An @OBJECT child's object is closed right after the child.
        if (marker == "@OBJECT") writer.WriteEndObject();
      }
      // Closes the object the loop left open, unless the last child was @OBJECT, whose object is
      // already closed.
      if (children.back()->RawDisplayValue() != "@OBJECT" && writer.InsideObject()) {
        writer.WriteEndObject();
      }
      if (array) writer.WriteEndArray();
      return;
    }
    if (!n->PropName().empty()) WriteValue(*n);
    // A leaf marked @ARRAY also writes an empty array [].
    if (n->RawDisplayValue() == "@ARRAY") {
      writer.WriteStartArray();
      writer.WriteEndArray();
    }
  }
};

// ---------------------------------------------------------------------------------------
// CSV and HTML

std::string CsvField(std::string_view text) {
  // Every field is quoted, e.g. a"b becomes "a""b"; other bytes are copied unchanged, so commas
  // and line breaks stay inside the quotes.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';  // an inner quote is doubled
    out += c;
  }
  out += '"';
  return out;
}

std::string CsvLine(std::string_view a, std::string_view b, std::string_view c) {
  // Each row ends in CR LF.
  return CsvField(a) + "," + CsvField(b) + "," + CsvField(c) + "\r\n";
}

void CsvNode(const TPropertyNode& n, std::string& out) {
  // Returning here skips the node's whole subtree, not only its row.
  if (n.PropFlags().Contains(ppfDoNotIncludeCSV)) return;
  const std::string display = n.PropDisplayValue();
  const Variant value = n.PropValue();
  std::string value_text;
  // Arrays, nulls and values whose text conversion fails show their display text in the Value
  // column.
  if (value.IsArray() || value.IsNull() || !ValueToText(value, value_text)) value_text = display;
  out += CsvLine(n.PropName(), value_text, display);
  if (const auto* children = n.PropChildList()) {
    // Preorder: a parent's row precedes its children's rows.
    for (const auto& child : *children) CsvNode(*child, out);
  }
}

// Escapes the five characters special in HTML text and attributes; every other byte passes
// unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void HtmlCells(const TPropertyNode& n, std::string& out) {
  if (n.PropFlags().Contains(ppfDoNotIncludeHTML)) return;
  out += "<td>" + HtmlEscape(AsciiLowerCopy(n.PropName())) + "</td>";
  const Variant value = n.PropValue();
  std::string text;
  // Int64 values print as plain decimal digits.
  if (BaseVarType(n.RawValue()) == kVarInt64 && !value.IsArray()) {
    text = std::to_string(value.ToInt64());
  } else if (value.IsArray() || IsNullOrEmpty(value) || !ValueToText(value, text)) {
    text = n.PropDisplayValue();
  }
  out += "<td>" + HtmlEscape(text) + "</td>";
}

void HtmlRows(const TPropertyNode& n, std::string& out) {
  if (n.HasChildren()) {
    // Only a node named @TABLE in any case opens a table, with its styles and a bold first column;
    // other parents only add rows.
    const bool table = AsciiUpperCopy(n.PropName()) == "@TABLE";
    if (table) {
      out +=
          "<style> table, th, td, table:hover, th:hover, td:hover { border: none; padding: "
          "2px}</style> <table>";
      out += "<colgroup> <col style=\"font-weight: bold;\" /><col /></colgroup>";
    }
    // Each child gets its own row: a leaf child fills it with two cells, a parent child with
    // nested rows.
    for (const auto& child : *n.PropChildList()) {
      out += "<tr>";
      HtmlRows(*child, out);
      out += "</tr>";
    }
    if (table) out += "</table>";
    return;
  }
  if (!n.PropName().empty()) HtmlCells(n, out);
}

}  // namespace

std::string TPropertyParent::JSONString(bool date_time_zone_utc,
                                        TPropertyWriteOptions write_options) {
  JsonExport json{JsonWriter(), write_options, date_time_zone_utc};
  // The root goes through WriteNode like any other parent.
  json.WriteNode(this);
  // The writer puts commas between the objects of an array and the number 10 that separates
  // them, so the text never holds "}10{" outside a string; replacing it there would only
  // change names and values, so the text is taken as written.
  const std::string& text = json.writer.Text();
  if (!text.empty() && text.front() == '{') return text;
  // Top-level names stand bare in the writer's text, e.g. "size":10, which is wrapped to
  // {"size":10}; a text already starting with an object is returned as is.
  return "{" + text + "}";
}

std::string TPropertyParent::CSVString() {
  std::string out = CsvLine("Name", "Value", "Display Value");
  // The BatesID row carries the same number as value and display value, before the tree's own
  // rows.
  const std::string bates = std::to_string(BatesID());
  out += CsvLine("BatesID", bates, bates);
  CsvNode(*this, out);
  return out;
}

std::string TPropertyParent::HTMLString(bool html_wrap, std::string_view html_header,
                                        bool date_time_zone_utc) {
  if (!date_time_zone_utc) return {};
  // Renaming the root makes HtmlRows open the table; the root keeps the name @TABLE afterwards.
  SetPropName("@TABLE");
  std::string out;
  if (html_wrap) out += "<html>";
  // A header opens both head and body; the body is closed below only in that case.
  if (!html_header.empty()) out += "<head>" + std::string(html_header) + "</head><body>";
  HtmlRows(*this, out);
  if (!html_header.empty()) out += "</body>";
  if (html_wrap) out += "</html>";
  return out;
}

std::string TPropertyParent::ExportText(TPropertyTreeExportType export_type) {
  switch (export_type) {
    case pteJSON:
      // Each type uses fixed settings: JSON in UTC with all options, HTML without wrapper or
      // header.
      return JSONString(true, TPropertyWriteOptions{pwoAll});
    case pteCSV:
      return CSVString();
    case pteHTML:
      return HTMLString(false, "", true);
  }
  // Reached only for a value outside the enum's cases.
  return {};
}

void TPropertyParent::WriteText(TStream& a_stream, const std::string& text) {
  // In pieces: a stream write counts bytes in 32 bits.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t at = 0; at < text.size(); at += kPiece) {
    const size_t n = std::min(kPiece, text.size() - at);
    a_stream.WriteBuffer(text.data() + at, static_cast<int32_t>(n));
  }
}

void TPropertyParent::SaveToStream(TStream* a_stream, TPropertyTreeExportType export_type) {
  // A null stream writes nothing.
  if (a_stream == nullptr) return;
  WriteText(*a_stream, ExportText(export_type));
}

bool TPropertyParent::SaveToFile(const std::string& a_filename,
                                 TPropertyTreeExportType export_type) {
  // The text first: a tree the JSON writer refuses leaves no empty file behind that would
  // look like an export and block the next attempt.
  const std::string text = ExportText(export_type);
  std::unique_ptr<TFileStream> file;
  try {
    // Created only when absent, decided by the creation itself.
    file = std::make_unique<TFileStream>(a_filename, TFileStream::kCreateExclusive);
  } catch (const EStreamError&) {
    // False when the file cannot be created, e.g. because it already exists; errors from the
    // export itself propagate before any file exists.
    return false;
  }
  WriteText(*file, text);
  return true;
}

}  // namespace ds
