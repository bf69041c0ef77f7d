/*
 * Registers the file and stream drive-entry kinds with the device-data factory and keeps a
 * process-wide table that maps numbers to weakly held streams. A file entry stores a path, reads
 * the file's size once when built, and opens a new read-only stream on each request. A stream
 * entry registers its stream when built and looks up the handle on each request. It wraps the
 * stream so that the stream stays alive while the reader is in use. Saving writes the base fields,
 * then the path or the handle. Loading keeps a handle only if it still names a live stream.
 */
#include "devices/drives/DrvMan_Base.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "foundation/datastreams/GenericStream.h"
#include "foundation/startup/Modules.h"

namespace ds {
namespace {

// The most handles the table holds; beyond it expired handles are dropped first.
constexpr size_t kStreamHandleSweep = 4096;

// Locks both the map and the counter, so handle issue and lookup cannot interleave.
std::mutex g_handles_lock;  // guards the two below
// Weak references leave the owners in charge of stream lifetime. Expired entries remain until a
// sweep removes them.
std::map<uint32_t, std::weak_ptr<TStream>> g_handles;
uint32_t g_last_handle = 0;

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns missing or inaccessible paths into false instead of throwing.
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// A generic stream that keeps the stream it reads alive while it reads it.
class THeldGenericStream : public TGenericStream {
 public:
  // Base initializers run before member initializers, so held.get() is read before held is moved
  // into FHeld.
  explicit THeldGenericStream(std::shared_ptr<TStream> held)
      : TGenericStream(held.get(), false), FHeld(std::move(held)) {}
  // Detaches the stream before FHeld is destroyed. Members are destroyed before the base
  // destructor runs, so the base would otherwise see a released stream.
  ~THeldGenericStream() override { SetStream(nullptr); }

 private:
  std::shared_ptr<TStream> FHeld;
};

void InitBaseDrivesModule() {
  TDeviceDataFactory& factory = DeviceDataFactory();
  factory.RegisterClass(&TDriveDataEntFile::StaticClass());
  factory.RegisterClass(&TDriveDataEntStream::StaticClass());
}

}  // namespace

void RegisterBaseDrivesModule() {
  RegisterModule(kDevicesModuleOrder + 30, InitBaseDrivesModule, nullptr);
}

uint32_t RegisterStreamHandle(const std::shared_ptr<TStream>& stream) {
  if (!stream) return 0;
  std::scoped_lock lock(g_handles_lock);
  // The sweep runs only at 4096 entries. If all of them are live, the map keeps growing.
  if (g_handles.size() >= kStreamHandleSweep) {
    std::erase_if(g_handles, [](const auto& item) { return item.second.expired(); });
  }
  // The counter never wraps, so a handle is never reused. Exhaustion returns 0, the same result as
  // a null stream.
  if (g_last_handle == UINT32_MAX) return 0;  // every number used once: no more handles
  // Pre-increment makes the first handle 1, which keeps 0 meaning "no stream".
  const uint32_t handle = ++g_last_handle;
  g_handles.emplace(handle, stream);
  return handle;
}

std::shared_ptr<TStream> FindStreamHandle(uint32_t handle) {
  std::scoped_lock lock(g_handles_lock);
  const auto it = g_handles.find(handle);
  return it != g_handles.end() ? it->second.lock() : nullptr;
}

// ---- File --------------------------------------------------------------------------------

const DriveEntryClassInfo& TDriveDataEntFile::StaticClass() {
  // The function-local static is built once, on first call.
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntFile>(
      "DrvMan_Base.TDriveDataEntFile", "TDriveDataEntFile", &TDriveDataEntFileStub::StaticClass());
  return info;
}

TDriveDataEntFile::TDriveDataEntFile(std::string image_name) : fFileName(std::move(image_name)) {
  // Directories, missing paths and other non-regular files keep the default size and block size.
  if (!IsRegularFile(fFileName)) return;
  try {
    // Opened only to read the size, and closed when the try block ends.
    TGenericStream file(fFileName);
    FDeviceSize = file.Size();
    FBlockSize = 1;
  } catch (const Exception&) {
    // A file that does not open has size 0 and no stream.
  }
}

std::unique_ptr<TDataStream> TDriveDataEntFile::RequestDriveStream(TImageOptions*) {
  // Checked again on every request because the path may have changed since construction.
  if (!IsRegularFile(fFileName)) return nullptr;
  try {
    return std::make_unique<TGenericStream>(fFileName);
  } catch (const Exception&) {
    return nullptr;
  }
}

void TDriveDataEntFile::Assign(const TDataInfo* a_source) {
  TDriveDataEntBase::Assign(a_source);
  // Only a file-entry source supplies a path. Other kinds leave fFileName as it was.
  if (const auto* source = dynamic_cast<const TDriveDataEntFile*>(a_source)) {
    fFileName = source->fFileName;
  }
}

void TDriveDataEntFile::SaveToStream(TStream& stm_data) {
  TDriveDataEntBase::SaveToStream(stm_data);
  // The path follows the base fields, matching the read order in LoadFromStream.
  WriteSaveStreamString(stm_data, fFileName);
}

void TDriveDataEntFile::LoadFromStream(TStream& stm_data) {
  TDriveDataEntBase::LoadFromStream(stm_data);
  fFileName = ReadStoredSaveStreamString(stm_data);
}

// ---- Stream ------------------------------------------------------------------------------

const DriveEntryClassInfo& TDriveDataEntStream::StaticClass() {
  static const DriveEntryClassInfo info = MakeDriveEntryClassInfo<TDriveDataEntStream>(
      "DrvMan_Base.TDriveDataEntStream", "TDriveDataEntStream",
      &TDriveDataEntStreamStub::StaticClass());
  return info;
}

TDriveDataEntStream::TDriveDataEntStream(const std::shared_ptr<TStream>& stream)
    : FHandle(RegisterStreamHandle(stream)) {
  if (stream) FDeviceSize = stream->Size();
  FBlockSize = 1;
}

std::unique_ptr<TDataStream> TDriveDataEntStream::RequestDriveStream(TImageOptions*) {
  std::shared_ptr<TStream> stream = FindStreamHandle(FHandle);
  if (!stream) return nullptr;
  // The returned reader shares ownership, so the stream outlives its owner's release until the
  // reader is destroyed.
  return std::make_unique<THeldGenericStream>(std::move(stream));
}

// FHandle is not copied, so the copy keeps its own handle.
void TDriveDataEntStream::Assign(const TDataInfo* a_source) { TDriveDataEntBase::Assign(a_source); }

void TDriveDataEntStream::SaveToStream(TStream& stm_data) {
  TDriveDataEntBase::SaveToStream(stm_data);
  stm_data.WriteValue<uint32_t>(FHandle);
}

void TDriveDataEntStream::LoadFromStream(TStream& stm_data) {
  TDriveDataEntBase::LoadFromStream(stm_data);
  // Always read, so the position moves past the field even when the handle is then dropped.
  const auto handle = stm_data.ReadValue<uint32_t>();
  // Only a handle of a live stream of this process is kept.
  FHandle = FindStreamHandle(handle) ? handle : 0;
}

}  // namespace ds
