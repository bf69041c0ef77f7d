#pragma once
// ZipPartsStream: the parts of a split ZIP archive (x.z01, x.z02, ..., then x.zip) read as one
// stream, each part opened read-only when a read reaches it, one file open at a time.
//
// Part n starts where part n - 1 ends. A part that is missing ends the stream there: reads
// stop at its start and never return the bytes of a later part, and DiskStart of it and of
// every later part is nullopt. A stream is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/streams/Streams.h"

namespace ds {

class ZipPartsStream : public TStream {
 public:
  explicit ZipPartsStream(std::vector<std::string> part_paths);
  ~ZipPartsStream() override;

  // The part names of a split archive of count parts whose last part is last_part: the base
  // name with ".z01" up to ".zNN" (count - 1 of them), then last_part itself.
  static std::vector<std::string> PartNames(const std::string& last_part, uint32_t count);

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return FSize; }

  // Where part disk starts; nullopt for a part that is missing or follows a missing one.
  std::optional<int64_t> DiskStart(uint32_t disk) const;
  // Every part is there.
  bool Complete() const { return FStarts.size() == FPaths.size(); }

 private:
  std::vector<std::string> FPaths;
  std::vector<int64_t> FStarts;  // of the parts present before the first missing one
  std::vector<int64_t> FSizes;
  int64_t FSize = 0;
  int64_t FPosition = 0;
  size_t FOpenPart = SIZE_MAX;
  std::unique_ptr<TFileStream> FOpen;
};

}  // namespace ds
