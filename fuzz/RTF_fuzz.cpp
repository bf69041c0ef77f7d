// Fuzz target of the RTF driver and the RTF text tokenizer: arbitrary bytes as a document must
// be recognised, measured, searched for their information group and turned into text within
// bounds (ASan watches), whatever groups, control words and parameters they hold.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entries/metadata/PropertyList.h"
#include "foundation/streams/Streams.h"
#include "images/documents/RTFDriver.h"
#include "images/documents/RtfText.h"

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  for (const std::string_view text : {
           std::string_view("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\info{\\author Jane}{\\title T}"
                            "{\\creatim\\yr2021\\mo3\\dy9\\hr10\\min5}{\\nofcharsws12}{\\nofchars9}"
                            "{\\version3}}\\pard caf\\'e9 \\u233?\\par{\\*\\x y}\\bin3 abc}"),
           std::string_view("{\\rtf1 {\\pict\\bin4 {}}{}\\uc2\\u-10179??\\u-8694??}}}{{{"),
       }) {
    seeds.emplace_back(text.begin(), text.end());
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ds;
  TMemoryStream stream(std::vector<uint8_t>(data, data + size));
  TRTFDriver driver;
  driver.ValidType(&stream, nullptr);
  driver.ProcessFile(nullptr);
  std::unique_ptr<TPropertyNode> tree;
  TRTFDriver::ProcessProperties(nullptr, &TRTFDriver::StaticClass(), &stream, 0, tree);
  if (tree) tree->ListAllNodes();
  const std::string text = RtfToText(std::string_view(reinterpret_cast<const char*>(data), size));
  // One UTF-8 character (at most four bytes) per input byte, and no more.
  if (text.size() > size * 4) __builtin_trap();
  return 0;
}
