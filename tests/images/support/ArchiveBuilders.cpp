/*
 * Assembles small ZIP, RAR 4 and RAR 5 archives byte by byte for tests from a list of BuiltMember
 * entries. BuildZip writes each member's local header and data while collecting the matching
 * central-directory record, then appends that directory and an end record pointing at it. The RAR
 * builders write the signature, a main header, one header per member followed by its bytes
 * unchanged, and an end header. Each RAR header carries a CRC computed over the bytes after its
 * CRC field.
 */
#include "tests/images/support/ArchiveBuilders.h"
#include "tests/support/StreamBytes.h"

#include <zlib.h>

namespace ds::testing {
namespace {

void PutBytes(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
}
void PutBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) {
  out.insert(out.end(), b.begin(), b.end());
}
uint32_t Crc(const std::vector<uint8_t>& b, size_t from = 0) {
  return static_cast<uint32_t>(crc32(0, b.data() + from, static_cast<uInt>(b.size() - from)));
}
// Writes v seven bits at a time, lowest first, with the top bit set on every byte but the last;
// 300 becomes 0xAC 0x02 and 0 a single 0x00.
void PutVint(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out.push_back(byte);
  } while (v != 0);
}

std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data) {
  z_stream z{};
  // Negative window bits make zlib emit raw deflate without the zlib header and trailer, the form
  // ZIP method 8 stores.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A RAR 5 header: CRC-32, size, then the fields (type first).
void PutRar5Header(std::vector<uint8_t>& out, const std::vector<uint8_t>& fields) {
  // The CRC covers the size field and the fields but not itself: {1, 0, 0} gives sized = {3, 1, 0,
  // 0}, and the CRC of those four bytes is written before them.
  std::vector<uint8_t> sized;
  PutVint(sized, fields.size());
  PutBytes(sized, fields);
  AppendLE<uint32_t>(out, Crc(sized));
  PutBytes(out, sized);
}

}  // namespace

std::vector<uint8_t> BuildZip(const std::vector<BuiltMember>& members, size_t prefix) {
  // Zero bytes before the first member; local-header offsets come from out.size(), so they count
  // from the start of the file, prefix included.
  std::vector<uint8_t> out(prefix, 0);
  std::vector<uint8_t> central;
  for (const BuiltMember& m : members) {
    const auto offset = static_cast<uint32_t>(out.size());
    // Stored members keep their bytes under method 0; the CRC is always of the uncompressed data,
    // and the two size fields differ only when deflated.
    const std::vector<uint8_t> packed = m.Deflate ? RawDeflate(m.Data) : m.Data;
    const uint16_t method = m.Deflate ? 8 : 0;
    const uint32_t crc = Crc(m.Data);
    AppendLE<uint32_t>(out, 0x04034B50);
    AppendLE<uint16_t>(out, 20);
    AppendLE<uint16_t>(out, 0);
    AppendLE<uint16_t>(out, method);
    AppendLE<uint16_t>(out, 0);       // time
    AppendLE<uint16_t>(out, 0x5A21);  // 2025-01-01
    AppendLE<uint32_t>(out, crc);
    AppendLE<uint32_t>(out, static_cast<uint32_t>(packed.size()));
    AppendLE<uint32_t>(out, static_cast<uint32_t>(m.Data.size()));
    AppendLE<uint16_t>(out, static_cast<uint32_t>(m.Name.size()));
    AppendLE<uint16_t>(out, 0);
    PutBytes(out, m.Name);
    PutBytes(out, packed);

    AppendLE<uint32_t>(central, 0x02014B50);
    AppendLE<uint16_t>(central, 0x031E);  // made on Unix
    AppendLE<uint16_t>(central, 20);
    AppendLE<uint16_t>(central, 0);
    AppendLE<uint16_t>(central, method);
    AppendLE<uint16_t>(central, 0);
    AppendLE<uint16_t>(central, 0x5A21);
    AppendLE<uint32_t>(central, crc);
    AppendLE<uint32_t>(central, static_cast<uint32_t>(packed.size()));
    AppendLE<uint32_t>(central, static_cast<uint32_t>(m.Data.size()));
    AppendLE<uint16_t>(central, static_cast<uint32_t>(m.Name.size()));
    AppendLE<uint16_t>(central, 0);
    AppendLE<uint16_t>(central, 0);
    AppendLE<uint16_t>(central, 0);
    AppendLE<uint16_t>(central, 0);
    // External attributes: the Unix mode in the high 16 bits, the directory bit in the low ones.
    AppendLE<uint32_t>(central, (m.UnixMode << 16) | (m.Folder ? 0x10 : 0));
    AppendLE<uint32_t>(central, offset);
    PutBytes(central, m.Name);
  }
  // The directory offset is taken after all local entries, so the end record points at the first
  // central record and gives its total size.
  const auto central_at = static_cast<uint32_t>(out.size());
  PutBytes(out, central);
  AppendLE<uint32_t>(out, 0x06054B50);
  AppendLE<uint16_t>(out, 0);
  AppendLE<uint16_t>(out, 0);
  AppendLE<uint16_t>(out, static_cast<uint32_t>(members.size()));
  AppendLE<uint16_t>(out, static_cast<uint32_t>(members.size()));
  AppendLE<uint32_t>(out, static_cast<uint32_t>(central.size()));
  AppendLE<uint32_t>(out, central_at);
  AppendLE<uint16_t>(out, 0);
  return out;
}

std::vector<uint8_t> BuildRar4(const std::vector<BuiltMember>& members) {
  std::vector<uint8_t> out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  // Archive header: CRC, type 73h, flags 0, size 13, 6 reserved bytes.
  std::vector<uint8_t> main = {0x73, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0};
  // Main header CRC: the low 16 bits of the CRC-32 of the header bytes that follow the CRC field.
  AppendLE<uint16_t>(out, Crc(main) & 0xFFFF);
  PutBytes(out, main);
  for (const BuiltMember& m : members) {
    std::vector<uint8_t> h;
    h.push_back(0x74);
    uint16_t flags = 0x8000;  // the data size follows
    if (m.Encrypted) flags |= 0x0004;
    if (m.Folder) flags |= 0x00E0;
    AppendLE<uint16_t>(h, flags);
    // Header size counts the 2-byte CRC, 30 bytes of fixed fields and the name: 32 + name length.
    AppendLE<uint16_t>(h, static_cast<uint32_t>(32 + m.Name.size()));
    // Data is appended unchanged whatever RarMethod says, so the packed and unpacked sizes are
    // equal.
    AppendLE<uint32_t>(h, static_cast<uint32_t>(m.Data.size()));  // packed
    AppendLE<uint32_t>(h, static_cast<uint32_t>(m.Data.size()));  // unpacked
    h.push_back(3);                                               // Unix
    AppendLE<uint32_t>(h, Crc(m.Data));
    AppendLE<uint32_t>(h, 0x5A210000);  // 2025-01-01 00:00:00, DOS date in the high half
    h.push_back(20);                    // version 2.0
    h.push_back(m.RarMethod);
    AppendLE<uint16_t>(h, static_cast<uint32_t>(m.Name.size()));
    AppendLE<uint32_t>(h, m.Folder ? 040755 : m.UnixMode);
    PutBytes(h, m.Name);
    AppendLE<uint16_t>(out, Crc(h) & 0xFFFF);
    PutBytes(out, h);
    PutBytes(out, m.Data);
  }
  std::vector<uint8_t> end = {0x7B, 0x00, 0x40, 7, 0};
  AppendLE<uint16_t>(out, Crc(end) & 0xFFFF);
  PutBytes(out, end);
  return out;
}

std::vector<uint8_t> BuildRar5(const std::vector<BuiltMember>& members) {
  std::vector<uint8_t> out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  // Main archive header: type 1, header flags 0, archive flags 0.
  PutRar5Header(out, {1, 0, 0});
  for (const BuiltMember& m : members) {
    std::vector<uint8_t> f;
    PutVint(f, 2);                                                           // file header
    PutVint(f, 0x0002);                                                      // a data area follows
    PutVint(f, m.Folder ? 0 : m.Data.size());                                // data size
    // 0x0002 is always set to match the time that is always written; 0x0004 is set only for files,
    // which alone get the CRC below; 0x0001 marks folders.
    PutVint(f, (m.Folder ? 0x0001 : 0) | 0x0002 | (m.Folder ? 0 : 0x0004));  // file flags
    PutVint(f, m.Folder ? 0 : m.Data.size());                                // unpacked size
    PutVint(f, m.Folder ? 040755 : m.UnixMode);                              // attributes
    AppendLE<uint32_t>(f, 1735689600);  // 2025-01-01 00:00:00 UTC
    if (!m.Folder) AppendLE<uint32_t>(f, Crc(m.Data));
    PutVint(f, 0);  // compression: version 0, stored
    PutVint(f, 1);  // Unix
    PutVint(f, m.Name.size());
    PutBytes(f, m.Name);
    PutRar5Header(out, f);
    // Folders carry no data bytes and announce a data size of 0.
    if (!m.Folder) PutBytes(out, m.Data);
  }
  // End-of-archive header: type 5 with zero header and end flags, CRC-protected like the others.
  PutRar5Header(out, {5, 0, 0});  // end of archive
  return out;
}

}  // namespace ds::testing
