#pragma once
// ArchiveFolderTarget: the owner of an archive extractor that writes the extracted members
// into one folder, and never outside it. One thread at a time.
//   ArchiveFolderTarget target("/cases/17/export", /*overwrite=*/false);
//   if (target.Open() != 0) ...;
//   target.Attach(extractor);  extractor.ExtractAll();   // Attach sets the three events
//   for (const auto& o : target.Outcomes()) ...   // one line per member: written or why not
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "images/archives/ArchiveInterface.h"

namespace ds {

class ContainedFolder;
class TArchiveExtractor;
class TBaseEntry;
class TDataEntry;
class TFileStream;
class TStream;

// The most folder levels a member's path may have here: a deeper member is not written (its
// line says why), so that a name of tens of thousands of levels costs no walk of them per
// folder made.
inline constexpr int32_t kMaxExtractedFolderLevels = 256;

// Every member that is not a folder gets exactly one outcome line: written, or why not (its
// extraction failed, a file or a folder of that name is in the way, it was skipped, the archive
// never reached it, its path is deeper than kMaxExtractedFolderLevels, or it got no entry: it
// has no name at all, or its path passed the archive's folder budget).
//
// Nothing is ever written outside the folder. Names are made safe level by level: "." and
// ".." and empty names get a "_" in front, as do the reserved device names of Windows ("CON",
// "NUL", "COM1", ... also with an extension); a NUL byte becomes "_". Absolute paths cannot
// arise (every name is one level below its folder), symbolic links are never created (a link
// member becomes a regular file holding the link's target text) and never followed, not even
// ones already in the folder. An existing file is kept unless overwrite was asked for; the
// member is then reported as not written. A member whose extraction did not succeed leaves no
// file behind: its outcome says why. One thread at a time.
class ArchiveFolderTarget {
 public:
  struct Outcome {
    std::string Path;  // below the folder, "/" between levels, names as written
    bool Written = false;
    std::string Reason;  // why not, when not written
  };

  ArchiveFolderTarget(std::string folder, bool overwrite);
  ~ArchiveFolderTarget();

  // Opens the folder, which must exist: 0, or errno.
  int Open();
  // Sets the extractor's OnExtractEntry, OnSkippedEntry, OnExtractEntryFinished and
  // OnLeftOutItem.
  void Attach(TArchiveExtractor& extractor);

  // The members met so far, in extraction order (folders are not listed; a member without a
  // name has an empty path).
  const std::vector<Outcome>& Outcomes() const { return FOutcomes; }

  // One level's name made safe (see above).
  static std::string SafeName(const std::string& name);

 private:
  std::vector<std::string> PathOf(TArchiveExtractor& extractor, TDataEntry* entry) const;
  // Whether entry lies below more than kMaxExtractedFolderLevels folders (a folder: is deeper
  // than that). Folders are met outermost first, so their depths are kept and each is known
  // from its parent's; a walk of at most that many levels otherwise.
  bool TooDeep(TArchiveExtractor& extractor, const TDataEntry* entry);
  bool OnExtractEntry(TArchiveExtractor& extractor, TDataEntry* entry, TStream*& stream);
  void OnSkippedEntry(TArchiveExtractor& extractor, TDataEntry* entry);
  void OnFinished(TArchiveExtractor& extractor, TDataEntry* entry);
  void OnLeftOut(TArchiveExtractor& extractor, int32_t index, const std::string& reason);
  void AddOutcome(const TDataEntry* entry, Outcome outcome);

  std::string FFolder;
  bool FOverwrite;
  std::unique_ptr<ContainedFolder> FTarget;
  std::unique_ptr<TFileStream> FCurrent;  // the file being written
  std::vector<std::string> FCurrentPath;
  std::vector<Outcome> FOutcomes;
  std::unordered_set<const TDataEntry*> FReported;               // the members that have their line
  std::unordered_map<const TBaseEntry*, int32_t> FFolderDepths;  // levels below the archive
};

}  // namespace ds
