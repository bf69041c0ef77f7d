// Fuzz target of VMDK disks: arbitrary bytes as a disk file (sparse header, descriptor text or
// bare flat file) beside a small flat extent and a valid sparse extent, and again as the
// parent "p.vmdk" (so chains that name themselves come up). Opening must succeed or fail
// cleanly, and reads stay within the buffer and the disk size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/vmdk/VDMImageStream.h"

namespace {

void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// A monolithic sparse disk of 8 grains of 8 sectors: header, descriptor in sector 1, directory
// in sector 2, table in sectors 3 to 6, grains 0 and 2 allocated. With markers (and compressed
// grains), each grain starts with a grain marker of size 0, which no grain's read may take as
// its data.
std::vector<uint8_t> SparseDisk(bool markers, const std::string& hint) {
  std::vector<uint8_t> d(512 * 23, 0);
  Put(d, 0, 0x564D444B, 4);
  Put(d, 4, 1, 4);
  Put(d, 8, markers ? 0x30003 : 0x3, 4);
  Put(d, 12, 64, 8);  // capacity
  Put(d, 20, 8, 8);   // grain size
  Put(d, 28, 1, 8);   // descriptor
  Put(d, 36, 1, 8);
  Put(d, 44, 512, 4);
  Put(d, 48, 2, 8);  // redundant directory
  Put(d, 56, 2, 8);  // directory
  std::string text = "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\ncreateType=\"" +
                     std::string(markers ? "streamOptimized" : "monolithicSparse") + "\"\n";
  if (!hint.empty()) text += "parentFileNameHint=\"" + hint + "\"\n";
  text += "RW 64 SPARSE \"disk.vmdk\"\n";
  text.resize(std::min<size_t>(text.size(), 512));
  std::copy(text.begin(), text.end(), d.begin() + 512);
  Put(d, 2 * 512, 3, 4);
  Put(d, 3 * 512, 7, 4);
  Put(d, 3 * 512 + 8, 15, 4);
  for (size_t i = 7 * 512; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7);
  if (markers) {
    Put(d, 7 * 512, 0, 8);
    Put(d, 7 * 512 + 8, 0, 4);
    Put(d, 15 * 512, 16, 8);
    Put(d, 15 * 512 + 8, 0, 4);
  }
  return d;
}

// The stream-optimised disk with its first two grains compressed, one sector each, so that a
// read of both decodes them side by side.
std::vector<uint8_t> CompressedDisk() {
  std::vector<uint8_t> d = SparseDisk(true, "");
  Put(d, 77, 1, 2);           // deflate
  Put(d, 3 * 512 + 4, 9, 4);  // grain 1 at sector 9
  for (const size_t sector : {7, 9}) {
    std::vector<uint8_t> grain(4096);
    for (size_t i = 0; i < grain.size(); ++i) grain[i] = static_cast<uint8_t>(i / 64 + sector);
    std::vector<uint8_t> packed(compressBound(grain.size()));
    uLongf packed_size = packed.size();
    compress2(packed.data(), &packed_size, grain.data(), grain.size(), 6);
    Put(d, sector * 512, sector == 7 ? 0 : 8, 8);
    Put(d, sector * 512 + 8, packed_size, 4);
    std::copy_n(packed.begin(), std::min<size_t>(packed_size, 1000), d.begin() + sector * 512 + 12);
  }
  return d;
}

std::vector<uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(SparseDisk(false, ""));
  seeds.push_back(SparseDisk(true, ""));
  seeds.push_back(CompressedDisk());
  // The compressed disk with its flags cleared (the algorithm still says deflate), and with
  // the algorithm cleared as well (the descriptor still says streamOptimized).
  std::vector<uint8_t> unmarked = CompressedDisk();
  Put(unmarked, 8, 0, 4);
  seeds.push_back(unmarked);
  Put(unmarked, 77, 0, 2);
  seeds.push_back(unmarked);
  // Zeroed grains: grain 1's entry 1 with the flag; a capacity below the descriptor's.
  std::vector<uint8_t> zeroed = SparseDisk(false, "");
  Put(zeroed, 8, 0x7, 4);
  Put(zeroed, 3 * 512 + 4, 1, 4);
  seeds.push_back(zeroed);
  std::vector<uint8_t> no_capacity = SparseDisk(false, "");
  Put(no_capacity, 12, 0, 8);
  seeds.push_back(no_capacity);
  seeds.push_back(SparseDisk(false, "p.vmdk"));
  seeds.push_back(Text(
      "# Disk DescriptorFile\nversion=1\ncreateType=\"twoGbMaxExtentFlat\"\nRW 8 FLAT \"x.bin\" "
      "0\nRW 4 FLAT \"../x.bin\" 0\nRW 2 FLAT \"/etc/passwd\" 0\n"));
  seeds.push_back(Text(
      "# Disk DescriptorFile\nversion=1\ncreateType=\"twoGbMaxExtentSparse\"\nparentFileNameHint="
      "\"p.vmdk\"\nRW 64 SPARSE \"s001.vmdk\"\nRW 64 SPARSE \"s001.vmdk\"\n"));
  std::vector<uint8_t> boot(1024 + 17, 0x41);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  seeds.push_back(boot);
  // qemu-img's sparse and stream-optimised disks.
  for (const char* subformat : {"monolithicSparse", "streamOptimized"}) {
    std::vector<uint8_t> made =
        ds::fuzzing::ToolImage(std::string("qemu-img convert -q -f raw -O vmdk -o subformat=") +
                                   subformat + " disk.raw out.vmdk",
                               "out.vmdk");
    if (!made.empty()) seeds.push_back(std::move(made));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Failures are logged to the trace, which needs the process-wide objects.
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;
  static const bool kExtents = [] {
    folder.Write("x.bin", std::vector<uint8_t>(4096, 'x'));
    folder.Write("s001.vmdk", SparseDisk(false, ""));
    return true;
  }();
  (void)kExtents;

  const std::vector<uint8_t> bytes(data, data + size);
  std::string text(bytes.begin(), bytes.end());
  const ds::TVDMK_VOLUME_HEADER parsed = ds::ParseVmdkDescriptor(text);
  if (parsed.SectorCount < 0) std::abort();

  const std::string path = folder.Write("disk.vmdk", bytes);
  folder.Write("p.vmdk", bytes);
  auto vmdk = ds::CreateDataStream<ds::TVDMImageStream>();
  const bool opened = vmdk->Open2(path, nullptr, true, true, false, nullptr);
  if (opened != (vmdk->GetInitStatus() == 0)) std::abort();
  if (opened && vmdk->SnapshotCount() > ds::kMaxVmdkChainDepth + 1) std::abort();
  if (opened && vmdk->Size() > 0) {
    std::vector<uint8_t> buffer(8192);
    for (const int64_t at :
         {int64_t{0}, static_cast<int64_t>(size) * 509 % vmdk->Size(), vmdk->Size() - 1}) {
      ds::fuzzing::CheckReadWithin(*vmdk, at, buffer);
    }
  }
  return 0;
}
