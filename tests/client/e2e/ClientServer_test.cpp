// The client classes against the real stream server on 127.0.0.1, over file-backed drives:
// every option set, with and without the server's key, through the stream client, the
// paged remote-drive stream and the remote-drive entry.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/drives/DrvMan_UDPClient.h"
#include "client/stream/UDPDataStreamClient.h"
#include "protocol/crypto/SessionCrypto.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/LossProxy.h"

namespace ds {
namespace {

using testing::HarnessKeys;
using testing::ServerHarness;

const std::string kDrive0 = "\\\\.\\PHYSICALDRIVE0";
const std::string kDrive1 = "\\\\.\\PHYSICALDRIVE1";

struct Options {
  bool keyed, hashed, compressed;
  uint32_t packet_size;
};

TEST(ClientAgainstServer, EveryOptionSetReadsTheDisksExactly) {
  for (const bool keyed : {false, true}) {
    ServerHarness harness(testing::HarnessOptions{.with_key = keyed});
    for (const Options o : {Options{keyed, false, false, 48000}, Options{keyed, true, false, 1500},
                            Options{keyed, false, true, 12000}, Options{keyed, true, true, 3000},
                            Options{keyed, true, true, 48000}}) {
      SCOPED_TRACE(::testing::Message()
                   << "keyed " << o.keyed << " hashed " << o.hashed << " compressed "
                   << o.compressed << " P " << o.packet_size);
      auto client = TUDPClient_StreamCollector::New("127.0.0.1", harness.port(),
                                                    HarnessKeys(keyed ? &harness : nullptr));
      ASSERT_NE(client, nullptr);
      EXPECT_EQ(client->Encrypted(), keyed);
      EXPECT_EQ(client->ListDrives(), 2);
      client->SetMaxPacketSize(o.packet_size);
      ASSERT_TRUE(client->OpenDrive(kDrive1));
      client->SetIsHashed(o.hashed);
      client->SetIsCompressed(o.compressed);
      EXPECT_EQ(client->IsHashed(), o.hashed);
      EXPECT_EQ(client->IsCompressed(), o.compressed);
      auto details = client->DriveDetails(kDrive1);
      ASSERT_NE(details, nullptr);
      const auto& disk = harness.disk(1);
      EXPECT_EQ(details->ddeDeviceSize(), static_cast<int64_t>(disk.size()));
      std::vector<uint8_t> buffer(disk.size(), 0xEE);
      bool abort = false;
      ASSERT_EQ(client->ReadData(0, buffer.data(), static_cast<uint32_t>(buffer.size()), abort),
                static_cast<int32_t>(disk.size()));
      EXPECT_TRUE(buffer == disk);
      uint8_t last = 0;
      EXPECT_EQ(client->ReadData(static_cast<int64_t>(disk.size()) - 1, &last, 1, abort), 1);
      EXPECT_EQ(last, disk.back());
      EXPECT_TRUE(client->CloseDrive());
    }
  }
  // The server's packet size back where it began for the next test of the process.
}

// Reads of sizes that are no multiple of an answer datagram's payload, at odd offsets and
// across answers, give the disk's bytes in every option set and packet size (plain answers
// are received into the caller's buffer, compressed ones decompressed there), and nothing
// lands past the part of the buffer a read was given.
TEST(ClientAgainstServer, OddReadsAcrossTheOptionsGiveTheDisk) {
  for (const bool keyed : {false, true}) {
    ServerHarness harness(testing::HarnessOptions{.with_key = keyed});
    const auto& disk = harness.disk(0);
    for (const Options o : {Options{keyed, false, false, 48000}, Options{keyed, false, false, 1500},
                            Options{keyed, true, false, 12000}, Options{keyed, false, true, 3000},
                            Options{keyed, true, true, 48000}}) {
      SCOPED_TRACE(::testing::Message()
                   << "keyed " << o.keyed << " hashed " << o.hashed << " compressed "
                   << o.compressed << " P " << o.packet_size);
      auto client = TUDPClient_StreamCollector::New("127.0.0.1", harness.port(),
                                                    HarnessKeys(keyed ? &harness : nullptr));
      ASSERT_NE(client, nullptr);
      client->SetMaxPacketSize(o.packet_size);
      ASSERT_TRUE(client->OpenDrive(kDrive0));
      client->SetIsHashed(o.hashed);
      client->SetIsCompressed(o.compressed);
      const size_t e = o.packet_size - 14;
      struct Read {
        int64_t at;
        size_t size;
      };
      for (const Read r :
           {Read{0, 1}, Read{7, e - 1}, Read{3, e}, Read{5, e + 1}, Read{1000, 2 * e - 5},
            Read{12345, 3 * e + 10}, Read{999, 100003}, Read{4097, (1 << 20) + 7},
            Read{static_cast<int64_t>(disk.size()) - 70001, 70001}}) {
        SCOPED_TRACE(::testing::Message() << "at " << r.at << " size " << r.size);
        std::vector<uint8_t> buffer(r.size + 4096, 0xEE);
        bool abort = false;
        ASSERT_EQ(client->ReadData(r.at, buffer.data(), static_cast<uint32_t>(r.size), abort),
                  static_cast<int32_t>(r.size));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.size),
                               disk.begin() + r.at));
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(r.size), buffer.end(),
                                [](uint8_t b) { return b == 0xEE; }));
      }
      client.reset();

      // The remote-drive stream in reads of half an answer and more (straight into the
      // caller's buffer) and smaller (through its read-ahead), sequentially.
      auto stream = CreateDataStream<TUDPDataStreamClient>();
      ASSERT_TRUE(stream->Connect("127.0.0.1", harness.port(), kDrive0,
                                  HarnessKeys(keyed ? &harness : nullptr)));
      stream->SetMaxPacketSize(o.packet_size);
      stream->SetIsHashed(o.hashed);
      stream->SetIsCompressed(o.compressed);
      std::vector<uint8_t> all;
      std::vector<uint8_t> chunk(700001);
      int32_t sizes[] = {700001, 5000, (1 << 20) / 3};
      int32_t n;
      for (size_t i = 0; (n = stream->Read(chunk.data(), sizes[i % 3])) > 0; ++i)
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
      EXPECT_TRUE(all == disk);
    }
  }
}

TEST(ClientAgainstServer, AKeyedServerRefusesAClientWithoutItsKey) {
  ServerHarness harness(testing::HarnessOptions{.with_key = true});
  std::string error;
  EXPECT_EQ(
      TUDPClient_StreamCollector::New("127.0.0.1", harness.port(), HarnessKeys(nullptr), &error),
      nullptr);
  EXPECT_FALSE(error.empty());
}

// A client holding a key reads a server without one only when it allows unsealed servers.
TEST(ClientAgainstServer, AKeyedClientReadsAKeylessServerOnlyWhenAllowed) {
  ServerHarness plain;
  ServerHarness keyed(testing::HarnessOptions{.with_key = true});
  StreamClientSetup setup = HarnessKeys(&keyed);
  EXPECT_EQ(TUDPClient_StreamCollector::New("127.0.0.1", plain.port(), setup), nullptr);
  setup.allow_unsealed = true;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", plain.port(), setup);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Encrypted());
  ASSERT_TRUE(client->OpenDrive(0));
  std::vector<uint8_t> buffer(65536);
  bool abort = false;
  ASSERT_EQ(client->ReadData(1000, buffer.data(), 65536, abort), 65536);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), plain.disk(0).begin() + 1000));
}

TEST(ClientAgainstServer, TheRemoteStreamReadsThroughItsCache) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed);
    ServerHarness harness(testing::HarnessOptions{.with_key = keyed});
    auto stream = CreateDataStream<TUDPDataStreamClient>();
    ASSERT_TRUE(stream->Connect("127.0.0.1", harness.port(), kDrive0,
                                HarnessKeys(keyed ? &harness : nullptr)));
    stream->SetMaxPacketSize(1500);
    stream->SetIsCompressed(true);
    stream->SetIsHashed(true);
    const auto& disk = harness.disk(0);
    ASSERT_EQ(stream->Size(), static_cast<int64_t>(disk.size()));
    std::vector<uint8_t> all;
    std::vector<uint8_t> chunk(4096);
    int32_t n;
    while ((n = stream->Read(chunk.data(), 4096)) > 0) {
      all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_TRUE(all == disk);
    // Whole answers of 23 pages of 2048 bytes, not a request per page.
    EXPECT_EQ(stream->SourceRequests(), (static_cast<int64_t>(disk.size()) / 2048 + 22) / 23);
  }
}

// Through a relay that loses 5% of the datagrams both ways, every request of the client gets
// through (the options it asked for are set, and only those) and the client and the
// remote-drive stream read the drives byte for byte, at both ends of the packet sizes.
TEST(ClientAgainstServer, DatagramLossCostsNoByte) {
  for (const bool keyed : {false, true}) {
    ServerHarness harness(testing::HarnessOptions{.with_key = keyed});
    uint32_t seed = 1;
    const std::vector<Options> sets = keyed ? std::vector<Options>{{true, true, true, 3000}}
                                            : std::vector<Options>{{false, false, false, 48000},
                                                                   {false, false, false, 1500},
                                                                   {false, true, true, 1500}};
    for (const Options o : sets) {
      SCOPED_TRACE(::testing::Message()
                   << "keyed " << o.keyed << " hashed " << o.hashed << " compressed "
                   << o.compressed << " P " << o.packet_size);
      testing::LossProxy proxy(harness.port(), 0.05, seed++);
      ASSERT_TRUE(proxy.Ok());
      StreamClientSetup setup = HarnessKeys(keyed ? &harness : nullptr);
      setup.transport.disconnect_timeout_ms = 200;
      auto client = TUDPClient_StreamCollector::New("127.0.0.1", proxy.Port(), setup);
      ASSERT_NE(client, nullptr);
      client->SetMaxPacketSize(o.packet_size);
      EXPECT_EQ(client->MaxPacketSize(), o.packet_size);
      ASSERT_TRUE(client->OpenDrive(kDrive1));
      EXPECT_EQ(client->DriveSize(), static_cast<int64_t>(harness.disk(1).size()));
      client->SetIsHashed(o.hashed);
      client->SetIsCompressed(o.compressed);
      EXPECT_EQ(client->IsHashed(), o.hashed);
      EXPECT_EQ(client->IsCompressed(), o.compressed);
      const auto& disk = harness.disk(1);
      std::vector<uint8_t> buffer(disk.size(), 0xEE);
      bool abort = false;
      ASSERT_EQ(client->ReadData(0, buffer.data(), static_cast<uint32_t>(buffer.size()), abort),
                static_cast<int32_t>(disk.size()));
      EXPECT_TRUE(buffer == disk);
      EXPECT_TRUE(client->CloseDrive());
      client.reset();

      auto stream = CreateDataStream<TUDPDataStreamClient>();
      ASSERT_TRUE(stream->Connect("127.0.0.1", proxy.Port(), kDrive1, setup));
      stream->SetMaxPacketSize(o.packet_size);
      stream->SetIsHashed(o.hashed);
      stream->SetIsCompressed(o.compressed);
      EXPECT_EQ(stream->IsHashed(), o.hashed);
      int fatal = 0;
      stream->SetOnDataStreamFatalDriveReadError([&](TObject*) { ++fatal; });
      std::vector<uint8_t> all;
      std::vector<uint8_t> chunk(4096);
      int32_t n;
      while ((n = stream->Read(chunk.data(), 4096)) > 0)
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
      EXPECT_EQ(fatal, 0);
      EXPECT_TRUE(all == disk);
      EXPECT_GT(proxy.Dropped(), 0u);
    }
  }
}

TEST(ClientAgainstServer, RemoteEntriesOpenTheirDrive) {
  ServerHarness harness;
  StreamClientSetup setup = HarnessKeys(nullptr);
  SetRemoteDriveClientSetup(setup);
  TDriveDataUDPNetworkOptions o;
  o.IPAddress = "127.0.0.1";
  o.IPPort = harness.port();
  o.RemoteDeviceName = kDrive1;
  auto entry = TDriveDataUDPNetwork::CreateWithData(std::move(o));
  EXPECT_EQ(entry->ddeDeviceSize(), static_cast<int64_t>(harness.disk(1).size()));
  auto stream = entry->RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  std::vector<uint8_t> buffer(512);
  stream->SetPosition(stream->Size() - 512);
  ASSERT_EQ(stream->Read(buffer.data(), 512), 512);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), harness.disk(1).end() - 512));
  SetRemoteDriveClientSetup({});
}

}  // namespace
}  // namespace ds
