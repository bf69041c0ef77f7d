#include "images/ewf/EWWriter.h"

#include <algorithm>

#include "foundation/system/Utils.h"
#include "foundation/text/AnsiCodePage.h"
#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "images/compression/zlibs.h"
#include "images/core/RunningDigest.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWTexts.h"
#include "platform/WinError.h"

#include <zlib.h>

namespace ds {
namespace {

// A write that did not take every byte.
constexpr uint32_t kWriteFault = 29;
// The L01 image's digests cover a whole number of these.
constexpr int64_t kL01DigestBlock = 256 * 1024;

void PutLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> Deflate(std::string_view bytes, TCompression compression) {
  std::vector<uint8_t> in(bytes.begin(), bytes.end());
  if (compression == cmpNo) return in;
  const int level = compression == cmpBest   ? Z_BEST_COMPRESSION
                    : compression == cmpFast ? Z_BEST_SPEED
                                             : Z_DEFAULT_COMPRESSION;
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), level) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace

const std::array<uint8_t, 8>& TEWFileImageSegmentWriter::Signature() const {
  return kEWSignatureE01;
}

const std::array<uint8_t, 8>& TEWLFileImageSegmentWriter::Signature() const {
  return kEWSignatureL01;
}

bool TEWFileImageSegmentWriter::Put(std::span<const uint8_t> bytes, const char* text,
                                    bool with_counts) {
  TStream* stream = Stream();
  if (stream == nullptr) return false;
  if (bytes.empty()) return true;
  const int32_t written = stream->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  if (written == static_cast<int32_t>(bytes.size())) return true;
  std::string message = text;
  if (with_counts) message += std::to_string(bytes.size()) + " <> " + std::to_string(written);
  LogDataStreamError(message, kWriteFault);
  return false;
}

bool TEWFileImageSegmentWriter::WriteFileHeaderSignature() {
  return Put(Signature(), ew_texts::kSignatureUnwritten);
}

void TEWFileImageSegmentWriter::WriteSectionHeader(std::string_view type) {
  TStream* stream = Stream();
  if (stream == nullptr) return;
  const int64_t p = stream->Position();
  const bool closing = type == "done" || type == "next";
  const auto descriptor = closing ? EncodeSectionDescriptor(type, p, kEWSectionHeaderSize) : [&] {
    std::array<uint8_t, kEWSectionHeaderSize> d{};
    std::copy_n(type.begin(), std::min<size_t>(type.size(), 16), d.begin());
    return d;
  }();
  if (!Put(descriptor, ew_texts::kDescriptorUnwritten)) return;
  if (FPrevOffset != 0) {
    std::array<uint8_t, kEWSectionHeaderSize> previous{};
    if (!stream->ReadExactAt(FPrevOffset, previous.data(), previous.size())) {
      LogDataStreamError(ew_texts::kDescriptorUnread + std::to_string(FPrevOffset) + ".",
                         kErrorReadFault);
      stream->SetPosition(p + kEWSectionHeaderSize);
      FPrevOffset = p;
      return;
    }
    std::string previous_type(
        reinterpret_cast<const char*>(previous.data()),
        std::find(previous.begin(), previous.begin() + 16, 0) - previous.begin());
    const auto completed = EncodeSectionDescriptor(previous_type, p, p - FPrevOffset);
    stream->SetPosition(FPrevOffset);
    Put(completed, ew_texts::kDescriptorUnwritten);
    stream->SetPosition(p + kEWSectionHeaderSize);
  }
  FPrevOffset = p;
}

void TEWFileImageSegmentWriter::WriteHeaderSection(std::string_view type, std::string_view text,
                                                   TCompression compression) {
  WriteSectionHeader(type);
  const std::vector<uint8_t> bytes = Deflate(Utf8ToAnsi(text), compression);
  Put(bytes, ew_texts::kHeaderUnwritten);
}

void TEWFileImageSegmentWriter::WriteHeader2Section(std::string_view type, std::string_view text,
                                                    TCompression compression) {
  WriteSectionHeader(type);
  const std::string utf16 = "\xFF\xFE" + Utf8ToUtf16LE(text);
  const std::vector<uint8_t> bytes = Deflate(utf16, compression);
  Put(bytes, ew_texts::kHeader2Unwritten);
}

uint32_t TEWFileImageSegmentWriter::WriteHashSection(std::span<const uint8_t> md5) {
  WriteSectionHeader("hash");
  std::vector<uint8_t> data(md5.begin(), md5.end());
  data.resize(16, 0);
  for (const uint32_t v : {0u, 0u, 512u, 0u}) PutLE(data, v, 4);
  PutLE(data, EWAdler32(data), 4);
  return Put(data, ew_texts::kHashUnwritten) ? 0 : kWriteFault;
}

uint32_t TEWFileImageSegmentWriter::WriteSHA1DigestSection(std::span<const uint8_t> md5,
                                                           std::span<const uint8_t> sha1) {
  return WriteDigest(md5, sha1, ew_texts::kDigestUnwritten);
}

uint32_t TEWFileImageSegmentWriter::WriteDigest(std::span<const uint8_t> md5,
                                                std::span<const uint8_t> sha1, const char* text) {
  WriteSectionHeader("digest");
  std::vector<uint8_t> data(md5.begin(), md5.end());
  data.resize(16, 0);
  data.insert(data.end(), sha1.begin(), sha1.end());
  data.resize(76, 0);
  PutLE(data, EWAdler32(data), 4);
  return Put(data, text) ? 0 : kWriteFault;
}

void TEWFileImageSegmentWriter::WriteErrorSection() {
  TSegmentedFileImageStream* image = Segment() != nullptr ? Segment()->ImageStream() : nullptr;
  if (image == nullptr || image->Writing().bad_blocks.empty()) return;
  const TBadBlockList& blocks = image->Writing().bad_blocks;
  WriteSectionHeader("error2");
  std::vector<uint8_t> head;
  PutLE(head, blocks.size(), 4);
  head.resize(516, 0);
  PutLE(head, EWAdler32(head), 4);
  if (!Put(head, ew_texts::kErrorHeadUnwritten)) return;
  uint32_t adler = 1;
  for (const TBadBlock& b : blocks) {
    std::vector<uint8_t> entry;
    PutLE(entry, b.BadBlockStart, 4);
    PutLE(entry, b.BadBlockEnd - b.BadBlockStart, 4);
    adler = EWAdler32(entry, adler);
    if (!Put(entry, ew_texts::kErrorOffsetUnwritten)) return;
  }
  std::vector<uint8_t> crc;
  PutLE(crc, adler, 4);
  Put(crc, ew_texts::kErrorCrcUnwritten);
}

std::string EscapeTreeValue(std::string_view text) {
  std::string out(text);
  if (const size_t lf = out.find('\n'); lf != std::string::npos) out[lf] = ' ';
  if (const size_t cr = out.find('\r'); cr != std::string::npos) out[cr] = ' ';
  for (char& c : out) {
    switch (c) {
      case '\n':
        c = '\x01';
        break;
      case '\r':
        c = '\x02';
        break;
      case '\t':
        c = '\x03';
        break;
      case '\x01':
        c = '\x04';
        break;
      case '\x02':
        c = '\x05';
        break;
      case '\x03':
        c = '\x06';
        break;
      case '\x04':
      case '\x05':
      case '\x06':
      case '\x07':
      case '\x08':
      case '\x0B':
      case '\x0C':
        c = ' ';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string EWLEntryLines(const EWLTreeEntry& e) {
  uint32_t opr = 0x400000;
  if (e.folder && !e.keep_data) opr |= 0x2000000;
  if (e.attributes & 0x01) opr |= 1;
  if (e.attributes & 0x02) opr |= 2;
  if (e.attributes & 0x04) opr |= 4;
  if (e.attributes & 0x20) opr |= 8;
  if (e.deleted) opr |= 0x80;
  if (e.free_space) opr |= 0x200000;
  if (e.system_file) opr |= 0x100000;
  auto time = [&](int64_t t) { return e.folder ? std::string() : std::to_string(t); };
  const std::string ls = e.folder && !e.keep_data ? std::string() : std::to_string(e.size);
  const std::string be = e.folder && e.name.empty() ? "0"
                                                    : "1 " + fmt::format("{:X}", e.extent_start) +
                                                          " " + fmt::format("{:X}", e.extent_size);
  const std::vector<std::string> values = {e.folder ? "1" : "",
                                           EscapeTreeValue(e.name),
                                           "",
                                           std::to_string(opr),
                                           "1",
                                           "",
                                           "",
                                           "",
                                           time(e.created),
                                           time(e.accessed),
                                           time(e.written),
                                           time(e.modified),
                                           "",
                                           "",
                                           e.hash,
                                           ls,
                                           "",
                                           "",
                                           std::to_string(e.record_location),
                                           "",
                                           be,
                                           "",
                                           ""};
  std::string line = "0\t" + std::to_string(e.children) + "\n";
  for (size_t i = 0; i < values.size(); ++i) line += (i == 0 ? "" : "\t") + values[i];
  return line + "\n";
}

std::string EWLTreeHead(const EWLTreeSource& s) {
  std::string h = "5\nrec\ntb\tcl\tn\n" + std::to_string(s.image_size) + "\t\t\n\n";
  h += "perm\n1\t1\np\tn\ts\tpr\tnta\tnti\n0\t1\n1\t\t\t10\t\t\n0\t3\n1\t\t\t10\t\t\n";
  h += "0\t0\n\tEveryone\tS-1-1-0\t2\t2032127\t\n";
  h += "0\t0\n\t\tS-1-5-32-544\t\t\t\n";
  // A neutral domain's Domain Users group: the writer knows of no domain.
  h += "0\t0\n\t\tS-1-5-21-0-0-0-513\t1\t\t\n\n";
  h += "srce\n1\t1\np\tn\tid\tev\ttb\tlo\tpo\tah\tgu\taq\n0\t1\n1\t\t\t\t\t-1\t-1\t\t\t\n";
  h += "0\t0\n\t" + s.drive + "\t1\t" + s.drive + "\t" + s.total_bytes + "\t-1\t-1\t\t\t" +
       s.acquire_date + "\n\n";
  h += "sub\n0\t1\np\tn\tid\tnu\tco\tgu\n0\t0\n\t\t\t\t1 \t\n\n";
  h += "entry\n1\t1\n";
  h += "p\tn\tid\topr\tsrc\tsub\tcid\tjq\tcr\tac\twr\tmo\tdl\taq\tha\tls\tdu\tlo\tpo\tcfi\tbe\tpm\t"
       "lpt\n";
  EWLTreeEntry root;
  root.folder = true;
  root.name = "LogicalEntries";
  root.children = s.top_level;
  root.extent_start = 0;
  root.extent_size = 0;
  return h + EWLEntryLines(root);
}

uint32_t TEWLFileImageSegmentWriter::WriteTreeSection() {
  if (FTreeSource == nullptr) return 0;
  try {
    WriteSectionHeader("ltree");
    const std::string head = Utf8ToUtf16LE(EWLTreeHead(*FTreeSource));
    const std::string entries = Utf8ToUtf16LE(FTreeSource->entry_text);
    const std::string end("\x0A\x00", 2);
    RunningDigest md5(RunningDigest::Kind::kMD5);
    md5.Update(head.data(), head.size());
    md5.Update(entries.data(), entries.size());
    md5.Update(end.data(), end.size());
    std::vector<uint8_t> prefix = HexToBytes(md5.Hex());
    prefix.resize(16, 0);
    PutLE(prefix, head.size() + entries.size() + end.size(), 8);
    prefix.resize(48, 0);
    const uint32_t adler = EWAdler32(prefix);
    for (int i = 0; i < 4; ++i) prefix[24 + i] = static_cast<uint8_t>(adler >> (8 * i));
    auto bytes = [](const std::string& s) {
      return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    if (!Put(prefix, ew_texts::kTreePrefixUnwritten, true) ||
        !Put(bytes(head), ew_texts::kTreeInitUnwritten, true) ||
        !Put(bytes(entries), ew_texts::kTreeTreeUnwritten, true) ||
        !Put(bytes(end), ew_texts::kTreeEndUnwritten, true)) {
      return kWriteFault;
    }
    return 0;
  } catch (const std::exception&) {
    LogDataStreamError(ew_texts::kTreeError, kErrorInvalidData);
    return kErrorInvalidData;
  }
}

void TEWLFileImageSegmentWriter::FinishDigests() {
  if (FDigestsDone) return;
  FDigestsDone = true;
  const int64_t rest = FBytesWritten % kL01DigestBlock;
  const std::vector<uint8_t> zeros(rest == 0 ? 0 : static_cast<size_t>(kL01DigestBlock - rest), 0);
  if (FMD5 != nullptr) {
    FMD5->Update(zeros.data(), zeros.size());
    FMD5Bytes = HexToBytes(FMD5->Hex());
  }
  if (FSHA1 != nullptr) {
    FSHA1->Update(zeros.data(), zeros.size());
    FSHA1Bytes = HexToBytes(FSHA1->Hex());
  }
}

uint32_t TEWLFileImageSegmentWriter::WriteHashSection(std::span<const uint8_t> md5) {
  FinishDigests();
  return TEWFileImageSegmentWriter::WriteHashSection(FMD5Bytes);
}

uint32_t TEWLFileImageSegmentWriter::WriteSHA1DigestSection(std::span<const uint8_t> md5,
                                                            std::span<const uint8_t> sha1) {
  FinishDigests();
  // A logical image reports a failed digest as a failed hash.
  return WriteDigest(FMD5Bytes, FSHA1Bytes, ew_texts::kHashUnwritten);
}

}  // namespace ds
