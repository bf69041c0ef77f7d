/*
 * Builds DMG images in memory for tests, together with the disk bytes a reader should produce from
 * them. BuildDMG encodes each table's runs into one shared data fork (verbatim, ADC, zlib or
 * bzip2) and records a big-endian "mish" block table per table. It wraps those tables in base64
 * inside a plist, then splits the fork into segments. Each segment file ends with a 512-byte
 * "koly" trailer, and the plist goes only into the first. Base64Lines and ADCCompress are
 * standalone encoders used for the plist data and the ADC runs.
 */
#include "tests/images/dmg/DMGFixtures.h"

#include <algorithm>

#include "tests/images/support/ImageFixtures.h"

namespace ds::testing {
namespace {

// Sector size in bytes, used both for run counts and for the length of the expected disk.
constexpr uint64_t kSector = 512;

// Writes the low `bytes` bytes of v big-endian at `at`: v = 0x0102 with bytes = 4 gives 00 00 01
// 02. b must already hold at + bytes bytes.
void Be(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
  }
}

// One 40-byte run entry as MishTable lays it out.
struct EncodedRun {
  uint32_t type;
  uint64_t sector;  // from the table's first sector
  uint64_t count;
  uint64_t offset;  // from the table's data start
  uint64_t length;
};

// A 204-byte header followed by 40 bytes per run. extra_count is added to the stored run count so
// a table can claim more or fewer runs than it holds: 3 runs with extra_count -1 store 2.
std::vector<uint8_t> MishTable(uint64_t first_sector, uint64_t sectors, uint64_t data_start,
                               const std::vector<EncodedRun>& runs, int32_t extra_count) {
  std::vector<uint8_t> t(204 + 40 * runs.size(), 0);
  std::copy_n("mish", 4, t.begin());
  Be(t, 4, 1, 4);
  Be(t, 8, first_sector, 8);
  Be(t, 16, sectors, 8);
  Be(t, 24, data_start, 8);
  Be(t, 32, 2048, 4);
  // The detour through int64_t lets a negative extra_count subtract before the result is cut to 4
  // bytes.
  Be(t, 200, static_cast<uint64_t>(static_cast<int64_t>(runs.size()) + extra_count), 4);
  for (size_t i = 0; i < runs.size(); ++i) {
    const size_t at = 204 + 40 * i;
    // The 4 bytes after the type stay zero; sector, count, offset and length follow as 8-byte
    // fields.
    Be(t, at, runs[i].type, 4);
    Be(t, at + 8, runs[i].sector, 8);
    Be(t, at + 16, runs[i].count, 8);
    Be(t, at + 24, runs[i].offset, 8);
    Be(t, at + 32, runs[i].length, 8);
  }
  return t;
}

// running is the segment's start within the whole fork, fork_length its share of it, and number
// and count the segment's 1-based index and the total. The XML offset is relative to this
// segment's file.
std::vector<uint8_t> Trailer(uint64_t running, uint64_t fork_length, uint32_t number,
                             uint32_t count, uint64_t xml_offset, uint64_t xml_length,
                             uint64_t sectors) {
  std::vector<uint8_t> k(512, 0);
  std::copy_n("koly", 4, k.begin());
  Be(k, 4, 4, 4);
  Be(k, 8, 512, 4);
  Be(k, 12, 1, 4);
  Be(k, 16, running, 8);
  Be(k, 24, 0, 8);
  Be(k, 32, fork_length, 8);
  Be(k, 56, number, 4);
  Be(k, 60, count, 4);
  // A fixed 16-byte pattern, the same in every segment's trailer.
  for (size_t i = 0; i < 16; ++i) k[64 + i] = static_cast<uint8_t>(0xA0 + i);
  Be(k, 216, xml_offset, 8);
  Be(k, 224, xml_length, 8);
  Be(k, 488, 1, 4);
  Be(k, 492, sectors, 8);
  return k;
}

}  // namespace

// Standard base64 with '=' padding, split into lines of 52 characters, each preceded by a newline
// and four tabs. A final newline and four tabs close it, so empty data yields only that ending.
std::string Base64Lines(const std::vector<uint8_t>& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t a = data[i];
    const uint32_t b = i + 1 < data.size() ? data[i + 1] : 0;
    const uint32_t c = i + 2 < data.size() ? data[i + 2] : 0;
    const uint32_t v = (a << 16) | (b << 8) | c;
    plain += kAlphabet[(v >> 18) & 63];
    plain += kAlphabet[(v >> 12) & 63];
    // With one byte left in the last group, both of its last two characters become '='.
    plain += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    plain += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  std::string lines;
  for (size_t i = 0; i < plain.size(); i += 52) {
    lines += "\n\t\t\t\t" + plain.substr(i, 52);
  }
  return lines + "\n\t\t\t\t";
}

// Greedy encoder: at each position it tries a fixed set of distances and takes the longest match,
// up to 67 bytes. Worthwhile matches become copy codes, and everything else collects as literals.
std::vector<uint8_t> ADCCompress(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> literal;
  const auto flush = [&] {
    // Literals go out in chunks of at most 128, each headed by 0x80 | (n - 1): 300 literals become
    // chunks of 128, 128 and 44 with headers 0xFF, 0xFF, 0xAB.
    for (size_t i = 0; i < literal.size(); i += 128) {
      const size_t n = std::min<size_t>(128, literal.size() - i);
      out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
      out.insert(out.end(), literal.begin() + static_cast<long>(i),
                 literal.begin() + static_cast<long>(i + n));
    }
    literal.clear();
  };
  size_t i = 0;
  while (i < data.size()) {
    size_t best_len = 0, best_dist = 0;
    for (size_t dist : {1, 2, 3, 8, 64, 700, 1024, 4096, 65536}) {
      // Distances reaching before the start are skipped. A match may overlap what it copies, so
      // distance 1 repeats a single byte.
      if (dist > i) continue;
      size_t len = 0;
      while (len < 67 && i + len < data.size() && data[i + len] == data[i + len - dist]) ++len;
      if (len > best_len) {
        best_len = len;
        best_dist = dist;
      }
    }
    // A 3-byte match only pays off in the two-byte form, which reaches distances up to 1024.
    if (best_len >= 4 || (best_len == 3 && best_dist <= 1024)) {
      flush();
      // Length 3 to 18 and distance 1 to 1024: length 5 at distance 2 gives d = 1 and the bytes
      // 0x08 0x01.
      if (best_dist <= 1024 && best_len <= 18) {
        // 00LLLLdd dddddddd: length L + 3, distance d + 1.
        const size_t d = best_dist - 1;
        out.push_back(static_cast<uint8_t>(((best_len - 3) << 2) | (d >> 8)));
        out.push_back(static_cast<uint8_t>(d & 0xFF));
      } else {
        // 01LLLLLL dddddddd dddddddd: length L + 4, distance d + 1.
        const size_t d = best_dist - 1;
        // Length 4 to 67 in six bits, distance up to 65536 in sixteen.
        out.push_back(static_cast<uint8_t>(0x40 | (best_len - 4)));
        out.push_back(static_cast<uint8_t>(d >> 8));
        out.push_back(static_cast<uint8_t>(d & 0xFF));
      }
      i += best_len;
    } else {
      literal.push_back(data[i++]);
    }
  }
  // Emits any literals left after the last match.
  flush();
  return out;
}

// Sectors restart at 0 in each table, while first_sector carries each table's place on the whole
// disk. The result holds the segment files and the expected disk.
DMGImage BuildDMG(const std::vector<DMGTableSpec>& tables, int32_t segments) {
  DMGImage image;
  std::vector<uint8_t> fork;
  std::vector<std::vector<uint8_t>> mish;
  uint64_t first_sector = 0;
  for (const DMGTableSpec& table : tables) {
    const uint64_t data_start = fork.size();
    std::vector<EncodedRun> runs;
    uint64_t sector = 0;
    for (const DMGRunSpec& spec : table.runs) {
      const uint64_t count =
          spec.type == 0x80000007 || spec.sectors != 0 ? spec.sectors : spec.data.size() / kSector;
      // The bytes given as stored are taken where they are: a run of 64 MiB is not copied.
      std::vector<uint8_t> made;
      if (spec.stored.empty()) {
        switch (spec.type) {
          case 0:
          case 2:
            break;
          case 0x80000004:
            made = ADCCompress(spec.data);
            break;
          case 0x80000005:
            made = ZLibCompress(spec.data);
            break;
          case 0x80000006:
            made = BZip2Compress(spec.data);
            break;
          default:
            break;
        }
      }
      // Type 1 and any unlisted type without stored bytes put their data into the fork verbatim.
      const bool as_data = spec.stored.empty() && spec.type != 0 && spec.type != 2 &&
                           spec.type != 0x80000004 && spec.type != 0x80000005 &&
                           spec.type != 0x80000006;
      // Stored bytes take precedence, then verbatim data, then the encoded bytes.
      const std::vector<uint8_t>& stored = !spec.stored.empty() ? spec.stored
                                           : as_data            ? spec.data
                                                                : made;
      // Zero and ignored runs point at where the fork stands, as images write them: a trailing
      // one points one past the fork's end.
      runs.push_back({spec.type, sector, count, fork.size() - data_start,
                      spec.claimed_length != 0 ? spec.claimed_length : stored.size()});
      fork.insert(fork.end(), stored.begin(), stored.end());
      // In the expected disk, types 0 and 2 read as zeros, and types 1 and the three compressed
      // types as their data. Any other type fills its sectors with 0xEE.
      if (spec.type == 0 || spec.type == 2 || spec.type == 1 || spec.type == 0x80000004 ||
          spec.type == 0x80000005 || spec.type == 0x80000006) {
        if (spec.type == 0 || spec.type == 2) {
          image.disk.insert(image.disk.end(), count * kSector, 0);
        } else {
          image.disk.insert(image.disk.end(), spec.data.begin(), spec.data.end());
        }
      } else {
        image.disk.insert(image.disk.end(), count * kSector, 0xEE);  // unreadable
      }
      sector += count;
    }
    // Every table ends with two entries of types 0x7FFFFFFE and 0xFFFFFFFF, with no sectors, at
    // the fork's current end.
    runs.push_back({0x7FFFFFFE, sector, 0, fork.size() - data_start, 0});
    runs.push_back({0xFFFFFFFF, sector, 0, fork.size() - data_start, 0});
    // The table's sector total is the sum of its run counts, and the next table starts where this
    // one ends.
    mish.push_back(MishTable(first_sector, sector, data_start, runs, table.extra_count));
    first_sector += sector;
  }

  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n"
      "\t\t<key>blkx</key>\n\t\t<array>\n";
  for (size_t i = 0; i < mish.size(); ++i) {
    xml += "\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n";
    xml += "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>part " + std::to_string(i) +
           " (Apple_HFS : " + std::to_string(i + 1) + ")</string>\n";
    xml += "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>" + Base64Lines(mish[i]) + "</data>\n";
    xml += "\t\t\t\t<key>ID</key>\n\t\t\t\t<string>" + std::to_string(i) + "</string>\n";
    xml += "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>part " + std::to_string(i) +
           " (Apple_HFS : " + std::to_string(i + 1) + ")</string>\n\t\t\t</dict>\n";
  }
  xml += "\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";

  // A segment count below 1 counts as 1, and each piece is the ceiling of the fork's size over the
  // count. A 10-byte fork in 3 segments splits 4, 4, 2; a 2-byte fork in 3 splits 1, 1, 0.
  const auto count = static_cast<size_t>(std::max(segments, 1));
  const size_t piece = (fork.size() + count - 1) / count;
  size_t start = 0;
  for (size_t k = 0; k < count; ++k) {
    const size_t end = std::min(fork.size(), start + piece);
    // One segment takes the whole fork as it is, without a copy (the loop then ends).
    std::vector<uint8_t> file;
    if (count == 1) {
      file.swap(fork);
    } else {
      file.assign(fork.begin() + static_cast<long>(start), fork.begin() + static_cast<long>(end));
    }
    uint64_t xml_offset = 0, xml_length = 0;
    // The plist follows the first segment's share of the fork, so its offset is that share's
    // length.
    if (k == 0) {
      xml_offset = file.size();
      xml_length = xml.size();
      file.insert(file.end(), xml.begin(), xml.end());
    }
    // Every trailer carries the sector total of all tables.
    const std::vector<uint8_t> trailer =
        Trailer(start, end - start, static_cast<uint32_t>(k + 1), static_cast<uint32_t>(count),
                xml_offset, xml_length, first_sector);
    file.insert(file.end(), trailer.begin(), trailer.end());
    image.files.push_back(std::move(file));
    start = end;
  }
  return image;
}

}  // namespace ds::testing
