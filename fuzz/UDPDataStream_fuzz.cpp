// Fuzz target of the stream server's dispatcher: sequences of 272-byte requests from a few
// peers go through TUDPServer_StreamCollector over an in-memory socket, against two drives in
// memory. The server must not crash, must answer only the peer that asked, and must keep its
// tables bounded: no more workers than open instances, no more instances than its limit, none
// left once every peer has been silent long enough. The input's layout: LLVMFuzzerTestOneInput.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "foundation/startup/Modules.h"
#include "foundation/trace/UDebug.h"
#include "fuzz/FuzzStartUp.h"
#include "platform/fake/FakeAddressChanges.h"
#include "platform/fake/FakeDevices.h"
#include "platform/fake/FakeMachine.h"
#include "platform/fake/FakeUdpNetwork.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/wire/UDPStruct.h"
#include "server/stream/UDPDataStream.h"
#include "tests/support/ManualClock.h"

namespace {

using ds::TRequest;

constexpr size_t kMaxRequests = 24;

constexpr std::array<ds::UdpAddress, 4> kPeers = {
    ds::UdpAddress{0x7F000001, 50000}, ds::UdpAddress{0x7F000001, 50001},
    ds::UdpAddress{0x0A000005, 1}, ds::UdpAddress{0, 0}};

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<uint8_t> DiskBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = n / 2; i < n; ++i) b[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  return b;
}

std::string RandomName() {
  std::array<uint8_t, 8> b{};
  ds::RandomBytes(b);
  return ds::HexEncode(b);
}

struct Harness {
  Harness() {
    ds::StartFuzzModules();
    ds::DebuggerMuted = true;
    folder = std::filesystem::temp_directory_path() / ("ds_stream_fuzz_" + RandomName());
    std::filesystem::create_directories(folder);
    key_pem = ds::GenerateRsaKeyPair(2048).public_pem;
    for (uint32_t i = 0; i < 2; ++i) {
      const std::string name = ds::PhysicalDriveName(i);
      const auto bytes = DiskBytes(size_t{1} << (16 + i), i);
      names.AddDrive(name, bytes);
      probe.For(name) = ds::FakeProbeAnswers::Disk(static_cast<int64_t>(bytes.size()), 512);
    }
    ds::StreamServerConfig config;
    config.port = 4000;
    config.network = &network;
    config.layer = &layer;
    config.machine = &machine;
    config.clock = &clock;
    config.public_key_file = (folder / "public_key.pem").string();
    config.watch_factory = [] { return std::make_unique<ds::FakeAddressChangeWatch>(); };
    server = std::make_unique<ds::TUDPServer_StreamCollector>(std::move(config));
    server->Init();
    socket = network.LastSocket();
    Check(socket != nullptr && server->Port() == 4000);
    server->Load();
    Check(server->WaitForLoad(60000));
  }
  ~Harness() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  void SetKey(bool present) {
    const auto path = folder / "public_key.pem";
    if (present) {
      std::ofstream(path) << key_pem;
    } else {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }

  std::filesystem::path folder;
  std::string key_pem;
  ds::FakeUdpNetwork network;
  ds::FakeMachine machine;
  ds::testing::ManualClock clock;
  ds::FakeDeviceNamespace names;
  ds::FakeBlockDeviceProbe probe;
  ds::DeviceLayer layer{names, probe};
  std::unique_ptr<ds::TUDPServer_StreamCollector> server;
  ds::FakeUdpSocket* socket = nullptr;
};

Harness& TheHarness() {
  static Harness harness;
  return harness;
}

std::array<uint8_t, ds::kRequestSize> HandshakeRequest() {
  TRequest r;
  r.ReqId = 1;
  r.ReqType = ds::rtHandshake;
  ds::EncodeHandshakeRequest({"127.0.0.1", "FuzzClient0@{00000000-0000-0000-0000-000000000000}"},
                             r);
  return ds::EncodeRequest(r);
}

bool NamesInstance(uint16_t type) {
  return type == ds::rtHeartbeat || type == ds::rtTestDriveSpeed || type == ds::rtReadData ||
         type == ds::rtCloseDrive || type == ds::rtSetDriveOption;
}

uint32_t LE32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

// Sessions of every request type from two peers.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  const auto record = [](std::vector<uint8_t>& out, uint8_t control, uint16_t type,
                         std::vector<int32_t> data, uint32_t p = 48000) {
    TRequest r;
    r.ReqId = static_cast<int32_t>(out.size() + 1);
    r.ReqType = type;
    r.ResponcePacketSize = p;
    r.ResponceMaxBytes = ds::ResponseMaxBytesFor(p);
    r.ReqDataSize = static_cast<uint16_t>(4 * data.size());
    for (size_t i = 0; i < data.size(); ++i) ds::PutReqDataI32(r, 4 * i, data[i]);
    const auto bytes = ds::EncodeRequest(r);
    out.push_back(control);
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  for (uint8_t key : {0, 1}) {
    std::vector<uint8_t> s{key};
    record(s, 4, ds::rtDriveCount, {});
    record(s, 0, ds::rtDriveDetails, {1});
    record(s, 0, ds::rtOpenDrive, {0});
    record(s, 0, ds::rtSetDriveOption, {0, 0, 1});
    record(s, 0, ds::rtSetDriveOption, {0, 2, 1});
    record(s, 0, ds::rtReadData, {0, 0, 0, 70000}, 1500);
    record(s, 5, ds::rtReadData, {0, 100, 0, 10});
    record(s, 0, ds::rtTestDriveSpeed, {0, 0});
    record(s, 0, ds::rtHeartbeat, {0});
    record(s, 0, ds::rtSetProgress, {50});
    record(s, 0, ds::rtCloseDrive, {0});
    record(s, 0, ds::rtSetPacketSize, {9000});
    record(s, 0, ds::rtDisconnect, {});
    seeds.push_back(std::move(s));
  }
  return seeds;
}

// Input:
//    0  1  bit 0: the public key file exists during this input
//    then records, at most kMaxRequests of them:
//    0  1  which of four peers sends (bits 0-1); bit 2: the peer handshakes first
//    1 272 the request (filled out with zeros when the input ends first)
// Instance numbers are random, which no input could guess: in a request that names an
// instance, a number n below kMaxRequests stands for the instance that the n-th successful
// open of this input handed out (when there was one).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = TheHarness();
  if (size == 0) return 0;
  h.SetKey((data[0] & 1) != 0);
  size_t pos = 1;
  std::vector<uint32_t> opened;  // instance numbers handed out, in order
  for (size_t n = 0; n < kMaxRequests && pos < size; ++n) {
    const uint8_t control = data[pos++];
    const ds::UdpAddress& peer = kPeers[control & 3];
    std::array<uint8_t, ds::kRequestSize> request{};
    const size_t take = std::min(request.size(), size - pos);
    std::copy_n(data + pos, take, request.begin());
    pos += take;
    const uint16_t type = static_cast<uint16_t>(request[4] | (request[5] << 8));
    uint8_t* instance = request.data() + 16;  // ReqData
    if (NamesInstance(type) && LE32(instance) < opened.size()) {
      const uint32_t number = opened[LE32(instance)];
      for (int i = 0; i < 4; ++i) instance[i] = static_cast<uint8_t>(number >> (8 * i));
    }
    if (control & 4) {
      Check(h.socket->Deliver(peer, 0x7F000001, HandshakeRequest()));
    }
    Check(h.socket->Deliver(peer, 0x7F000001, request));
    // Answers so far go to the peers that asked; read workers answer later, also to them.
    for (const ds::FakeUdpDatagram& d : h.socket->TakeSent()) {
      Check(std::find(kPeers.begin(), kPeers.end(), d.to) != kPeers.end());
      Check(d.bytes.size() >= ds::kPacketHdrSize && d.bytes.size() <= ds::kMaxPacketSize);
      // The open's answer: a final datagram with its request id whose data begin with the
      // instance.
      if (type == ds::rtOpenDrive && d.to == peer && d.bytes.size() >= ds::kFinalHdrSize + 4 &&
          LE32(d.bytes.data()) == LE32(request.data()) && LE32(d.bytes.data() + 8) == ds::ptOk)
        opened.push_back(LE32(d.bytes.data() + ds::kFinalHdrSize));
    }
    Check(h.server->WorkerCount() <= h.server->OpenInstanceCount());
    Check(h.server->OpenInstanceCount() <= ds::kMaxOpenInstances);
  }
  // Every peer falls silent: the next input starts without instances or workers. Handshakes,
  // details and opens are answered on threads of their own, so an open may land after a
  // release: the release goes on until what they opened is gone too.
  for (int tries = 0;; ++tries) {
    h.clock.Advance(ds::kSilentPeerMs);
    h.server->ReleaseSilentInstances();
    if (h.server->OpenInstanceCount() == 0 && h.server->WorkerCount() == 0) break;
    Check(tries < 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  h.socket->TakeSent();
  return 0;
}
