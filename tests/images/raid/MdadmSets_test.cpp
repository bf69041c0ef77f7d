// Sets built by the kernel's md driver: mdadm makes RAID 0, 1, 5 and 6 arrays over loop
// devices attached to temporary member files, the test writes a pattern through /dev/mdN and
// reads the array back, then stops it and reads the member files with our reader. Needs root,
// the md driver (/proc/mdstat), mdadm, losetup and /dev/loop-control; skips elsewhere. Only
// the arrays and loop devices the test made are ever stopped or detached.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "images/raid/DrvMan_Raid.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/LoopDevices.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::PatternBytes;
using testing::ReadRange;
using testing::TempFolder;

constexpr int64_t kMemberSize = 3 << 20;

// Why md arrays cannot be made here; empty when they can.
std::string MdArraysUnavailable() {
  std::error_code ec;
  if (!std::filesystem::exists("/proc/mdstat", ec)) {
    return "the kernel has no md driver loaded (no /proc/mdstat; `modprobe md_mod` loads it "
           "where it exists): mdadm sets cannot be made here; the sets generated from the layout "
           "definitions (RaidStream tests) cover the layouts";
  }
  if (!testing::HaveTool("mdadm")) return "mdadm is not installed";
  return LoopDevicesUnavailable();
}

// The first md unit the kernel does not know yet, as "/dev/mdN".
std::string FreeMdNode() {
  std::error_code ec;
  for (int n = 100; n < 127; ++n) {
    if (!std::filesystem::exists("/sys/block/md" + std::to_string(n), ec)) {
      return "/dev/md" + std::to_string(n);
    }
  }
  return "";
}

// An array this test made: stopped, and the superblocks --create wrote cleared (so that nothing
// assembles it again from the loop devices), when the object goes.
class ScopedMdArray {
 public:
  ScopedMdArray(std::string node, std::vector<std::string> members)
      : FNode(std::move(node)), FMembers(std::move(members)) {}
  ~ScopedMdArray() {
    if (!FMade) return;
    if (RunProgram({"mdadm", "--stop", FNode}).exit_code != 0) {
      ADD_FAILURE() << "mdadm --stop " << FNode
                    << " failed: see /proc/mdstat for an array left behind";
      return;
    }
    if (!FSuperblocks) return;  // a built array has none
    for (const std::string& member : FMembers) {
      RunProgram({"mdadm", "--zero-superblock", member});
    }
  }
  ScopedMdArray(const ScopedMdArray&) = delete;
  ScopedMdArray& operator=(const ScopedMdArray&) = delete;

  // mdadm's mode ("--build" or "--create") and options before the members; true when the
  // array runs.
  // --create adds a version 1.0 superblock (at the members' ends, the data from offset 0) and
  // --assume-clean (zero-filled members have consistent parity already).
  bool Make(const std::string& mode, const std::string& options) {
    std::vector<std::string> args = {"mdadm", mode, FNode, "--run"};
    std::istringstream words(options);
    for (std::string word; words >> word;) args.push_back(word);
    if (mode == "--create") {
      args.emplace_back("--metadata=1.0");
      if (options.find("--level=0") == std::string::npos) args.emplace_back("--assume-clean");
    }
    args.push_back("--raid-devices=" + std::to_string(FMembers.size()));
    args.insert(args.end(), FMembers.begin(), FMembers.end());
    FSuperblocks = mode == "--create";
    const bool runs = RunProgram(args).exit_code == 0;
    // The unit was free before (FreeMdNode): whatever holds it now, a failed attempt
    // included, was made here.
    std::error_code ec;
    FMade = runs || std::filesystem::exists("/sys/block/" + Unit(), ec);
    return runs;
  }
  const std::string& Node() const { return FNode; }
  std::string Unit() const { return std::filesystem::path(FNode).filename().string(); }

 private:
  std::string FNode;
  std::vector<std::string> FMembers;
  bool FMade = false;         // the unit exists because of this object
  bool FSuperblocks = false;  // the members carry superblocks (--create)
};

struct MdCase {
  const char* name;
  const char* mode;     // "--build" (no superblock) or "--create"
  const char* options;  // level, chunk, layout (separated by spaces)
  size_t members;
  // Our entry: RAID type index (0 JBOD, 1 RAID 0, 2 RAID 5, 3 RAID 6), stripe in KiB, special
  // values and the synchronous flag.
  int32_t type_index, stripe_k, special1, special2;
  bool sync;
  // Members read as missing, one at a time (the RAID 5 placeholder).
  std::vector<int32_t> missing;
};

// Writes the pattern through the array and reads the array back; empty on failure.
std::vector<uint8_t> WriteAndReadArray(const std::string& node, uint32_t seed) {
  const std::string unit = std::filesystem::path(node).filename().string();
  std::ifstream size_file("/sys/block/" + unit + "/size");
  int64_t sectors = 0;
  if (!(size_file >> sectors) || sectors <= 0) return {};
  const std::vector<uint8_t> pattern = PatternBytes(static_cast<size_t>(sectors) * 512, seed);
  {
    std::fstream out(node, std::ios::in | std::ios::out | std::ios::binary);
    if (!out) return {};
    out.write(reinterpret_cast<const char*>(pattern.data()), std::ssize(pattern));
    out.flush();
    if (!out) return {};
  }
  std::vector<uint8_t> back(pattern.size());
  std::ifstream in(node, std::ios::binary);
  in.read(reinterpret_cast<char*>(back.data()), std::ssize(back));
  if (in.gcount() != std::ssize(back) || back != pattern) return {};
  return back;
}

TEST(MdadmSets, OurReaderOverTheMemberFilesReadsWhatTheMdDriverReads) {
  if (const std::string why = MdArraysUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // The RAID 5 layouts map to start (M-1 for left, 0 for right), helix (-1 / +1) and the
  // synchronous flag (symmetric); RAID 6 with start 0. A mirror is a RAID 5 of two members.
  const std::vector<MdCase> cases = {
      {"RAID 0, 64K", "--build", "--level=0 --chunk=64", 3, 1, 64, 0, 0, false, {}},
      {"RAID 0, 16K", "--create", "--level=0 --chunk=16", 4, 1, 16, 0, 0, false, {}},
      {"RAID 1", "--build", "--level=1", 2, 2, 64, 1, -1, true, {0, 1}},
      {"RAID 5 left-symmetric",
       "--create",
       "--level=5 --chunk=64 --layout=left-symmetric",
       4,
       2,
       64,
       3,
       -1,
       true,
       {1}},
      {"RAID 5 left-asymmetric",
       "--create",
       "--level=5 --chunk=32 --layout=left-asymmetric",
       3,
       2,
       32,
       2,
       -1,
       false,
       {0}},
      {"RAID 5 right-symmetric",
       "--create",
       "--level=5 --chunk=16 --layout=right-symmetric",
       5,
       2,
       16,
       0,
       1,
       true,
       {4}},
      {"RAID 5 right-asymmetric",
       "--create",
       "--level=5 --chunk=64 --layout=right-asymmetric",
       4,
       2,
       64,
       0,
       1,
       false,
       {2}},
      {"RAID 6 left-symmetric",
       "--create",
       "--level=6 --chunk=64 --layout=left-symmetric",
       4,
       3,
       64,
       0,
       0,
       true,
       {3}},
      {"RAID 6 left-asymmetric",
       "--create",
       "--level=6 --chunk=16 --layout=left-asymmetric",
       5,
       3,
       16,
       0,
       0,
       false,
       {1}},
  };
  uint32_t seed = 1;
  for (const MdCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::vector<std::string> files;
    for (size_t i = 0; i < c.members; ++i) {
      // Zero-filled (sparse) members.
      files.push_back((folder.path() / ("m" + std::to_string(i) + ".dd")).string());
      std::ofstream(files.back(), std::ios::binary).close();
      std::filesystem::resize_file(files.back(), kMemberSize);
    }
    std::vector<uint8_t> md_bytes;
    {
      std::vector<std::unique_ptr<ScopedLoopDevice>> loops;
      std::vector<std::string> nodes;
      for (const std::string& file : files) {
        loops.push_back(std::make_unique<ScopedLoopDevice>(file, std::vector<std::string>{},
                                                           /*writable=*/true));
        ASSERT_FALSE(loops.back()->Node().empty())
            << "losetup could not attach a loop device (exit " << loops.back()->Attach().exit_code
            << ")";
        nodes.push_back(loops.back()->Node());
      }
      const std::string node = FreeMdNode();
      ASSERT_FALSE(node.empty()) << "no free md unit between md100 and md126";
      ScopedMdArray array(node, nodes);
      ASSERT_TRUE(array.Make(c.mode, c.options)) << "mdadm " << c.mode << " failed on " << node;
      md_bytes = WriteAndReadArray(array.Node(), seed++);
      ASSERT_FALSE(md_bytes.empty()) << "the pattern did not go through " << node;
    }  // the array stops, then the loop devices are detached

    for (int32_t missing = -1; missing < static_cast<int32_t>(c.members); ++missing) {
      if (missing >= 0 && std::find(c.missing.begin(), c.missing.end(), missing) == c.missing.end())
        continue;
      SCOPED_TRACE(::testing::Message() << "member missing: " << missing);
      auto entry = TDriveDataEntRaid::CreatewData("md", c.type_index, c.stripe_k, c.special1,
                                                  c.special2, c.sync, false);
      for (size_t i = 0; i < files.size(); ++i) {
        if (static_cast<int32_t>(i) == missing) {
          entry->dderRaidSegments().push_back(
              std::make_unique<TRaidSegment5MissingDrive>(kMemberSize));
        } else {
          entry->dderRaidSegments().push_back(std::make_unique<TRaidSegmentImage>(files[i], -1));
        }
      }
      std::unique_ptr<TDataStream> set = entry->RequestDriveStream(nullptr);
      ASSERT_NE(set, nullptr);
      // The md driver keeps its superblock (metadata 1.0) and the rest of the last chunk at
      // each member's end: the array is shorter than our set of the whole member files.
      ASSERT_GE(set->Size(), std::ssize(md_bytes));
      EXPECT_TRUE(ReadRange(*set, 0, static_cast<int64_t>(md_bytes.size()), 77777) == md_bytes);
    }
  }
}

}  // namespace
}  // namespace ds
