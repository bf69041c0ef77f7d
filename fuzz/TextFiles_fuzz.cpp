// Fuzz target of the text readers: DetectTextEncoding and DecodeTextLines (as LoadTextFile uses
// them) and the line readers over a window of a stream (TTextStream for UTF-16LE,
// TUTF8TextStream both ways). Lines must come without end-of-line characters, of bounded size;
// the readers must end within their window, and the lines read backwards must be those read
// forwards. The input's layout: LLVMFuzzerTestOneInput.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/streams/Streams.h"
#include "foundation/streams/UtilsStreams.h"
#include "foundation/text/UtilsStrings.h"

namespace {

using namespace ds;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The lines hold no end-of-line byte, and each takes at most 3 bytes per input byte.
void CheckLines(const std::vector<std::string>& lines, size_t input_size) {
  size_t total = 0;
  for (const std::string& line : lines) {
    Check(line.find_first_of("\r\n") == std::string::npos);
    total += line.size();
  }
  Check(total <= 3 * input_size);
}

void Decode(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  TextEncoding sniffed = TextEncoding::kAnsi;
  DetectTextEncoding(bytes.first(std::min<size_t>(bytes.size(), 4096)), sniffed);
  for (const TextEncoding encoding : {sniffed, TextEncoding::kAnsi, TextEncoding::kUtf8,
                                      TextEncoding::kUtf16LE, TextEncoding::kUtf16BE}) {
    CheckLines(DecodeTextLines(text, encoding), bytes.size());
  }
}

struct Window {
  int64_t start;
  int64_t length;

  // Where the window's data ends in a stream of size bytes.
  int64_t End(int64_t size) const { return length >= size - start ? size : start + length; }
};

void Utf16Lines(std::span<const uint8_t> bytes, Window w) {
  TMemoryStream parent(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  parent.SetPosition(w.start);
  const int64_t end = w.End(parent.Size());
  TTextStream reader(parent, w.length);
  std::string line;
  size_t total = 0;
  // Every line but an empty one at the end takes at least one unit of the window.
  for (int64_t lines = 0; reader.ReadLn(line); ++lines) {
    Check(lines <= std::max<int64_t>(end - w.start, 0));
    total += line.size();
    Check(parent.Position() <= std::max(end, w.start));
  }
  Check(total <= 3 * bytes.size());
}

void Utf8Lines(std::span<const uint8_t> bytes, Window w) {
  TMemoryStream parent(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  parent.SetPosition(w.start);
  const int64_t end = w.End(parent.Size());
  TUTF8TextStream reader(parent, w.length);
  std::vector<std::string> forward;
  for (std::string line; reader.ReadLn(line);) {
    Check(static_cast<int64_t>(forward.size()) <= std::max<int64_t>(end - w.start, 0));
    Check(reader.Position() <= std::max(end, w.start));
    forward.push_back(line);
  }
  CheckLines(forward, bytes.size());
  Check(reader.LineNo() == static_cast<int32_t>(forward.size()));
  std::vector<std::string> backward;
  for (std::string line; reader.ReadPreviousLn(line);) {
    Check(backward.size() < forward.size());
    backward.push_back(line);
  }
  std::reverse(backward.begin(), backward.end());
  Check(backward == forward);
  Check(reader.LineNo() == 0);
}

}  // namespace

// Lines ended in every way, as UTF-8 with a byte-order mark and as UTF-16LE.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const std::string_view text = "first\r\nK\xC3\xA4se\n\nthird\rfourth\n\rfifth\r\r\nlast";
  std::vector<uint8_t> utf8{0x83, 0xFF, 0xEF, 0xBB, 0xBF};
  utf8.insert(utf8.end(), text.begin(), text.end());
  std::vector<uint8_t> utf16{0, 0xFF, 0xFF, 0xFE};
  for (const char c : text) utf16.insert(utf16.end(), {static_cast<uint8_t>(c), 0});
  return {utf8, utf16, {0, 2, 'a', '\r', 'b'}};
}

// Input: byte 0 places the window's start (low 7 bits) and may ask for the stream to be
// repeated past the UTF-8 reader's buffer (top bit); byte 1 gives the window's length; the rest
// is the stream. (The UTF-16 reader's buffer of 64 KiB is left to its tests: streams that long
// make too slow a fuzz target.)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> bytes(data + 2, data + size);
  Decode(bytes);
  // Repeated past the UTF-8 reader's buffer, so that lines cross buffer borders both ways.
  if ((data[0] & 0x80) != 0 && !bytes.empty()) {
    for (const size_t n = bytes.size(); bytes.size() <= TUTF8TextStream::kDefBufferSize;) {
      bytes.insert(bytes.end(), data + 2, data + 2 + n);
    }
  }
  // The window starts within the stream or just past it, and may reach beyond its end.
  const Window w{static_cast<int64_t>((data[0] & 0x7F) % (bytes.size() + 1)),
                 data[1] == 0xFF ? INT64_MAX : static_cast<int64_t>(data[1]) * 16};
  Utf16Lines(bytes, w);
  Utf8Lines(bytes, w);
  if ((data[0] & 0x80) != 0) Utf8Lines(bytes, Window{0, INT64_MAX});
  return 0;
}
