// served_drives: asks a server on this machine for the drives it lists and reads each of them
// with the stream client: the first MiB (or the whole drive, when smaller) and its last 4 KiB.
// It shows a first user that the server answers and serves what it lists.
//
//   served_drives <port>
//
// It reads from 127.0.0.1. The client's key is "private_key.pem" in the current folder, when
// one lies there (a keyed server answers only the holder of its private key). One line per
// drive: its name, description and size, and what was read or why nothing was. Ends with 0
// when every drive listed was read, 1 when one was not, 2 on a bad argument or without a
// session (the reason said).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/startup/ClientStartUp.h"
#include "client/stream/UDPDataStreamClient.h"
#include "devices/drives/DriveManager.h"
#include "foundation/startup/Modules.h"
#include "foundation/trace/UDebug.h"

namespace {

constexpr int64_t kStartBytes = 1 << 20;
constexpr int64_t kEndBytes = 4096;

bool ParsePort(std::string_view text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0 && value <= 65535;
}

// Reads count bytes at position; true when all of them came.
bool ReadAll(ds::TUDPClient_StreamCollector& client, int64_t position, int64_t count,
             std::vector<uint8_t>& buffer) {
  int64_t done = 0;
  while (done < count) {
    bool abort = false;
    const int32_t got = client.ReadData(position + done, buffer.data() + done,
                                        static_cast<uint32_t>(count - done), abort);
    if (got <= 0) return false;
    done += got;
  }
  return true;
}

// One drive's line; true when it was read.
bool ReadDrive(ds::TUDPClient_StreamCollector& client, int32_t index) {
  const auto details = client.DriveDetails(index);
  if (details == nullptr) {
    std::printf("served_drives: drive %d: its details did not come\n", index);
    return false;
  }
  const std::string name = details->ddeDeviceName();
  std::printf("served_drives: %s (%s), %lld bytes: ", name.c_str(),
              details->ddeDeviceDescription().c_str(),
              static_cast<long long>(details->ddeDeviceSize()));
  if (!client.OpenDrive(index)) {
    std::printf("does not open on the server (its console says why)\n");
    return false;
  }
  const int64_t size = client.DriveSize();
  if (size <= 0) {
    client.CloseDrive();
    std::printf("opened, but it holds no bytes to read\n");
    return false;
  }
  const int64_t start = std::min(size, kStartBytes);
  const int64_t end = std::min(size, kEndBytes);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(start, end)));
  const bool read = ReadAll(client, 0, start, buffer) && ReadAll(client, size - end, end, buffer);
  client.CloseDrive();
  if (!read) {
    const std::string why = client.LastReadFailure();
    std::printf("opened, but a read fell short%s%s\n", why.empty() ? "" : ": ", why.c_str());
    return false;
  }
  std::printf("read %lld bytes at 0 and %lld at %lld\n", static_cast<long long>(start),
              static_cast<long long>(end), static_cast<long long>(size - end));
  return true;
}

int ReadServedDrives(int64_t port) {
  std::string error;
  auto client =
      ds::TUDPClient_StreamCollector::New("127.0.0.1", static_cast<int32_t>(port), {}, &error);
  if (client == nullptr) {
    std::fprintf(stderr, "served_drives: no session with 127.0.0.1:%lld: %s\n",
                 static_cast<long long>(port), error.c_str());
    return 2;
  }
  const int32_t count = client->ListDrives();
  if (count < 0) {
    std::printf("served_drives: the server did not answer the drive list\n");
    return 1;
  }
  int32_t read = 0;
  for (int32_t i = 0; i < count; ++i) read += ReadDrive(*client, i) ? 1 : 0;
  std::printf("served_drives: %d drives listed, %d read\n", count, read);
  return count > 0 && read == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t port = 0;
  if (argc != 2 || !ParsePort(argv[1], port)) {
    std::fprintf(stderr, "usage: served_drives <port 1-65535>\n");
    return 2;
  }
  ds::RegisterClientModules();
  ds::InitModules();
  ds::DebuggerMuted = true;
  const int result = ReadServedDrives(port);
  ds::FinalizeModules();
  return result;
}
