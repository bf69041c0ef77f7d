// The remote-drive entry: its names, its options and records, and its streams against a
// scripted server on 127.0.0.1.
#include "client/drives/DrvMan_UDPClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/options/OptionsBase.h"
#include "foundation/persistence/IniFiles.h"
#include "foundation/streams/Streams.h"
#include "tests/client/support/FakeStreamServer.h"
#include "tests/support/RecordFormats.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::FakeStreamServer;
using testing::MixedDrive;

// The entries' stream clients: no key file, short time-outs where nothing answers.
class RemoteEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    StreamClientSetup setup;
    setup.keys = [] { return KeyringLoad{}; };
    setup.transport.connect_timeout_ms = 1000;
    setup.transport.disconnect_timeout_ms = 200;
    SetRemoteDriveClientSetup(setup);
  }
  void TearDown() override {
    SetRemoteDriveClientSetup({});
    SetRemoteDriveDialog({});
  }
  std::string Ini() const { return (folder.path() / "drives.ini").string(); }

  testing::TempFolder folder;
};

TEST_F(RemoteEntry, NamesAndFixedAnswers) {
  TDriveDataUDPNetwork entry;
  EXPECT_EQ(entry.ddeAccessMode(), amUDPNetwork);
  EXPECT_EQ(entry.ddeStorageBus(), 132u);
  EXPECT_EQ(entry.ddeBlockSize(), 512u);
  EXPECT_EQ(entry.ddeDeviceSize(), 0);
  EXPECT_EQ(entry.ddeDriveLetter(), '-');
  EXPECT_EQ(entry.ddeDeviceType(), devUDPNetwork);
  EXPECT_TRUE(entry.Editable());
  EXPECT_EQ(entry.IpPort(), 443);
  EXPECT_TRUE(entry.IsCompressed());
  EXPECT_TRUE(entry.IsHashed());
  EXPECT_EQ(entry.Encryption(), -1);
  EXPECT_EQ(entry.MaxPacketSize(), 1500u);

  entry.SetIpAddress("10.0.0.5");
  struct Case {
    const char* remote;
    const char* name;
  };
  for (const Case c :
       {Case{R"(\\.\PhysicalDrive0)", "10.0.0.5 (443) PhysicalDrive0"},
        Case{R"(\\.\C:)", "10.0.0.5 (443) C"},
        Case{R"(\\.\HarddiskVolumeShadowCopy2)", "10.0.0.5 (443) HarddiskVolumeShadowCopy2"},
        Case{R"(D:\x\y)", "10.0.0.5 (443) Dxy"}}) {
    SCOPED_TRACE(c.remote);
    entry.SetRemoteDeviceName(c.remote);
    EXPECT_EQ(entry.ddeDeviceName(), c.name);
    EXPECT_EQ(entry.ddeDeviceDescription(), c.remote);
  }
  EXPECT_EQ(entry.GetIpAddressPort(), "10.0.0.5 (443)");
  EXPECT_EQ(entry.ddeDeviceVolumeName(),
            R"(D:\x\y [Packet Size 1500, Encryption -1] Compressed Checksums)");
  entry.SetIsHashed(false);
  entry.SetIsCompressed(false);
  EXPECT_EQ(entry.ddeDeviceVolumeName(), R"(D:\x\y [Packet Size 1500, Encryption -1])");
}

TEST_F(RemoteEntry, RecordRoundTripAndPacketSizes) {
  struct Case {
    uint32_t saved, loaded;
  };
  for (const Case c : {Case{3000, 3000}, Case{2000, 48000}, Case{1500, 1500}, Case{0, 48000}}) {
    SCOPED_TRACE(c.saved);
    TDriveDataUDPNetwork entry;
    entry.SetIpAddress("192.168.1.20");
    entry.SetIpPort(8443);
    entry.SetRemoteDeviceName(R"(\\.\PHYSICALDRIVE1)");
    entry.SetddeDeviceSize(int64_t{5} << 40);
    entry.SetIsCompressed(false);
    entry.SetEncryption(7);
    entry.SetMaxPacketSize(c.saved);
    TMemoryStream stream;
    entry.SaveToStream(stream);
    stream.SetPosition(0);
    TDriveDataUDPNetwork loaded;
    loaded.LoadFromStream(stream);
    EXPECT_EQ(stream.Position(), stream.Size());
    EXPECT_EQ(loaded.IpAddress(), "192.168.1.20");
    EXPECT_EQ(loaded.IpPort(), 8443);
    EXPECT_EQ(loaded.GetRemoteDeviceName(), R"(\\.\PHYSICALDRIVE1)");
    EXPECT_EQ(loaded.ddeDeviceSize(), int64_t{5} << 40);
    EXPECT_FALSE(loaded.IsCompressed());
    EXPECT_TRUE(loaded.IsHashed());
    EXPECT_EQ(loaded.Encryption(), 7);
    EXPECT_EQ(loaded.MaxPacketSize(), c.loaded);
  }
  // Cut inside the remote device's name (18 bytes of fields follow it): refused, never read
  // as the fields after it.
  TDriveDataUDPNetwork entry;
  entry.SetRemoteDeviceName(R"(\\.\PHYSICALDRIVE1)");
  TMemoryStream whole;
  entry.SaveToStream(whole);
  const std::vector<uint8_t> bytes = whole.Bytes();
  TMemoryStream cut(std::vector<uint8_t>(bytes.begin(), bytes.end() - 19));
  TDriveDataUDPNetwork loaded;
  EXPECT_THROW(loaded.LoadFromStream(cut), Exception);
}

// Saved into every format of both version streams, the record reads back as saved; a GUID
// has no place before format 8, where the save refuses before writing a byte.
TEST_F(RemoteEntry, EveryFormatReadsTheRecordBackOrTheSaveRefuses) {
  using Make = std::function<std::unique_ptr<TDriveDataUDPNetwork>()>;
  const auto remote = [](bool guid) -> Make {
    return [guid] {
      auto entry = std::make_unique<TDriveDataUDPNetwork>();
      entry->SetIpAddress("192.168.1.20");
      entry->SetIpPort(8443);
      entry->SetRemoteDeviceName(R"(\\.\PHYSICALDRIVE1)");
      entry->SetddeDeviceSize(int64_t{5} << 40);
      entry->SetddeDeviceVolumeName("Größe");
      entry->SetIsCompressed(false);
      entry->SetEncryption(7);
      entry->SetMaxPacketSize(3000);
      if (guid) entry->SetddeDeviceGUID("{6b29fc40-ca47-1067-b31d-00dd010662da}");
      return entry;
    };
  };
  const Make empty = [] { return std::make_unique<TDriveDataUDPNetwork>(); };
  for (const bool save_stream : {false, true}) {
    SCOPED_TRACE(save_stream ? "save stream" : "version stream");
    EXPECT_EQ(testing::FormatRow(remote(true), empty, save_stream), testing::Row(8));
    EXPECT_EQ(testing::FormatRow(remote(false), empty, save_stream), testing::Row(0));
  }
}

TEST_F(RemoteEntry, OptionsRoundTripWithoutAServer) {
  TOptions options(Ini(), false);
  TDriveDataUDPNetwork entry;
  entry.SetIpAddress("127.0.0.1");
  entry.SetIpPort(9);  // nothing answers there
  entry.SetRemoteDeviceName(R"(\\.\PHYSICALDRIVE3)");
  entry.SetddeDeviceSize((int64_t{1} << 33) + 5);  // beyond 32-bit integers: kept as text
  entry.SetddeBlockSize(4096);
  entry.SetIsHashed(false);
  entry.SetEncryption(2);
  entry.SetMaxPacketSize(3000);
  entry.SaveToOptions(&options, 4);
  options.Open();
  EXPECT_EQ(options.IniFile()->ReadString(kNetworkAddressesSection, "NetUDP4Size", ""),
            "8589934597");
  EXPECT_EQ(options.IniFile()->ReadString(kNetworkAddressesSection, "NetUDP4IpAddr", ""),
            "127.0.0.1");
  options.Close();

  EXPECT_EQ(TDriveDataUDPNetwork::CreateFromOptions(&options, 3), nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto loaded = TDriveDataUDPNetwork::CreateFromOptions(&options, 4);
  ASSERT_NE(loaded, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "an unreachable server costs its time-outs, never a hang";
  auto& e = static_cast<TDriveDataUDPNetwork&>(*loaded);
  EXPECT_EQ(e.GetRemoteDeviceName(), R"(\\.\PHYSICALDRIVE3)");
  EXPECT_EQ(e.ddeDeviceSize(), (int64_t{1} << 33) + 5);
  EXPECT_EQ(e.ddeBlockSize(), 4096u);
  EXPECT_FALSE(e.IsHashed());
  EXPECT_TRUE(e.IsCompressed());
  EXPECT_EQ(e.Encryption(), 2);
  EXPECT_EQ(e.MaxPacketSize(), 3000u);
  EXPECT_EQ(e.RequestDriveStream(nullptr), nullptr);
  EXPECT_NE(e.LastError().find("127.0.0.1"), std::string::npos) << e.LastError();

  // A packet size the client does not offer reads as the largest.
  options.Open();
  options.IniFile()->WriteInteger(kNetworkAddressesSection, "NetUDP4MaxPacketSize", 2000);
  options.Close();
  EXPECT_EQ(
      static_cast<TDriveDataUDPNetwork&>(*TDriveDataUDPNetwork::CreateFromOptions(&options, 4))
          .MaxPacketSize(),
      48000u);
}

TEST_F(RemoteEntry, AskingTheServerLeavesNothingOpen) {
  FakeStreamServer server(MixedDrive(123456));
  TDriveDataUDPNetworkOptions o;
  o.IPAddress = "127.0.0.1";
  o.IPPort = server.port();
  o.RemoteDeviceName = FakeStreamServer::kDriveName;
  auto entry = TDriveDataUDPNetwork::CreateWithData(std::move(o));
  EXPECT_EQ(entry->ddeDeviceSize(), 123456);
  // Asked once each (a try a busy machine answered late is asked again under its id).
  EXPECT_EQ(server.CountAsked(rtOpenDrive), 1);
  EXPECT_EQ(server.CountAsked(rtCloseDrive), 1);
}

TEST_F(RemoteEntry, EntriesComeBackAfterARestart) {
  FakeStreamServer server(MixedDrive(200000));
  {
    TOptions options(Ini(), false);
    TDriveManager m(DefaultDeviceLayer(), &options);
    m.RegisterDeviceClass(TDriveDataUDPNetwork::StaticClass());
    TDriveDataUDPNetworkOptions o;
    o.IPAddress = "127.0.0.1";
    o.IPPort = server.port();
    o.RemoteDeviceName = FakeStreamServer::kDriveName;
    o.MaxPacketSize = 6000;
    m.AddDrive(TDriveDataUDPNetwork::CreateWithData(std::move(o)));
    m.SaveUserFiles();
  }
  TOptions options(Ini(), false);
  TDriveManager m(DefaultDeviceLayer(), &options);
  m.RegisterDeviceClass(TDriveDataUDPNetwork::StaticClass());
  m.AddDrives();
  m.WaitForLoad();
  ASSERT_EQ(m.DriveCount(), 1);
  auto* entry = dynamic_cast<TDriveDataUDPNetwork*>(m.Drive(0).get());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->ddeDeviceSize(), 200000);
  EXPECT_EQ(entry->MaxPacketSize(), 6000u);
  ASSERT_NE(entry->RemoteDevice(), nullptr) << "the connection test fetched the details";
  EXPECT_EQ(entry->ddeDeviceDescription(), "Fake disk");
  EXPECT_EQ(server.CountAsked(rtOpenDrive), server.CountAsked(rtCloseDrive));
}

TEST_F(RemoteEntry, StreamsFollowTheServerToItsNewAddress) {
  const auto drive = MixedDrive(50000);
  FakeStreamServer first(drive);
  FakeStreamServer second(drive, first.port(), 0x7F000002);
  TDriveDataUDPNetwork entry;
  entry.SetIpAddress("127.0.0.1");
  entry.SetIpPort(first.port());
  entry.SetRemoteDeviceName(FakeStreamServer::kDriveName);
  std::unique_ptr<TDataStream> stream = entry.RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Size(), 50000);
  EXPECT_TRUE(first.Hashed());
  EXPECT_TRUE(first.Compressed());
  second.SetHashed(true);
  second.SetCompressed(true);
  first.AnnounceAddress("127.0.0.2");
  auto* remote = static_cast<TUDPDataStreamClient*>(stream.get());
  // The transport takes the notice on its listener thread: wait for it (CTest's time-out ends a
  // test whose notice never comes).
  while (remote->IpAddress() != "127.0.0.2") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<uint8_t> buffer(4096);
  ASSERT_EQ(stream->Read(buffer.data(), 4096), 4096);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), drive.begin()));
  EXPECT_EQ(entry.ChangedIpAddress(), "127.0.0.2");
  EXPECT_EQ(entry.IpAddress(), "127.0.0.1");
  const int32_t handshakes = second.CountAsked(rtHandshake);
  auto next = entry.RequestDriveStream(nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(second.CountAsked(rtHandshake), handshakes + 1)
      << "the next stream went to the new address";
}

TEST_F(RemoteEntry, TheDialogMakesAndEditsEntries) {
  TOptions options(Ini(), false);
  TDriveManager m(DefaultDeviceLayer(), &options);
  std::vector<TDriveDataEntBase*> list;
  EXPECT_FALSE(TDriveDataUDPNetwork::CreateNewEntries(&m, list));  // no dialog installed
  bool confirm = false;
  SetRemoteDriveDialog([&](TDriveDataUDPNetwork& drive, bool is_new) {
    drive.SetIpAddress(is_new ? "10.1.1.1" : "10.2.2.2");
    return confirm;
  });
  EXPECT_FALSE(TDriveDataUDPNetwork::CreateNewEntries(&m, list));
  EXPECT_TRUE(list.empty());
  confirm = true;
  EXPECT_TRUE(TDriveDataUDPNetwork::CreateNewEntries(&m, list));
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(m.DriveCount(), 1);
  EXPECT_EQ(m.Drive(0).get(), list[0]);
  auto* entry = static_cast<TDriveDataUDPNetwork*>(list[0]);
  EXPECT_EQ(entry->IpAddress(), "10.1.1.1");
  EXPECT_TRUE(entry->EditDrvEntry());
  EXPECT_EQ(entry->IpAddress(), "10.2.2.2");
}

}  // namespace
}  // namespace ds
