#pragma once
// DrvMan_Base: a single file read as raw bytes, read-only (TDriveDataEntFile), and a stream
// of this process that the entry does not own (TDriveDataEntStream). Entries are built by one
// thread; the handle table is safe from any thread.
#include <cstdint>
#include <memory>
#include <string>

#include "devices/drives/DriveManager.h"

namespace ds {

// Records: fields 1 to 8 of the drive-entry record, then the path as a string field (file)
// or a u32 stream handle (stream). A loaded path is only a name: the file entry opens it
// read-only, and only while it is a regular file. A stream handle names a stream registered
// in this process's handle table; one that names nothing (another process's, a stale or a
// made-up one) gives an entry without a stream. Nothing is ever taken from a record as an
// address.
class TDriveDataEntFile : public TDriveDataEntFileStub {
 public:
  TDriveDataEntFile() = default;
  // CreatewData: the path; when it is a regular file that opens, its size and block size 1.
  explicit TDriveDataEntFile(std::string image_name);

  std::string ddeDeviceName() const override { return fFileName; }
  std::string ddeDeviceDescription() const override { return fFileName; }
  void SetddeDeviceDescription(std::string_view value) override {}
  std::string ddeDeviceVolumeName() const override { return fFileName; }
  TDeviceType ddeDeviceType() const override { return devFiles; }
  // A read-only stream over the file while it is a regular file; else null.
  std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) override;
  void Assign(const TDataInfo* a_source) override;
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;

  const std::string& FileName() const { return fFileName; }
  void SetFileName(std::string value) { fFileName = std::move(value); }

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::string fFileName;
};

// The process's table of streams that stream entries may name: a handle is a number drawn
// once (never 0, never reused) that refers weakly to a stream.
uint32_t RegisterStreamHandle(const std::shared_ptr<TStream>& stream);
// The stream a handle names while it lives; null for 0, unknown and expired handles.
std::shared_ptr<TStream> FindStreamHandle(uint32_t handle);

class TDriveDataEntStream : public TDriveDataEntStreamStub {
 public:
  TDriveDataEntStream() = default;
  // CreatewData: refers to stream (kept alive by its owner, not by the entry); size := its
  // size, block size 1.
  explicit TDriveDataEntStream(const std::shared_ptr<TStream>& stream);

  std::string ddeDeviceName() const override { return FDeviceVolumeName; }
  std::string ddeDeviceDescription() const override { return FDeviceVolumeName; }
  void SetddeDeviceDescription(std::string_view value) override {}
  TDeviceType ddeDeviceType() const override { return devStream; }
  // A stream over the referred stream while it lives (that stream not owned); else null.
  std::unique_ptr<TDataStream> RequestDriveStream(TImageOptions* in_options) override;
  // The base part only: a copy has no stream.
  void Assign(const TDataInfo* a_source) override;
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;

  uint32_t StreamHandle() const { return FHandle; }

  static const DriveEntryClassInfo& StaticClass();
  const DriveEntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  uint32_t FHandle = 0;  // 0: no stream
};

// Registers the file and stream drive kinds with the device-data factory at start-up. Called by the
// library's start-up (RegisterXModules), before InitModules.
void RegisterBaseDrivesModule();

}  // namespace ds
