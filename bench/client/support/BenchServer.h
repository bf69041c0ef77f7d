#pragma once
// BenchServer: the real stream server on 127.0.0.1 for the client benchmarks, over one drive
// (PHYSICALDRIVE0) that is a temporary file of the shared mixed disk (MixedDiskData). The
// folder also holds a key pair: SetKeyed writes or removes the server's "public_key.pem", and
// PrivateKeyFile names the client's key (mode 0600).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace ds {

class TUDPServer_StreamCollector;

class BenchServer {
 public:
  explicit BenchServer(size_t drive_bytes);
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  uint16_t Port() const;
  size_t DriveBytes() const { return FDriveBytes; }
  std::string DriveFile() const { return (FFolder / "disk0.img").string(); }
  void SetKeyed(bool keyed);
  std::string PrivateKeyFile() const { return (FFolder / "private_key.pem").string(); }

 private:
  struct Parts;
  size_t FDriveBytes;
  std::filesystem::path FFolder;
  std::unique_ptr<Parts> FParts;
};

}  // namespace ds
