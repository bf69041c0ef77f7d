// Fuzz target of the Cellebrite XML report reader: arbitrary bytes as a report beside a
// folder of one stored file, opened and imported. The pull parser must stay within its
// bounds, load nothing from outside and leave every imported entry freed with the list.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/cellebrite/CellebriteImageStream.h"

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const std::string report =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ReportIndex>\n"
      "<Image><fullpath>\\DCIM\\Camera\\a.jpg</fullpath><id>a.jpg</id><path>files\\</path>"
      "<fileSize>3</fileSize><created>1000000000</created><accessed>1</accessed>"
      "<written>2</written><deleted>5</deleted><changed>3</changed><category>2</category>"
      "<hash>00112233445566778899aabbccddeeff</hash></Image>\n"
      "<Movie><fullpath>b.mp4</fullpath><id>..\\a.jpg</id><path></path></Movie>\n"
      "<Contact><name>x</name></Contact>\n</ReportIndex>\n";
  const std::string entities =
      "<?xml version=\"1.0\"?><!DOCTYPE ReportIndex [<!ENTITY a \"aaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;\">]><ReportIndex><image><fullpath>&b;&b;</fullpath></image></ReportIndex>";
  return {std::vector<uint8_t>(report.begin(), report.end()),
          std::vector<uint8_t>(entities.begin(), entities.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;
  static const bool kStored = [] {
    std::filesystem::create_directories(folder.Path() / "files");
    folder.Write("files/a.jpg", std::vector<uint8_t>{'a', 'b', 'c'});
    return true;
  }();
  (void)kStored;
  const std::string path = folder.Write("Report.xml", data, size);
  auto report = ds::CreateDataStream<ds::TCellebriteImageStream>();
  if (!report->Open2(path, nullptr, true, false, false, nullptr)) return 0;
  auto image = ds::NewEntry<ds::TActualEntry>();
  ds::TListOfEntries list;
  report->ReadLogicalFileSystem(image.get(), &list, nullptr);
  list.ClearAndFreeItems();
  return 0;
}
