// Fuzz target of the property-tree export: the bytes drive the building of a random tree
// (names and texts of any bytes, numbers of every kind, arrays, raw nodes over a source stream,
// the "@ARRAY", "@OBJECT", "@ENDOBJECT", "@TAG" and "@TABLE" markers, the export flags) and the
// write options; the tree then goes into JSON, CSV and HTML. The JSON must always parse, or be
// refused by the writer with EJsonWriterError; CSV and HTML must never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "entries/drivers/JsonWriter.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/streams/Streams.h"
#include "tests/support/JsonCheck.h"

namespace {

using namespace ds;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads the input as a series of choices; zeros once it is used up.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
  uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  uint64_t Wide() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }
  std::string Text() {
    static const char* const kMarkers[] = {"@ARRAY", "@OBJECT", "@ENDOBJECT", "@TAG",
                                           "@TABLE", "batesid", "date",       "lat"};
    const uint8_t kind = Byte();
    if (kind < 40) return kMarkers[kind % 8];
    std::string text;
    const size_t n = Byte() % 24;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>(Byte());
    return text;
  }
  bool Done() const { return FPos >= FSize; }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

Variant MakeValue(Choices& in) {
  switch (in.Byte() % 14) {
    case 0:
      return Variant();
    case 1:
      return Variant::Null();
    case 2:
      return static_cast<int32_t>(in.Wide());
    case 3:
      return static_cast<int64_t>(in.Wide());
    case 4:
      return in.Wide();
    case 5: {
      double d;
      const uint64_t bits = in.Wide();
      static_assert(sizeof d == sizeof bits);
      __builtin_memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 6:
      return in.Byte() % 2 == 0;
    case 7: {
      // Mostly dates of the years 1900 to 10000, sometimes any double a raw date field holds.
      if (in.Byte() % 4 != 0)
        return Variant::Date(static_cast<double>(in.Wide() % 3000000) / 100.0);
      double d;
      const uint64_t bits = in.Wide();
      __builtin_memcpy(&d, &bits, sizeof d);
      return Variant::Date(d);
    }
    case 8:
      return Variant::Text(in.Text(), kVarString);
    case 9:
      return static_cast<uint8_t>(in.Byte());
    case 10:
      return Variant::Error(static_cast<int32_t>(in.Wide()));
    case 11: {
      const int32_t n = in.Byte() % 5;
      Variant a = Variant::Array(in.Byte() % 2 ? kVarInteger : kVarDouble, 0, n - 1);
      for (int32_t i = 0; i < n; ++i) a.SetElement(i, static_cast<int32_t>(in.Wide()));
      return a;
    }
    default:
      return Variant(in.Text());
  }
}

void Grow(TPropertyNode& node, Choices& in, int depth, int& budget) {
  const int children = in.Byte() % 5;
  for (int i = 0; i < children && budget > 0 && !in.Done(); ++i) {
    --budget;
    const std::string name = in.Text();
    const Variant value = MakeValue(in);
    const std::string display = in.Byte() % 3 == 0 ? in.Text() : std::string();
    const int64_t offset = static_cast<int64_t>(in.Byte()) - 8;
    const int32_t len = static_cast<int32_t>(in.Byte()) - 8;
    TPropertyNode* child = node.AddNodeProperty(name, value, display, offset, len, false, 0);
    child->SetPropFlags(TPropertyFlags::FromBits(in.Byte() & 0x38));
    if (depth < 6 && in.Byte() % 3 == 0) Grow(*child, in, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Choices in(data, size);
  std::vector<uint8_t> source(64);
  for (uint8_t& b : source) b = in.Byte();
  TMemoryStream stream(source);
  TPropertyParent root(in.Text(), &stream);
  root.SetBatesID(static_cast<int32_t>(in.Wide()));
  const TPropertyWriteOptions options = TPropertyWriteOptions::FromBits(in.Byte() & 0x3F);
  const bool utc = in.Byte() % 2 == 0;
  int budget = 200;
  Grow(root, in, 0, budget);

  try {
    const std::string json = root.JSONString(utc, options);
    Check(ds::testing::IsJson(json));
  } catch (const EJsonWriterError&) {
    // A tree whose markers cannot form JSON is refused, never written half.
  }
  const std::string csv = root.CSVString();
  Check(csv.size() >= 2 && csv.substr(csv.size() - 2) == "\r\n");
  const std::string html = root.HTMLString(false, "", true);
  Check(html.find("<script") == std::string::npos);
  return 0;
}
