// Which drive, and which server, a client reads. Against the real server on 127.0.0.1: a relay
// on the path that rewrites the drive look-up's or the drive count's answer (the index or the
// count plus one); a server without a key, serving its own disk, answering a client that holds
// a key; and a remote-drive entry whose server came back on its port serving another disk under
// the drive's name. The client counts every byte it is given against the disk it asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>

#include <sys/stat.h>

#include "client/drives/DrvMan_UDPClient.h"
#include "client/stream/UDPDataStreamClient.h"
#include "foundation/streams/Streams.h"
#include "platform/linux/LinuxBlockDeviceProbe.h"
#include "protocol/codec/AnswerCodec.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/ScriptedRelay.h"
#include "tests/support/TamperRelay.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::HarnessKeys;
using testing::ScriptedRelay;
using testing::ServerHarness;
using testing::Tamper;
using testing::TamperRelay;
using testing::TempFolder;

const std::string kDrive0 = "\\\\.\\PHYSICALDRIVE0";
const std::string kDrive1 = "\\\\.\\PHYSICALDRIVE1";

// The bytes delivered that differ from disk when the whole of it is read through client in
// reads of 256 KiB; delivered counts what came.
struct Reads {
  size_t wrong = 0;
  size_t delivered = 0;
};
Reads ReadAll(TUDPClient_StreamCollector& client, const std::vector<uint8_t>& disk) {
  Reads r;
  std::vector<uint8_t> buffer(256 << 10);
  for (size_t at = 0; at < disk.size();) {
    bool abort = false;
    const auto want = static_cast<uint32_t>(std::min(buffer.size(), disk.size() - at));
    const int32_t n = client.ReadData(static_cast<int64_t>(at), buffer.data(), want, abort);
    if (n <= 0) break;
    for (int32_t i = 0; i < n; ++i)
      r.wrong += buffer[static_cast<size_t>(i)] != disk[at + static_cast<size_t>(i)];
    r.delivered += static_cast<size_t>(n);
    at += static_cast<size_t>(n);
  }
  return r;
}

// The same through a data stream (a remote-drive entry's): what it delivers of size bytes at
// at, and how many of them differ from disk.
Reads StreamReads(TDataStream& stream, const std::vector<uint8_t>& disk, int64_t at, int32_t size) {
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  stream.SetPosition(at);
  const int32_t n = stream.Read(buffer.data(), size);
  Reads r;
  for (int32_t i = 0; i < std::max(n, 0); ++i) {
    ++r.delivered;
    r.wrong += static_cast<size_t>(at + i) >= disk.size() ||
               buffer[static_cast<size_t>(i)] != disk[static_cast<size_t>(at + i)];
  }
  return r;
}

TDriveDataUDPNetworkOptions EntryOptions(uint16_t port) {
  TDriveDataUDPNetworkOptions o;
  o.IPAddress = "127.0.0.1";
  o.IPPort = port;
  o.RemoteDeviceName = kDrive0;
  return o;
}

// The relay adds 1 to the look-up's answer: PHYSICALDRIVE0's index 0 becomes PHYSICALDRIVE1's.
// A keyed session's look-up is sealed over the name asked: the altered answer fails its seal and
// is asked again, so the client opens drive 0 or nothing. A session in the clear has no seal, but
// the details of the drive the open found must name the drive asked for. Either way no byte of
// another drive is delivered, through the client and through a remote-drive entry.
TEST(NamedDrive, ARelayThatRewritesTheLookUpNeverOpensAnotherDrive) {
  struct Case {
    const char* name;
    bool keyed;
    bool every;  // every look-up answer altered, not every other one
    bool opens;  // the client opens drive 0 all the same
  };
  for (const Case c : {Case{"keyed, every other answer", true, false, true},
                       Case{"keyed, every answer", true, true, false},
                       Case{"in the clear, every answer", false, true, false}}) {
    SCOPED_TRACE(c.name);
    ServerHarness harness(testing::HarnessOptions{.with_key = c.keyed});
    TamperRelay relay(harness.port(), Tamper::kBumpValue, rtFindDrive);
    ASSERT_TRUE(relay.Ok());
    relay.AlterEvery(c.every);
    const StreamClientSetup setup = HarnessKeys(c.keyed ? &harness : nullptr);
    std::string error;
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(), setup, &error);
    ASSERT_NE(client, nullptr) << error;
    EXPECT_EQ(client->Encrypted(), c.keyed);
    const auto& disk = harness.disk(0);
    EXPECT_EQ(client->OpenDrive(kDrive0), c.opens);
    if (c.opens) {
      const Reads got = ReadAll(*client, disk);
      EXPECT_EQ(got.delivered, disk.size());
      EXPECT_EQ(got.wrong, 0U);
    } else {
      EXPECT_EQ(harness.server().OpenInstanceCount(), 0);
    }
    // Drive details by name: those of drive 0, or none.
    if (const auto details = client->DriveDetails(kDrive0)) {
      EXPECT_EQ(details->ddeDeviceName(), kDrive0);
      EXPECT_EQ(details->ddeDeviceSize(), static_cast<int64_t>(disk.size()));
    } else {
      EXPECT_FALSE(c.opens);
    }

    // The entry asks the same way, at its making and for its stream.
    SetRemoteDriveClientSetup(setup);
    auto entry = TDriveDataUDPNetwork::CreateWithData(EntryOptions(relay.Port()));
    EXPECT_TRUE(entry->ddeDeviceSize() == 0 ||
                entry->ddeDeviceSize() == static_cast<int64_t>(disk.size()));
    std::unique_ptr<TDataStream> stream = entry->RequestDriveStream(nullptr);
    EXPECT_EQ(stream != nullptr, c.opens) << entry->LastError();
    if (stream) {
      const Reads got = StreamReads(*stream, disk, 0, 1 << 20);
      EXPECT_EQ(got.delivered, size_t{1} << 20);
      EXPECT_EQ(got.wrong, 0U);
    }
    SetRemoteDriveClientSetup({});
    // Every other answer: the first look-up went through whole, the second was altered.
    EXPECT_GE(relay.Tampered(), c.every ? 4U : 2U);
  }
}

// A relay answers the look-up of PHYSICALDRIVE0 with drive 1 in the server's place (for a
// sealing server sealed with nothing but its public key, which is no secret) and drops every
// answer to drive 1's details. The open by name, through the client and through a remote-drive
// stream, fails with the reason and leaves nothing open: the sealed open answer names the drive
// the server opened, and a session without seals (in the clear, or with a keyed server from
// before) needs the details, which do not come. No byte of drive 1 is delivered.
TEST(NamedDrive, AnOpenByNameNeedsProofOfTheName) {
  struct Case {
    const char* name;
    bool keyed;
    bool seals;        // the server seals its answers
    const char* says;  // in the reason
  };
  const std::optional<RsaPublicKey> public_key = RsaPublicKey::FromPem(ServerHarness::public_pem());
  ASSERT_TRUE(public_key);
  for (const Case c :
       {Case{"keyed, sealed", true, true, "which the server opened as \\\\.\\PHYSICALDRIVE1"},
        Case{"in the clear", false, true, "did not come"},
        Case{"keyed server from before", true, false, "did not come"}}) {
    SCOPED_TRACE(c.name);
    ServerHarness harness(testing::HarnessOptions{.with_key = c.keyed, .seal_answers = c.seals});
    std::atomic<int> forged{0};
    std::atomic<int> dropped{0};
    const bool sealed = c.keyed && c.seals;
    ScriptedRelay relay(harness.port(), [&](const ScriptedRelay::Request& r) {
      if (r.type == rtFindDrive) {
        ++forged;
        std::vector<uint8_t> payload;
        if (sealed) {
          payload =
              SessionAnswerEncoder(&*public_key, SealForm::kGcm).Find(r.id, r.data, 1).value();
        } else {
          const auto one = EncodeI32Answer(1);
          payload.assign(one.begin(), one.end());
        }
        return ScriptedRelay::Answer({ScriptedRelay::OkDatagram(r.id, payload)});
      }
      if (r.type == rtDriveDetails && r.First() == 1) {
        ++dropped;
        return ScriptedRelay::Drop();
      }
      return ScriptedRelay::Forward();
    });
    ASSERT_TRUE(relay.Ok());
    StreamClientSetup setup = HarnessKeys(c.keyed ? &harness : nullptr);
    setup.allow_unsealed = !c.seals;
    std::string error;
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(), setup, &error);
    ASSERT_NE(client, nullptr) << error;
    EXPECT_EQ(client->FindDrive(kDrive0), 1);  // the forgery is taken: it is sealed as it must be
    std::string why;
    EXPECT_FALSE(client->OpenDrive(kDrive0, &why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(harness.server().OpenInstanceCount(), 0);
    bool abort = false;
    std::vector<uint8_t> buffer(65536);
    EXPECT_LE(client->ReadData(0, buffer.data(), static_cast<uint32_t>(buffer.size()), abort), 0);
    client.reset();

    auto stream = CreateDataStream<TUDPDataStreamClient>();
    EXPECT_FALSE(stream->Connect("127.0.0.1", relay.Port(), kDrive0, setup, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(harness.server().OpenInstanceCount(), 0);
    EXPECT_GT(forged.load(), 0);
    EXPECT_GT(dropped.load(), 0);

    // The path clean: the same clients open the drive and read it.
    auto direct = TUDPClient_StreamCollector::New("127.0.0.1", harness.port(), setup, &error);
    ASSERT_NE(direct, nullptr) << error;
    ASSERT_TRUE(direct->OpenDrive(kDrive1, &why)) << why;
    const Reads got = ReadAll(*direct, harness.disk(1));
    EXPECT_EQ(got.delivered, harness.disk(1).size());
    EXPECT_EQ(got.wrong, 0U);
  }
}

// Drive count answers that never come fail the client within the time a look-up's answers that
// never come take, not the minute the count was once given.
TEST(NamedDrive, ALostDriveCountFailsAsSoonAsALostLookUp) {
  ServerHarness harness;
  std::atomic<bool> drop_count{false};
  ScriptedRelay relay(harness.port(), [&](const ScriptedRelay::Request& r) {
    const bool drop = r.type == rtFindDrive || (r.type == rtDriveCount && drop_count.load());
    return drop ? ScriptedRelay::Drop() : ScriptedRelay::Forward();
  });
  ASSERT_TRUE(relay.Ok());
  // The system's time-outs: only the keyring is the test's.
  const StreamClientSetup setup = HarnessKeys(nullptr);
  using Clock = std::chrono::steady_clock;
  auto client = TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(), setup);
  ASSERT_NE(client, nullptr);
  auto start = Clock::now();
  EXPECT_EQ(client->FindDrive(kDrive0), -1);
  const auto look_up = Clock::now() - start;
  drop_count = true;
  EXPECT_EQ(client->ListDrives(), -1);
  std::string error;
  start = Clock::now();
  EXPECT_EQ(TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(), setup, &error), nullptr);
  const auto count = Clock::now() - start;
  EXPECT_NE(error.find("the drive count did not come"), std::string::npos) << error;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf("lost look-up fails after %lld ms, lost count after %lld ms\n",
              static_cast<long long>(ms(look_up)), static_cast<long long>(ms(count)));
  // One budget for both: the handshake before the count adds a round trip, a busy machine its
  // stalls; the count's old time-out alone was 55 s.
  EXPECT_LT(ms(count), ms(look_up) + 15000);
  EXPECT_LT(ms(count), 30000);
}

// The relay adds 1 to the drive count. A keyed session's count is sealed: an altered one is
// asked again, and a client that never gets a whole one is not made (it would list a drive
// that is not there, or with a count lowered, hide one). In the clear the count is what the
// relay says.
TEST(NamedDrive, ARelayThatRewritesTheDriveCountIsNotBelieved) {
  struct Case {
    const char* name;
    bool keyed;
    bool every;
    int32_t count;  // what the client lists; -1: no client is made
  };
  for (const Case c : {Case{"keyed, every other answer", true, false, 2},
                       Case{"keyed, every answer", true, true, -1},
                       Case{"in the clear, every answer", false, true, 3}}) {
    SCOPED_TRACE(c.name);
    ServerHarness harness(testing::HarnessOptions{.with_key = c.keyed});
    TamperRelay relay(harness.port(), Tamper::kBumpValue, rtDriveCount);
    ASSERT_TRUE(relay.Ok());
    relay.AlterEvery(c.every);
    std::string error;
    auto client = TUDPClient_StreamCollector::New(
        "127.0.0.1", relay.Port(), HarnessKeys(c.keyed ? &harness : nullptr), &error);
    if (c.count < 0) {
      EXPECT_GT(relay.Tampered(), 0U);
      EXPECT_EQ(client, nullptr);
      EXPECT_NE(error.find("drive count"), std::string::npos) << error;
      continue;
    }
    ASSERT_NE(client, nullptr) << error;
    // Every other answer: the one that made the client went through whole, this one not.
    EXPECT_EQ(client->ListDrives(), c.count);
    EXPECT_GT(relay.Tampered(), 0U);
  }
}

// A server without a key (an impostor on the path, or the right host started without its key)
// serving a disk of its own. A client that holds a private key refuses it by default, saying
// why; allowed, it reads in the clear and traces what it gives up. Clients without a key, and
// clients from before that do not ask for sealed answers, read it as they always did.
TEST(NamedDrive, AClientHoldingAKeyRefusesAServerWithoutOne) {
  struct Case {
    const char* name;
    bool holds_key;
    bool allow_unsealed;
    bool asks_sealed;
    bool reads;
  };
  for (const Case c : {Case{"holds a key", true, false, true, false},
                       Case{"holds a key, allows unsealed servers", true, true, true, true},
                       Case{"holds a key, from before", true, false, false, true},
                       Case{"holds no key", false, false, true, true}}) {
    SCOPED_TRACE(c.name);
    ServerHarness impostor;  // no key file
    StreamClientSetup setup = HarnessKeys(c.holds_key ? &impostor : nullptr);
    setup.allow_unsealed = c.allow_unsealed;
    setup.ask_sealed = c.asks_sealed;
    testing::TraceRecorder trace;
    std::string error;
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", impostor.port(), setup, &error);
    if (!c.reads) {
      EXPECT_EQ(client, nullptr);
      EXPECT_NE(error.find("the server holds no key"), std::string::npos) << error;
      EXPECT_NE(error.find("allow unsealed servers"), std::string::npos) << error;
      EXPECT_TRUE(impostor.server().OpenInstanceCount() == 0);
      // The entry's stream is refused for the same reason.
      SetRemoteDriveClientSetup(setup);
      TDriveDataUDPNetworkOptions o = EntryOptions(impostor.port());
      auto entry = TDriveDataUDPNetwork::CreateWithData(std::move(o));
      EXPECT_EQ(entry->ddeDeviceSize(), 0);
      EXPECT_EQ(entry->RequestDriveStream(nullptr), nullptr);
      EXPECT_NE(entry->LastError().find("the server holds no key"), std::string::npos)
          << entry->LastError();
      SetRemoteDriveClientSetup({});
      continue;
    }
    ASSERT_NE(client, nullptr) << error;
    EXPECT_FALSE(client->Encrypted());
    ASSERT_TRUE(client->OpenDrive(kDrive0));
    const Reads got = ReadAll(*client, impostor.disk(0));
    EXPECT_EQ(got.delivered, impostor.disk(0).size());
    EXPECT_EQ(got.wrong, 0U);
    bool said = false;
    for (const testing::TraceEvent& e : trace.Events())
      said |= e.detail.starts_with("Unsealed Session - the server holds no key");
    // What it gives up is traced where the key is held and allowed to go unused.
    EXPECT_EQ(said, c.holds_key && c.allow_unsealed && c.asks_sealed);
  }
}

// A key file the client cannot use still says that it means to read keyed servers only.
TEST(NamedDrive, AnUnusableKeyFileRefusesAServerWithoutAKeyToo) {
  ServerHarness keyless;
  StreamClientSetup setup;
  setup.keys = [] { return KeyringLoad{Status(1, "the key file is readable by others"), nullptr}; };
  std::string error;
  EXPECT_EQ(TUDPClient_StreamCollector::New("127.0.0.1", keyless.port(), setup, &error), nullptr);
  EXPECT_NE(error.find("the server holds no key"), std::string::npos) << error;
  EXPECT_NE(error.find("the key file is readable by others"), std::string::npos) << error;
}

// A remote-drive entry opened a drive; its server is stopped, and another started on the same
// port serves another disk under the drive's name: of another size, or of the same size with
// another serial. The stream made before fails its reads; the entry's next stream is refused
// with a reason naming both drives, and so is one of a copy of the entry loaded from its saved
// record, which knows the size alone. No byte of the other disk is delivered.
TEST(NamedDrive, TheEntryOpensOnlyItsOwnDriveAgain) {
  struct Case {
    const char* name;
    bool keyed;
    size_t second_size;
    std::string first_options, second_options;
    const char* names_first;   // in the reason: the entry's drive
    const char* names_second;  // and the one there now
  };
  const size_t first_size = 4 << 20;
  for (const Case& c :
       {Case{"another size", false, 2 << 20, "", "", "4194304 bytes", "2097152 bytes"},
        Case{"another size, keyed", true, 2 << 20, "", "", "4194304 bytes", "2097152 bytes"},
        Case{"the same size, another serial", false, first_size, "; serial=FIRST",
             "; serial=SECOND", "serial \"FIRST\"", "serial \"SECOND\""}}) {
    SCOPED_TRACE(c.name);
    auto first = std::make_unique<ServerHarness>(testing::HarnessOptions{
        .with_key = c.keyed, .disk_sizes = {first_size}, .disk_options = {c.first_options}});
    const uint16_t port = first->port();
    const std::vector<uint8_t> disk = first->disk(0);
    SetRemoteDriveClientSetup(HarnessKeys(c.keyed ? first.get() : nullptr));
    auto entry = TDriveDataUDPNetwork::CreateWithData(EntryOptions(port));
    ASSERT_EQ(entry->ddeDeviceSize(), static_cast<int64_t>(first_size));
    ASSERT_NE(entry->RecordedDrive(), nullptr);
    std::unique_ptr<TDataStream> before = entry->RequestDriveStream(nullptr);
    ASSERT_NE(before, nullptr) << entry->LastError();
    ASSERT_EQ(StreamReads(*before, disk, 0, 65536).wrong, 0U);
    // A copy of the entry as it was saved: the size alone, whatever the entry it is loaded
    // into recorded before.
    TMemoryStream saved;
    entry->SaveToStream(saved);
    saved.SetPosition(0);
    TDriveDataUDPNetwork copy;
    copy.Assign(entry.get());
    ASSERT_NE(copy.RecordedDrive(), nullptr);
    copy.LoadFromStream(saved);
    ASSERT_EQ(copy.RecordedDrive(), nullptr);

    first.reset();
    ServerHarness second(testing::HarnessOptions{.with_key = c.keyed,
                                                 .disk_sizes = {c.second_size},
                                                 .disk_options = {c.second_options},
                                                 .port = port});
    ASSERT_EQ(second.port(), port);
    const std::vector<uint8_t>& other = second.disk(0);

    // The stream made before: the instance it read is gone with the server.
    const Reads old_stream = StreamReads(*before, other, 1 << 20, 65536);
    EXPECT_EQ(old_stream.delivered, 0U);

    std::unique_ptr<TDataStream> after = entry->RequestDriveStream(nullptr);
    EXPECT_EQ(after, nullptr);
    const std::string why = entry->LastError();
    EXPECT_NE(why.find("not the drive this entry opened first"), std::string::npos) << why;
    EXPECT_NE(why.find(c.names_first), std::string::npos) << why;
    EXPECT_NE(why.find(c.names_second), std::string::npos) << why;
    // The refused stream left no instance open on the server.
    EXPECT_EQ(second.server().OpenInstanceCount(), 0);
    // The entry still stands for its own drive.
    EXPECT_EQ(entry->ddeDeviceSize(), static_cast<int64_t>(first_size));

    std::unique_ptr<TDataStream> copied = copy.RequestDriveStream(nullptr);
    if (c.second_size != first_size) {
      EXPECT_EQ(copied, nullptr);
      EXPECT_NE(copy.LastError().find(c.names_second), std::string::npos) << copy.LastError();
    } else {
      // Nothing but the size was saved: the same size is all the copy can check.
      EXPECT_NE(copied, nullptr) << copy.LastError();
    }
    SetRemoteDriveClientSetup({});
  }
}

// The same drive after its server restarted, with another volume label (its owner relabelled
// it): a label is no part of which drive it is, and the entry reads it again.
TEST(NamedDrive, TheEntryReopensItsOwnDriveUnderAnotherLabel) {
  TempFolder folder;
  const std::filesystem::path image = folder.path() / "volume.img";
  std::vector<uint8_t> volume(1 << 20);
  for (size_t i = 0; i < volume.size(); ++i) volume[i] = static_cast<uint8_t>(i * 7 + i / 512);
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(volume.data()),
             static_cast<std::streamsize>(volume.size()));
  const auto map_line = [&](const char* label) {
    return "E: = " + image.string() + " ; label=" + label + " ; fs=FAT32 ; volserial=1A2B-3C4D\n";
  };
  auto first = std::make_unique<ServerHarness>(
      testing::HarnessOptions{.map_extra = map_line("BEFORE"), .extra_drives = 1});
  const uint16_t port = first->port();
  TDriveDataUDPNetworkOptions o = EntryOptions(port);
  o.RemoteDeviceName = "\\\\.\\E:";
  auto entry = TDriveDataUDPNetwork::CreateWithData(std::move(o));
  ASSERT_EQ(entry->ddeDeviceSize(), static_cast<int64_t>(volume.size())) << entry->LastError();
  ASSERT_NE(entry->RecordedDrive(), nullptr);
  EXPECT_EQ(entry->RecordedDrive()->ddeDeviceVolumeName(), "BEFORE");

  first.reset();
  ServerHarness second(
      testing::HarnessOptions{.map_extra = map_line("AFTER"), .extra_drives = 1, .port = port});
  ASSERT_EQ(second.port(), port);
  std::unique_ptr<TDataStream> stream = entry->RequestDriveStream(nullptr);
  ASSERT_NE(stream, nullptr) << entry->LastError();
  const Reads got = StreamReads(*stream, volume, 0, 1 << 16);
  EXPECT_EQ(got.delivered, size_t{1} << 16);
  EXPECT_EQ(got.wrong, 0U);
}

// A drive served from an image file through the device map carries the file's identity: as a
// disk its serial, as a volume its GUID. A remote-drive entry that opened it refuses, after the
// server started again, another image of the same size under the name, and a copy of the
// image, naming both identities; the image moved within its file system is the same file and
// reads again. No byte of another file is delivered.
TEST(NamedDrive, ADriveServedFromAFileIsThatFile) {
  struct Case {
    const char* name;
    const char* drive;  // the map's name
    std::string remote;
    bool volume;  // the identity is the GUID's, not the serial's
  };
  for (const Case& c : {Case{"a disk", "PHYSICALDRIVE2", "\\\\.\\PHYSICALDRIVE2", false},
                        Case{"a volume", "F:", "\\\\.\\F:", true}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const size_t size = 1 << 20;
    const auto write = [&](const std::filesystem::path& path, uint32_t seed) {
      const std::vector<uint8_t> bytes = testing::MixedDisk(size, seed);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      return bytes;
    };
    const std::filesystem::path image = folder.path() / "evidence.img";
    const std::vector<uint8_t> evidence = write(image, 7);
    const std::vector<uint8_t> other = write(folder.path() / "other.img", 8);
    const auto identity = [](const std::filesystem::path& path) {
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      return FileIdentity(st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    const auto serve = [&](const std::filesystem::path& path, uint16_t port) {
      return std::make_unique<ServerHarness>(
          testing::HarnessOptions{.map_extra = std::string(c.drive) + " = " + path.string() + "\n",
                                  .extra_drives = 1,
                                  .port = port});
    };
    const auto fact = [&](const TDriveDataEntLocalDevice& d) {
      return c.volume ? d.ddeDeviceGUID() : d.ddeDeviceSerialNumber();
    };

    auto server = serve(image, 0);
    const uint16_t port = server->port();
    TDriveDataUDPNetworkOptions o = EntryOptions(port);
    o.RemoteDeviceName = c.remote;
    auto entry = TDriveDataUDPNetwork::CreateWithData(std::move(o));
    ASSERT_EQ(entry->ddeDeviceSize(), static_cast<int64_t>(size)) << entry->LastError();
    ASSERT_NE(entry->RecordedDrive(), nullptr);
    const std::string first = fact(*entry->RecordedDrive());
    if (c.volume) {
      EXPECT_EQ(first, "\\\\?\\Volume{" + NameBasedGuid(identity(image)) + "}\\");
    } else {
      EXPECT_EQ(first, identity(image));
    }
    {
      // The disks the server serves of its own files carry theirs too.
      auto client = TUDPClient_StreamCollector::New("127.0.0.1", port, HarnessKeys(nullptr));
      ASSERT_NE(client, nullptr);
      const auto own = client->DriveDetails(kDrive0);
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(own->ddeDeviceSerialNumber().rfind("file ", 0), 0U) << own->ddeDeviceSerialNumber();
    }

    struct Step {
      const char* name;
      std::filesystem::path path;
      bool reads;
    };
    const std::filesystem::path moved = folder.path() / "moved" / "evidence-moved.img";
    const std::filesystem::path copy = folder.path() / "copy.img";
    for (const Step& step :
         {Step{"another image of the same size", folder.path() / "other.img", false},
          Step{"the image moved", moved, true}, Step{"a copy of the image", copy, false}}) {
      SCOPED_TRACE(step.name);
      server.reset();
      if (step.path == moved) {
        std::filesystem::create_directory(moved.parent_path());
        std::filesystem::rename(image, moved);
      }
      if (step.path == copy) std::filesystem::copy_file(moved, copy);
      server = serve(step.path, port);
      ASSERT_EQ(server->port(), port);
      std::unique_ptr<TDataStream> stream = entry->RequestDriveStream(nullptr);
      if (step.reads) {
        ASSERT_NE(stream, nullptr) << entry->LastError();
        const Reads got = StreamReads(*stream, evidence, 0, 1 << 18);
        EXPECT_EQ(got.delivered, size_t{1} << 18);
        EXPECT_EQ(got.wrong, 0U);
        continue;
      }
      EXPECT_EQ(stream, nullptr);
      const std::string why = entry->LastError();
      EXPECT_NE(why.find("not the drive this entry opened first"), std::string::npos) << why;
      EXPECT_NE(why.find(first), std::string::npos) << why;
      const std::string now = c.volume ? NameBasedGuid(identity(step.path)) : identity(step.path);
      EXPECT_NE(why.find(now), std::string::npos) << why;
      EXPECT_EQ(server->server().OpenInstanceCount(), 0);
    }
    (void)other;
  }
}

// An entry saved while servers gave a drive served from a file no identity recorded none: it
// opens its drive as it did, takes the identity the drive carries now, and refuses another image
// of the same size after that, naming both.
TEST(NamedDrive, AnEntrySavedWithoutTheFilesIdentityTakesItAtItsNextOpen) {
  for (const bool volume : {false, true}) {
    SCOPED_TRACE(volume ? "a volume" : "a disk");
    TempFolder folder;
    const size_t size = 1 << 20;
    const auto write = [&](const std::filesystem::path& path, uint32_t seed) {
      const std::vector<uint8_t> bytes = testing::MixedDisk(size, seed);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      return bytes;
    };
    const std::vector<uint8_t> evidence = write(folder.path() / "evidence.img", 7);
    write(folder.path() / "other.img", 8);
    const std::string drive = volume ? "F:" : "PHYSICALDRIVE2";
    const std::string remote = "\\\\.\\" + drive;
    const auto serve = [&](const char* file, uint16_t port) {
      return std::make_unique<ServerHarness>(testing::HarnessOptions{
          .map_extra = drive + " = " + (folder.path() / file).string() + "\n",
          .extra_drives = 1,
          .port = port});
    };
    auto server = serve("evidence.img", 0);
    const uint16_t port = server->port();
    std::unique_ptr<TDriveDataEntLocalDevice> saved;
    {
      auto client = TUDPClient_StreamCollector::New("127.0.0.1", port, HarnessKeys(nullptr));
      ASSERT_NE(client, nullptr);
      saved = client->DriveDetails(remote);
      ASSERT_NE(saved, nullptr);
    }
    const std::string identity = volume ? saved->ddeDeviceGUID() : saved->ddeDeviceSerialNumber();
    ASSERT_FALSE(identity.empty());
    saved->SetddeDeviceSerialNumber("");
    saved->SetddeDeviceGUID("");
    TDriveDataUDPNetworkOptions o = EntryOptions(port);
    o.RemoteDeviceName = remote;
    o.RemoteDevice = std::move(saved);
    auto entry = TDriveDataUDPNetwork::CreateWithData(std::move(o));

    std::unique_ptr<TDataStream> stream = entry->RequestDriveStream(nullptr);
    ASSERT_NE(stream, nullptr) << entry->LastError();
    const Reads got = StreamReads(*stream, evidence, 0, 1 << 18);
    EXPECT_EQ(got.delivered, size_t{1} << 18);
    EXPECT_EQ(got.wrong, 0U);
    stream.reset();
    ASSERT_NE(entry->RecordedDrive(), nullptr);
    EXPECT_EQ(volume ? entry->RecordedDrive()->ddeDeviceGUID()
                     : entry->RecordedDrive()->ddeDeviceSerialNumber(),
              identity);

    server.reset();
    server = serve("other.img", port);
    ASSERT_EQ(server->port(), port);
    EXPECT_EQ(entry->RequestDriveStream(nullptr), nullptr);
    const std::string why = entry->LastError();
    EXPECT_NE(why.find("not the drive this entry opened first"), std::string::npos) << why;
    EXPECT_NE(why.find(identity), std::string::npos) << why;
    EXPECT_EQ(server->server().OpenInstanceCount(), 0);
  }
}

}  // namespace
}  // namespace ds
