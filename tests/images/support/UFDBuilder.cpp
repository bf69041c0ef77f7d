/*
 * Produces the UFD test inputs. UFDDescription builds the INI text. PackUFDMetadata encodes a
 * document as MessagePack through the Put helpers, which write a type byte and then big-endian
 * lengths or values. WriteUFDMetadataWithPython writes the same document through python3-msgpack
 * instead, by turning it into a Python dict literal and running it as a script.
 */
#include "tests/images/support/UFDBuilder.h"

#include <fmt/format.h>

#include "tests/images/support/ImageFixtures.h"

namespace ds::testing {
namespace {

// Writes the low `bytes` bytes of value, most significant first: 0x1234 with 2 gives 12 34.
void PutBigEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// 3 entries give the single byte 0x83; 20 give DE 00 14; above 65535 gives DF and four bytes.
void PutMapHeader(std::vector<uint8_t>& out, size_t count) {
  if (count < 16) {
    out.push_back(static_cast<uint8_t>(0x80 | count));
  } else if (count <= 0xFFFF) {
    out.push_back(0xDE);
    PutBigEndian(out, count, 2);
  } else {
    out.push_back(0xDF);
    PutBigEndian(out, count, 4);
  }
}

// "mtime" has 5 bytes, so it is written as A5 followed by the text; lengths from 32 to 255 take D9
// and one length byte.
void PutString(std::vector<uint8_t>& out, const std::string& text) {
  const size_t n = text.size();
  if (n < 32) {
    out.push_back(static_cast<uint8_t>(0xA0 | n));
  } else if (n <= 0xFF) {
    out.push_back(0xD9);
    PutBigEndian(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(0xDA);
    PutBigEndian(out, n, 2);
  } else {
    out.push_back(0xDB);
    PutBigEndian(out, n, 4);
  }
  out.insert(out.end(), text.begin(), text.end());
}

// Values from 0 to 127 take one byte; 128 up to 0xFFFFFFFF take CE and four bytes. Every negative
// value is written as D3 and eight bytes, even -5.
void PutInteger(std::vector<uint8_t>& out, int64_t value) {
  if (value >= 0 && value < 128) {
    out.push_back(static_cast<uint8_t>(value));
  } else if (value >= 0 && value <= 0xFFFFFFFF) {
    out.push_back(0xCE);
    PutBigEndian(out, static_cast<uint64_t>(value), 4);
  } else if (value >= 0) {
    out.push_back(0xCF);
    PutBigEndian(out, static_cast<uint64_t>(value), 8);
  } else {
    out.push_back(0xD3);
    PutBigEndian(out, static_cast<uint64_t>(value), 8);
  }
}

// Each byte becomes a decimal number, so quotes, backslashes and non-ASCII bytes in a name need no
// escaping in the script: "a" gives bytes([97,]).decode('utf-8').
std::string PythonString(const std::string& text) {
  std::string out = "bytes([";
  for (const char c : text) out += fmt::format("{},", static_cast<unsigned char>(c));
  return out + "]).decode('utf-8')";
}

}  // namespace

std::string UFDDescription(const std::string& dump, const std::string& kind,
                           const std::string& section, const std::string& kind_key,
                           const std::string& dump_key) {
  return "[Dumps]\r\n" + dump_key + "=" + dump + "\r\n[" + section + "]\r\n" + kind_key + "=" +
         kind + "\r\n";
}

std::vector<uint8_t> PackUFDMetadata(const UFDDocument& document) {
  std::vector<uint8_t> out;
  // A name given twice counts twice and is written twice, in order.
  PutMapHeader(out, document.size());
  for (const auto& [name, members] : document) {
    PutString(out, name);
    PutMapHeader(out, members.size());
    for (const auto& [member, value] : members) {
      PutString(out, member);
      PutInteger(out, value);
    }
  }
  return out;
}

// Debian's own interpreter, which python3-msgpack installs into, before any other on the path.
std::string Python() {
  return RunTool("test -x /usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

bool HavePythonMsgpack() { return RunTool(Python() + " -c 'import msgpack'"); }

bool WriteUFDMetadataWithPython(const std::string& path, const UFDDocument& document) {
  std::string literal = "{";
  for (const auto& [name, members] : document) {
    literal += PythonString(name) + ":{";
    for (const auto& [member, value] : members) {
      // The int64 is written as a decimal literal, which Python reads exactly over the whole
      // range.
      literal += PythonString(member) + fmt::format(":{},", value);
    }
    literal += "},";
  }
  literal += "}";
  const std::string script = "import msgpack,sys\nopen(sys.argv[1],'wb').write(msgpack.packb(" +
                             literal + ", use_bin_type=True))\n";
  // The script and the path are each shell-quoted; the path reaches the script as sys.argv[1].
  return RunTool(Python() + " -c " + ShellQuote(script) + " " + ShellQuote(path));
}

}  // namespace ds::testing
