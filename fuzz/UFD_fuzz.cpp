// Fuzz target of the UFD extraction reader: the first byte chooses what the rest is.
//   0: a "metadata.msgpack" document for the time table;
//   1: a ".ufd" description beside a small TAR dump, opened and listed;
//   2: the TAR dump of a fixed description, opened and listed, so that metadata documents
//      inside it are read and applied on the worker threads.
// Nothing may read out of bounds, allocate without bound or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/ufd/UFDImageStream.h"
#include "images/ufd/UFDMetadata.h"

namespace {

// A ustar member header of a regular file of size bytes.
void PutTarMember(std::vector<uint8_t>& tar, const std::string& name,
                  const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> header(512, 0);
  std::memcpy(header.data(), name.data(), std::min<size_t>(name.size(), 99));
  std::snprintf(reinterpret_cast<char*>(&header[100]), 8, "%07o", 0644);
  std::snprintf(reinterpret_cast<char*>(&header[108]), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char*>(&header[116]), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char*>(&header[124]), 12, "%011o",
                static_cast<unsigned>(bytes.size()));
  std::snprintf(reinterpret_cast<char*>(&header[136]), 12, "%011o", 1700000000u);
  header[156] = '0';
  std::memcpy(&header[257],
              "ustar\0"
              "00",
              8);
  std::memset(&header[148], ' ', 8);
  unsigned sum = 0;
  for (const uint8_t b : header) sum += b;
  std::snprintf(reinterpret_cast<char*>(&header[148]), 8, "%06o", sum);
  tar.insert(tar.end(), header.begin(), header.end());
  tar.insert(tar.end(), bytes.begin(), bytes.end());
  tar.resize((tar.size() + 511) / 512 * 512, 0);
}

std::vector<uint8_t> SmallTar() {
  // {"a.txt": {"mtime": 1, "atime": 2}}
  const std::vector<uint8_t> metadata = {0x81, 0xA5, 'a', '.', 't', 'x', 't',  0x82,
                                         0xA5, 'm',  't', 'i', 'm', 'e', 0x01, 0xA5,
                                         'a',  't',  'i', 'm', 'e', 0x02};
  std::vector<uint8_t> tar;
  PutTarMember(tar, "metadata1/metadata.msgpack", metadata);
  PutTarMember(tar, "filesystem1/a.txt", {'a'});
  tar.resize(tar.size() + 1024, 0);
  return tar;
}

void ListImage(const std::string& ufd, const std::string& dump) {
  auto stream = ds::CreateDataStream<ds::TUEFDImageStream>();
  if (!stream->Open2(ufd, nullptr, true, false, false, nullptr)) return;
  std::vector<uint8_t> buffer(4096);
  ds::fuzzing::CheckReadWithin(*stream, 0, buffer);
  auto top = ds::NewEntry<ds::TActualEntry>();
  auto image = ds::NewEntry<ds::TActualEntry>();
  image->SetEntryNameUTF8("x.ufd");
  image->SetStatus({ds::dstFolder});
  image->SetDataInfo(ds::TRealFileInfo::Create(dump).release());
  top->AddChild(image.get());
  ds::TListOfEntries list;
  stream->ReadLogicalFileSystem(image.get(), &list, nullptr);
  list.ClearAndFreeItems();
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<uint8_t> metadata = {0};
  const std::vector<uint8_t> tar = SmallTar();
  metadata.insert(metadata.end(), tar.begin() + 512, tar.begin() + 512 + 22);
  const std::string text = "[Dumps]\r\nFileDump=dump.tar\r\n[FileDump]\r\nType=TARFOLDER\r\n";
  std::vector<uint8_t> description = {1};
  description.insert(description.end(), text.begin(), text.end());
  std::vector<uint8_t> dump = {2};
  dump.insert(dump.end(), tar.begin(), tar.end());
  return {metadata, description, dump};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    const auto table = ds::ParseUFDMetadata(std::span<const uint8_t>(data, size));
    if (table && size == 0) std::abort();
    return 0;
  }
  const std::string text = "[Dumps]\r\nFileDump=dump.tar\r\n[FileDump]\r\nType=TARFOLDER\r\n";
  std::string ufd;
  std::string dump;
  if (mode == 1) {
    ufd = folder.Write("x.ufd", data, size);
    dump = folder.Write("dump.tar", SmallTar());
  } else {
    ufd = folder.Write("x.ufd", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    dump = folder.Write("dump.tar", data, size);
  }
  ListImage(ufd, dump);
  return 0;
}
