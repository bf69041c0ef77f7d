// Fuzz target of the Nuix file-safe reader: the library beside the fuzz program
// (fakelibs/FuzzNuixSafe.cpp) answers every call from the input, so the counts, ids, name
// lengths, texts, sizes and read counts the reader gets are arbitrary. Opening, the tree,
// reads and properties must stay within their buffers and bounds, and end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/metadata/PropertyList.h"
#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/nuix/NUIXImageStream.h"
#include "images/nuix/NuixBinding.h"
#include "platform/DynamicLibrary.h"

namespace {

using SetScript = void(const uint8_t*, size_t);

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (const int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  return {
      // Scripts of answers in call order: the open, the root's folder and file counts, the
      // files' ids and name lengths, names, sizes, times, then the folders.
      Bytes({0, 1, 2, 1, 3, 2, 0, 0, 3, 3, 'a', 0, 'b', 0, 'c', 0, 1, 0x10, 0, 0, 0}),
      Bytes({0, 127, 0xFF, 0xFF, 0xFF, 0x7F, 127, 0, 0, 0, 0x80}),
      Bytes({0, 2, 0, 5, 4, 6, 4, 0, 1, 1, 'x', 0, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0}),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static ds::DynamicLibrary library =
      ds::DynamicLibrary(ds::ProgramFolderFile(ds::kNuixLibraryFile));
  static SetScript* set_script = library.EntryPoint<SetScript>("FuzzNuixSetScript");
  // Built beside the fuzz programs: without it the target tests nothing.
  if (set_script == nullptr || !ds::NuixFileSafeLoaded()) std::abort();
  static const ds::fuzzing::FuzzFolder folder;
  static const std::string safe_file = folder.Write("case.mfs01", std::vector<uint8_t>{0});

  set_script(data, size);
  auto safe = ds::CreateDataStream<ds::TNUIXImageStream>();
  const bool opened = safe->Open2(safe_file, nullptr, true, false, false, nullptr);
  if (opened != (safe->GetInitStatus() == 0)) std::abort();
  if (opened) {
    auto root = ds::NewEntry<ds::TActualEntry>();
    ds::TListOfEntries list;
    safe->ReadLogicalFileSystem(root.get(), &list, nullptr);
    std::vector<uint8_t> buffer(20000);
    for (int32_t i = 0; i < list.Count() && i < 64; ++i) {
      ds::TDataEntry* entry = list[i];
      ds::TDataInfo* info = entry->DataInfo();
      // The library may report any size, a negative one too: the last byte's position is
      // taken only where there is one, and nothing may be read at or past the size.
      const int64_t logical = entry->LogicalSize();
      for (const int64_t at : {int64_t{0}, int64_t{700}, logical > 0 ? logical - 1 : int64_t{0}}) {
        safe->SetPosition(at);
        const int32_t got = safe->Read(info, buffer.data(), static_cast<int32_t>(buffer.size()));
        if (got < 0 || got > static_cast<int32_t>(buffer.size()) ||
            (got > 0 && (logical <= at || got > logical - at))) {
          std::abort();
        }
      }
      ds::TPropertyParent tree("x", nullptr);
      safe->ReadProperties(entry, &tree);
    }
    list.ClearAndFreeItems();
  }
  set_script(nullptr, 0);
  return 0;
}
