#include "images/archives/tar/TarLister.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "foundation/datastreams/ByteStream.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/Streams.h"

namespace ds {
namespace {

constexpr int64_t kBlock = 512;

using Block = std::array<uint8_t, 512>;

std::string FieldText(const Block& b, size_t offset, size_t length) {
  const auto* begin = reinterpret_cast<const char*>(b.data()) + offset;
  const size_t n = std::find(begin, begin + length, '\0') - begin;
  return std::string(begin, n);
}

std::optional<uint64_t> Number(const Block& b, size_t offset, size_t length) {
  return ParseTarNumber(std::span(b).subspan(offset, length));
}

bool ReadBlock(TStream& stream, int64_t at, Block& b) {
  return stream.ReadExactAt(at, b.data(), b.size());
}

// Blocks needed for n bytes.
std::optional<int64_t> BlocksFor(uint64_t n) {
  if (n > static_cast<uint64_t>(INT64_MAX) - 511) return std::nullopt;
  return static_cast<int64_t>((n + 511) / 512);
}

// The data of a long-name or pax header: size bytes after the header at at.
std::optional<std::string> ReadMeta(TStream& stream, int64_t at, uint64_t size) {
  if (size > kTarMaxMetaSize) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  if (!stream.ReadExactAt(at + kBlock, text.data(), text.size())) return std::nullopt;
  return text;
}

std::optional<uint64_t> Decimal(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

struct PaxValues {
  std::optional<std::string> path, linkpath;
  std::optional<uint64_t> size, realsize, sparse_major;
  std::optional<int64_t> mtime;
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> sparse_map;
  std::optional<uint64_t> sparse_offset;  // a piece's offset waiting for its length (format 0.0)
  bool sparse_broken = false;  // sparse records that describe no pieces: the member is broken
};

// "length key=value\n" records; false on a record that does not parse. Sparse records that
// parse but describe no pieces only mark the member broken (the walk goes on past it).
bool ParsePax(std::string_view text, PaxValues& out) {
  while (!text.empty()) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return false;
    const auto length = Decimal(text.substr(0, space));
    if (!length || *length <= space + 1 || *length > text.size()) return false;
    std::string_view record = text.substr(space + 1, static_cast<size_t>(*length) - space - 1);
    text.remove_prefix(static_cast<size_t>(*length));
    if (record.empty() || record.back() != '\n') return false;
    record.remove_suffix(1);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path" || key == "GNU.sparse.name") {
      out.path = std::string(value);
    } else if (key == "linkpath") {
      out.linkpath = std::string(value);
    } else if (key == "size") {
      out.size = Decimal(value);
    } else if (key == "GNU.sparse.major") {
      out.sparse_major = Decimal(value);
    } else if (key == "GNU.sparse.realsize" || key == "GNU.sparse.size") {
      out.realsize = Decimal(value);
    } else if (key == "mtime") {
      const auto whole = value.substr(0, value.find('.'));
      const bool negative = !whole.empty() && whole[0] == '-';
      if (const auto v = Decimal(negative ? whole.substr(1) : whole);
          v && *v <= static_cast<uint64_t>(INT64_MAX)) {
        out.mtime = negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v);
      }
    } else if (key == "GNU.sparse.numblocks") {
      // Format 0.0 and 0.1: the member is sparse even when no piece follows.
      if (!out.sparse_map) out.sparse_map.emplace();
    } else if (key == "GNU.sparse.offset") {
      // Format 0.0: each piece as an offset record followed by its length record.
      if (out.sparse_offset) out.sparse_broken = true;
      out.sparse_offset = Decimal(value);
      if (!out.sparse_offset) out.sparse_broken = true;
    } else if (key == "GNU.sparse.numbytes") {
      const auto piece_length = Decimal(value);
      if (!out.sparse_map) out.sparse_map.emplace();
      if (!out.sparse_offset || !piece_length || out.sparse_map->size() >= kTarMaxSparsePieces) {
        out.sparse_broken = true;
      } else {
        out.sparse_map->emplace_back(*out.sparse_offset, *piece_length);
      }
      out.sparse_offset.reset();
    } else if (key == "GNU.sparse.map") {
      std::vector<std::pair<uint64_t, uint64_t>> map;
      std::vector<uint64_t> numbers;
      size_t at = 0;
      while (at <= value.size()) {
        const size_t comma = std::min(value.find(',', at), value.size());
        const auto v = Decimal(value.substr(at, comma - at));
        if (!v || numbers.size() >= 2 * kTarMaxSparsePieces) {
          out.sparse_broken = true;
          break;
        }
        numbers.push_back(*v);
        at = comma + 1;
      }
      if (numbers.size() % 2 != 0) out.sparse_broken = true;
      for (size_t i = 0; i + 1 < numbers.size(); i += 2) {
        map.emplace_back(numbers[i], numbers[i + 1]);
      }
      out.sparse_map = std::move(map);
    }
  }
  if (out.sparse_offset) out.sparse_broken = true;  // an offset record without its length
  out.sparse_offset.reset();
  return true;
}

// Adds the (offset, length) pieces of an old GNU sparse area of count entries at offset.
bool AddSparsePieces(const Block& b, size_t offset, size_t count, TarMember& m) {
  for (size_t i = 0; i < count; ++i) {
    const size_t at = offset + 24 * i;
    if (b[at] == 0) break;
    const auto piece_offset = Number(b, at, 12);
    const auto piece_length = Number(b, at + 12, 12);
    if (!piece_offset || !piece_length || m.SparseMap.size() >= kTarMaxSparsePieces) return false;
    m.SparseMap.emplace_back(*piece_offset, *piece_length);
  }
  return true;
}

// The map in front of the data of a pax sparse member (format 1.0): lines of decimal numbers,
// the count of pieces, then offset and length of each, padded to whole blocks. Moves the data
// start past the map. False when the map does not parse or runs past the member.
bool ReadSparseMap10(TStream& stream, TarMember& m) {
  std::vector<uint64_t> numbers;
  std::string line;
  int64_t blocks = 0;
  uint64_t wanted = 1;  // numbers still to read: the count first
  Block b{};
  while (numbers.size() < wanted) {
    if (static_cast<uint64_t>(blocks + 1) * kBlock > m.Size ||
        !ReadBlock(stream, m.DataOffset() + kBlock * blocks, b)) {
      return false;
    }
    ++blocks;
    for (size_t i = 0; i < b.size() && numbers.size() < wanted; ++i) {
      if (b[i] != '\n') {
        if (line.size() > 20) return false;
        line.push_back(static_cast<char>(b[i]));
        continue;
      }
      const auto v = Decimal(line);
      if (!v) return false;
      line.clear();
      numbers.push_back(*v);
      if (numbers.size() == 1) {
        if (*v > kTarMaxSparsePieces) return false;
        wanted = 1 + 2 * *v;
      }
    }
  }
  for (size_t i = 1; i + 1 < numbers.size(); i += 2)
    m.SparseMap.emplace_back(numbers[i], numbers[i + 1]);
  m.HeaderBlocks += static_cast<int32_t>(blocks);
  m.Size -= static_cast<uint64_t>(blocks) * kBlock;
  return true;
}

}  // namespace

std::optional<uint64_t> ParseTarNumber(std::span<const uint8_t> field) {
  if (field.empty()) return std::nullopt;
  if ((field[0] & 0x80) != 0) {
    // Base-256: big-endian two's complement; negative values are refused.
    if ((field[0] & 0x40) != 0) return std::nullopt;
    uint64_t v = field[0] & 0x3F;
    for (size_t i = 1; i < field.size(); ++i) {
      if (v > (static_cast<uint64_t>(INT64_MAX) >> 8)) return std::nullopt;
      v = (v << 8) | field[i];
    }
    return v;
  }
  size_t begin = 0;
  size_t end = field.size();
  while (begin < end && (field[begin] == ' ' || field[begin] == 0)) ++begin;
  while (end > begin && (field[end - 1] == ' ' || field[end - 1] == 0)) --end;
  uint64_t v = 0;
  for (size_t i = begin; i < end; ++i) {
    if (field[i] < '0' || field[i] > '7') return std::nullopt;
    if (v > (static_cast<uint64_t>(INT64_MAX) >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<uint64_t>(field[i] - '0');
  }
  return v;
}

bool TarChecksumValid(std::span<const uint8_t, 512> block) {
  const auto stored = ParseTarNumber(block.subspan(148, 8));
  if (!stored) return false;
  uint64_t sum = 0;
  bool any = false;
  for (size_t i = 0; i < 512; ++i) {
    const uint8_t b = i >= 148 && i < 156 ? ' ' : block[i];
    sum += b;
    any = any || block[i] != 0;
  }
  return any && sum == *stored;
}

namespace {

// What long-name and pax headers hand to the next member, and where its first header lies.
struct PendingHeaders {
  std::optional<std::string> long_name, long_link;
  PaxValues pax;
  int64_t first_header = -1;
  int32_t header_blocks = 0;
};

bool IsMetaHeader(char type) { return type == 'L' || type == 'K' || type == 'x' || type == 'g'; }

// Takes a long-name, long-link or pax header at at into pending; false when its data do not
// read or parse.
bool TakeMetaHeader(TStream& stream, int64_t at, char type, uint64_t field_size,
                    int64_t data_blocks, PendingHeaders& pending) {
  const auto text = ReadMeta(stream, at, field_size);
  if (!text) return false;
  if (type == 'L') pending.long_name = text->substr(0, text->find('\0'));
  if (type == 'K') pending.long_link = text->substr(0, text->find('\0'));
  if (type == 'x' && !ParsePax(*text, pending.pax)) return false;
  pending.header_blocks += 1 + static_cast<int32_t>(data_blocks);
  return true;
}

// The member a header describes: its names, size and time, pax and long names first.
TarMember MemberOfHeader(const Block& b, char type, uint64_t field_size,
                         const PendingHeaders& pending) {
  TarMember m;
  m.TypeFlag = type == '\0' ? '0' : type;
  m.HeaderOffset = pending.first_header;
  const bool ustar = FieldText(b, 257, 6) == "ustar" && b[262] == 0;
  std::string name = FieldText(b, 0, 100);
  if (ustar) {
    const std::string prefix = FieldText(b, 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  const PaxValues& pax = pending.pax;
  m.Name = pax.path ? *pax.path : pending.long_name ? *pending.long_name : name;
  m.LinkName = pax.linkpath        ? *pax.linkpath
               : pending.long_link ? *pending.long_link
                                   : FieldText(b, 157, 100);
  m.Size = pax.size ? *pax.size : field_size;
  if (const auto mtime = Number(b, 136, 12)) m.MTime = static_cast<int64_t>(*mtime);
  if (pax.mtime) m.MTime = pax.mtime;
  m.RealSize = m.Size;
  return m;
}

// Old GNU sparse: four pieces in the header at at, more in extension blocks after it, whose
// count own_blocks grows by. False when a piece or an extension block does not decode.
bool ReadGnuSparse(TStream& stream, int64_t at, const Block& b, TarMember& m, int64_t& own_blocks) {
  m.Sparse = true;
  bool bad = !AddSparsePieces(b, 386, 4, m);
  const auto real = Number(b, 483, 12);
  bad = bad || !real;
  m.RealSize = real.value_or(0);
  bool extended = b[482] != 0;
  while (!bad && extended) {
    Block ext{};
    if (!ReadBlock(stream, at + kBlock * own_blocks, ext)) return false;
    ++own_blocks;
    bad = !AddSparsePieces(ext, 0, 21, m);
    extended = ext[504] != 0;
  }
  return !bad;
}

// The sparse forms of a member (GNU 'S', pax 1.0 with its map before the data, pax 0.x with
// the map in the records); own_blocks counts the member's header blocks. False when the map
// does not decode.
bool ReadSparse(TStream& stream, int64_t at, const Block& b, char type, PendingHeaders& pending,
                TarMember& m, int64_t& own_blocks) {
  PaxValues& pax = pending.pax;
  if (type == 'S') return ReadGnuSparse(stream, at, b, m, own_blocks);
  if (pax.sparse_major == uint64_t{1}) {
    m.Sparse = true;
    m.RealSize = pax.realsize.value_or(m.Size);
    m.HeaderBlocks = pending.header_blocks + 1;
    const bool read = ReadSparseMap10(stream, m);
    own_blocks = m.HeaderBlocks - pending.header_blocks;
    return read;
  }
  if (pax.sparse_map || pax.sparse_broken) {
    m.Sparse = true;
    m.SparseMapBroken = pax.sparse_broken;
    if (pax.sparse_map) m.SparseMap = std::move(*pax.sparse_map);
    m.RealSize = pax.realsize.value_or(m.Size);
  }
  return true;
}

// The offset after the member's data; nullopt when it does not fit 63 bits.
std::optional<int64_t> NextHeaderAfter(const TarMember& m) {
  const auto member_blocks = BlocksFor(m.Size);
  if (!member_blocks || *member_blocks > (INT64_MAX - m.DataOffset()) / kBlock) return std::nullopt;
  // Directories, links and devices store no data whatever their size field says.
  const bool has_data = m.TypeFlag != '1' && m.TypeFlag != '2' && m.TypeFlag != '3' &&
                        m.TypeFlag != '4' && m.TypeFlag != '5' && m.TypeFlag != '6';
  return m.DataOffset() + (has_data ? kBlock * *member_blocks : 0);
}

}  // namespace

const char* TarCompressionOf(TStream& stream) {
  struct Signature {
    std::array<uint8_t, 6> bytes;
    size_t length;
    const char* name;
  };
  static constexpr std::array<Signature, 6> kSignatures = {{
      {{0x1F, 0x8B}, 2, "gzip"},
      {{'B', 'Z', 'h'}, 3, "bzip2"},
      {{0xFD, '7', 'z', 'X', 'Z', 0x00}, 6, "xz"},
      {{0x28, 0xB5, 0x2F, 0xFD}, 4, "zstd"},
      {{0x1F, 0x9D}, 2, "compress"},
      {{'L', 'Z', 'I', 'P'}, 4, "lzip"},
  }};
  std::array<uint8_t, 6> head{};
  const int64_t got = stream.ReadUpToAt(0, head.data(), static_cast<int64_t>(head.size()));
  for (const Signature& s : kSignatures) {
    if (got >= static_cast<int64_t>(s.length) &&
        std::equal(s.bytes.begin(), s.bytes.begin() + static_cast<ptrdiff_t>(s.length),
                   head.begin())) {
      return s.name;
    }
  }
  return nullptr;
}

namespace {

// The walk from start: at most max_members members (0: all).
TarListing WalkTar(TStream& stream, int64_t start, size_t max_members,
                   const TarProgress& progress) {
  TarListing listing;
  const int64_t size = stream.Size();
  int64_t at = start;
  Block b{};
  PendingHeaders pending;
  while (true) {
    if (at >= size || !ReadBlock(stream, at, b) ||
        std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; })) {
      listing.Complete = pending.first_header < 0;
      break;
    }
    if (!TarChecksumValid(b)) break;
    const auto field_size = Number(b, 124, 12);
    if (!field_size) break;
    const char type = static_cast<char>(b[156]);
    if (pending.first_header < 0) pending.first_header = at;
    const auto data_blocks = BlocksFor(*field_size);
    if (!data_blocks || *data_blocks > (INT64_MAX - at) / kBlock - 1) break;
    if (IsMetaHeader(type)) {
      if (!TakeMetaHeader(stream, at, type, *field_size, *data_blocks, pending)) break;
      at += kBlock * (1 + *data_blocks);
      continue;
    }
    TarMember m = MemberOfHeader(b, type, *field_size, pending);
    m.MainHeaderOffset = at;
    int64_t own_blocks = 1;
    if (!ReadSparse(stream, at, b, type, pending, m, own_blocks)) break;
    m.HeaderBlocks = pending.header_blocks + static_cast<int32_t>(own_blocks);
    const std::optional<int64_t> next = NextHeaderAfter(m);
    if (!next) break;
    listing.Members.push_back(std::move(m));
    pending = PendingHeaders{};
    if (*next > size) return listing;  // the last member's data are cut short
    at = *next;
    if (max_members > 0 && listing.Members.size() >= max_members) {
      listing.Complete = true;
      return listing;
    }
    if (progress && !progress(size > 0 ? static_cast<int32_t>(at * 100 / size) : 100)) {
      return listing;
    }
  }
  if (!listing.Complete) listing.StoppedAt = at;
  return listing;
}

}  // namespace

TarListing ListTar(TStream& stream, const TarProgress& progress) {
  return WalkTar(stream, 0, 0, progress);
}

std::optional<TarMember> TarMemberAt(TStream& stream, int64_t at) {
  if (at < 0) return std::nullopt;
  TarListing one = WalkTar(stream, at, 1, {});
  if (one.Members.empty() || one.Members.front().HeaderOffset != at) return std::nullopt;
  return std::move(one.Members.front());
}

std::unique_ptr<TDataInfo> MakeTarMemberInfo(const TarMember& m, TDataInfo* parent) {
  auto info = std::make_unique<TByteInfo>(parent);
  if (m.Size > static_cast<uint64_t>(INT64_MAX - m.DataOffset())) return nullptr;
  if (m.SparseMapBroken) return nullptr;
  if (!m.Sparse) {
    if (m.Size > 0) info->RunInfo()->Add(m.DataOffset(), static_cast<int64_t>(m.Size));
    return info;
  }
  uint64_t file_at = 0;
  uint64_t stored = 0;
  for (const auto& [offset, length] : m.SparseMap) {
    if (offset < file_at || length > m.Size - stored || offset > m.RealSize ||
        length > m.RealSize - offset) {
      return nullptr;
    }
    if (offset > file_at)
      info->RunInfo()->Add(kSparseOffset, static_cast<int64_t>(offset - file_at));
    if (length > 0) {
      info->RunInfo()->Add(m.DataOffset() + static_cast<int64_t>(stored),
                           static_cast<int64_t>(length));
    }
    stored += length;
    file_at = offset + length;
  }
  if (m.RealSize > file_at) {
    info->RunInfo()->Add(kSparseOffset, static_cast<int64_t>(m.RealSize - file_at));
  }
  return info;
}

}  // namespace ds
