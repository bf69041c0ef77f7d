// Sealed answers against a relay on 127.0.0.1 between the stream client and the real server
// that alters keyed answers as an outsider on the path would: swaps each altered read for the
// previous read's genuine answer, flips a bit of the initialisation vector (nonce), of the
// ciphertext, of the padding or tag, of the header; alters drive details and open answers; takes
// the client's ask for seals out of its handshake. And the peers from before: a client that
// does not ask, a server that does not seal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/stream/UDPDataStreamClient.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/TamperRelay.h"

namespace ds {
namespace {

using testing::HarnessKeys;
using testing::ServerHarness;
using testing::Tamper;
using testing::TamperRelay;

const std::string kDrive0 = "\\\\.\\PHYSICALDRIVE0";

const char* TamperName(Tamper t) {
  switch (t) {
    case Tamper::kNone:
      return "none";
    case Tamper::kSwap:
      return "swap";
    case Tamper::kFlipFirst:
      return "flip first byte";
    case Tamper::kFlipMiddle:
      return "flip middle byte";
    case Tamper::kFlipLast:
      return "flip last byte";
    case Tamper::kFlipHeader:
      return "flip header";
    case Tamper::kStripSealAsk:
      return "strip the ask";
    case Tamper::kBumpValue:
      return "bump the value";
  }
  return "?";
}

// Reads the whole of disk through client in reads of chunk bytes: the bytes that differ from
// the disk among those delivered, and whether all were delivered.
struct ReadAll {
  size_t wrong = 0;
  bool whole = false;
};
ReadAll ReadDisk(TUDPClient_StreamCollector& client, const std::vector<uint8_t>& disk,
                 uint32_t chunk) {
  ReadAll result;
  std::vector<uint8_t> buffer(chunk);
  size_t at = 0;
  while (at < disk.size()) {
    bool abort = false;
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(chunk, disk.size() - at));
    const int32_t n = client.ReadData(static_cast<int64_t>(at), buffer.data(), want, abort);
    if (n <= 0) return result;
    for (int32_t i = 0; i < n; ++i)
      result.wrong += buffer[static_cast<size_t>(i)] != disk[at + static_cast<size_t>(i)];
    at += static_cast<size_t>(n);
  }
  result.whole = true;
  return result;
}

struct PeerForms {
  bool server_seals = true;
  bool client_asks = true;
  bool allow_unsealed = false;
};

StreamClientSetup FormsSetup(const ServerHarness& harness, PeerForms forms) {
  StreamClientSetup setup = HarnessKeys(&harness);
  setup.ask_sealed = forms.client_asks;
  setup.allow_unsealed = forms.allow_unsealed;
  return setup;
}

// Every other read answer altered: a sealed session delivers every byte right, each altered
// answer a failed try asked again. The same relay against the form of peers from before (an
// unsealed session, allowed) shows what it does there: wrong bytes, delivered as data.
TEST(SealedAnswers, ARelayThatSwapsOrAltersReadAnswersGetsNoWrongByteIn) {
  struct Case {
    Tamper tamper;
    bool sealed;
    bool wrong_bytes;  // expected of the unsealed form
  };
  for (const Case c :
       {Case{Tamper::kNone, true, false}, Case{Tamper::kSwap, true, false},
        Case{Tamper::kFlipFirst, true, false}, Case{Tamper::kFlipMiddle, true, false},
        Case{Tamper::kFlipLast, true, false}, Case{Tamper::kFlipHeader, true, false},
        Case{Tamper::kSwap, false, true}, Case{Tamper::kFlipFirst, false, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << TamperName(c.tamper) << (c.sealed ? " sealed" : " unsealed"));
    ServerHarness harness(testing::HarnessOptions{.with_key = true, .seal_answers = c.sealed});
    TamperRelay relay(harness.port(), c.tamper, rtReadData);
    ASSERT_TRUE(relay.Ok());
    std::string error;
    auto client = TUDPClient_StreamCollector::New(
        "127.0.0.1", relay.Port(),
        FormsSetup(harness, {.server_seals = c.sealed, .allow_unsealed = !c.sealed}), &error);
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->Encrypted());
    ASSERT_TRUE(client->OpenDrive(kDrive0));
    const auto& disk = harness.disk(0);
    const ReadAll got = ReadDisk(*client, disk, 1 << 20);
    if (c.tamper != Tamper::kNone) EXPECT_GT(relay.Tampered(), 0U);
    if (c.wrong_bytes) {
      EXPECT_GT(got.wrong, 0U) << "the relay altered nothing that counted";
    } else {
      EXPECT_EQ(got.wrong, 0U);
      EXPECT_TRUE(got.whole);
    }
  }
}

// An altered drive-details or open answer is a failed try: asked again (an open under its id,
// which the server answers with the instance it made), never taken.
TEST(SealedAnswers, AlteredDetailsAndOpenAnswersAreAskedAgain) {
  struct Case {
    uint16_t type;
    Tamper tamper;
  };
  for (const Case c :
       {Case{rtDriveDetails, Tamper::kSwap}, Case{rtDriveDetails, Tamper::kFlipMiddle},
        Case{rtDriveDetails, Tamper::kFlipLast}, Case{rtOpenDrive, Tamper::kSwap},
        Case{rtOpenDrive, Tamper::kFlipMiddle}, Case{rtOpenDrive, Tamper::kFlipLast}}) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << TamperName(c.tamper));
    ServerHarness harness(testing::HarnessOptions{.with_key = true});
    TamperRelay relay(harness.port(), c.tamper, c.type);
    ASSERT_TRUE(relay.Ok());
    auto client =
        TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(), FormsSetup(harness, {}));
    ASSERT_NE(client, nullptr);
    const auto& disk = harness.disk(0);
    // The first answer of the type goes through (the one a swap takes later); the second is
    // altered.
    ASSERT_TRUE(client->OpenDrive(kDrive0));
    if (c.type == rtOpenDrive) {
      ASSERT_TRUE(client->CloseDrive());
      ASSERT_TRUE(client->OpenDrive(kDrive0));
    } else {
      const auto details = client->DriveDetails(kDrive0);
      ASSERT_NE(details, nullptr);
      EXPECT_EQ(details->ddeDeviceSize(), static_cast<int64_t>(disk.size()));
    }
    EXPECT_GT(relay.Tampered(), 0U);
    const ReadAll got = ReadDisk(*client, disk, 1 << 20);
    EXPECT_TRUE(got.whole);
    EXPECT_EQ(got.wrong, 0U);
  }
}

// An open whose every answer fails its seal gives up after its tries, and closes the instance
// the server made for it by the number the answers named in the clear. A number altered on the
// way closes nothing (the server closes only its opener's instances), and the instance the
// client reads is never closed, even when every answer is the one that opened it (swapped in
// under the new open's id): in those cases the server's reclaiming frees the one it made.
TEST(SealedAnswers, AnOpenThatGivesUpClosesTheInstanceTheServerMade) {
  struct Case {
    Tamper tamper;
    int32_t left_open;  // instances on the server afterwards
  };
  for (const Case c : {Case{Tamper::kFlipLast, 1}, Case{Tamper::kFlipMiddle, 1},
                       Case{Tamper::kFlipFirst, 2}, Case{Tamper::kSwap, 2}}) {
    SCOPED_TRACE(TamperName(c.tamper));
    ServerHarness harness(testing::HarnessOptions{.with_key = true});
    TamperRelay relay(harness.port(), c.tamper, rtOpenDrive);
    ASSERT_TRUE(relay.Ok());
    auto client =
        TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(), FormsSetup(harness, {}));
    ASSERT_NE(client, nullptr);
    // The first open's answer goes through whole; every answer of the second is altered.
    ASSERT_TRUE(client->OpenDrive(kDrive0));
    const int32_t reading = client->InstanceId();
    relay.AlterEvery(true);
    EXPECT_FALSE(client->OpenDrive(kDrive0));
    EXPECT_GE(relay.Tampered(), 4U);
    EXPECT_EQ(harness.server().OpenInstanceCount(), c.left_open);
    // The instance it read before is still its own, and read.
    EXPECT_EQ(client->InstanceId(), reading);
    std::vector<uint8_t> buffer(65536);
    bool abort = false;
    ASSERT_EQ(client->ReadData(4096, buffer.data(), 65536, abort), 65536);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), harness.disk(0).begin() + 4096));
  }
}

// What the client sends after an altered answer is the same whatever was altered: the same
// read asked again. A broken tag, a broken nonce, a swapped answer and a broken header (and, in
// the old form, broken padding) are one failed try to a watcher of the wire.
TEST(SealedAnswers, EveryAlteredAnswerLooksTheSameOnTheWire) {
  std::vector<std::vector<std::vector<uint8_t>>> logs;
  for (const Tamper t :
       {Tamper::kFlipLast, Tamper::kFlipFirst, Tamper::kSwap, Tamper::kFlipHeader}) {
    SCOPED_TRACE(TamperName(t));
    ServerHarness harness(testing::HarnessOptions{.with_key = true});
    TamperRelay relay(harness.port(), t, rtReadData);
    ASSERT_TRUE(relay.Ok());
    // A busy machine's late answer is no lost try here: the requests say what the client
    // made of the answers alone.
    StreamClientSetup setup = FormsSetup(harness, {});
    setup.timing.read_try_floor_us = uint64_t{setup.timing.read_start_ms} * 1000;
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(), setup);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->OpenDrive(kDrive0));
    const ReadAll got = ReadDisk(*client, harness.disk(0), 1 << 20);
    EXPECT_TRUE(got.whole);
    EXPECT_EQ(got.wrong, 0U);
    // The reads alone, without the instance (a number of its own in each run).
    std::vector<std::vector<uint8_t>> reads;
    for (const auto& r : relay.Requests()) {
      if ((r[0] | r[1] << 8) == rtReadData) reads.emplace_back(r.begin() + 16, r.begin() + 28);
    }
    logs.push_back(reads);
  }
  for (size_t i = 1; i < logs.size(); ++i) EXPECT_EQ(logs[i], logs[0]) << "run " << i;
  EXPECT_GT(logs[0].size(), 3U);
}

// Who asks and who seals: a client and a server from before still talk in the old form, each
// saying so; a client that asks refuses a keyed server that does not seal, unless allowed.
TEST(SealedAnswers, PeersFromBeforeStillTalkAndSaySo) {
  struct Case {
    PeerForms forms;
    bool reads;
    const char* server_line;  // in the server's log; null: none
  };
  const char* kUnsealed = "Unsealed Session - the client does not ask for sealed answers";
  for (const Case c :
       {Case{{.server_seals = true, .client_asks = true}, true, nullptr},
        Case{{.server_seals = true, .client_asks = false}, true, kUnsealed},
        Case{{.server_seals = false, .client_asks = true}, false, nullptr},
        Case{{.server_seals = false, .client_asks = true, .allow_unsealed = true}, true, nullptr},
        Case{{.server_seals = false, .client_asks = false}, true, kUnsealed}}) {
    SCOPED_TRACE(::testing::Message()
                 << "server seals " << c.forms.server_seals << " client asks "
                 << c.forms.client_asks << " allowed " << c.forms.allow_unsealed);
    ServerHarness harness(
        testing::HarnessOptions{.with_key = true, .seal_answers = c.forms.server_seals});
    std::string error;
    auto client = TUDPClient_StreamCollector::New("127.0.0.1", harness.port(),
                                                  FormsSetup(harness, c.forms), &error);
    if (!c.reads) {
      EXPECT_EQ(client, nullptr);
      EXPECT_NE(error.find("does not seal its answers"), std::string::npos) << error;
      continue;
    }
    ASSERT_NE(client, nullptr) << error;
    ASSERT_TRUE(client->OpenDrive(kDrive0));
    const auto details = client->DriveDetails(kDrive0);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->ddeDeviceSize(), static_cast<int64_t>(harness.disk(0).size()));
    const ReadAll got = ReadDisk(*client, harness.disk(0), 1 << 20);
    EXPECT_TRUE(got.whole);
    EXPECT_EQ(got.wrong, 0U);
    if (c.server_line != nullptr) {
      bool found = false;
      for (const std::string& line : harness.Log())
        found |= line.find(c.server_line) != std::string::npos;
      EXPECT_TRUE(found) << c.server_line;
    }
  }
}

// A relay that takes the ask for seals out of the handshake (so that a server that seals
// would answer in the old form) breaks the handshake instead: the tag comes back encrypted
// for the client's key as the server received it, which is not the client's tag. A client that
// allows unsealed servers is not downgraded either.
TEST(SealedAnswers, ARelayCannotTakeTheAskForSealsOut) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    ServerHarness harness(testing::HarnessOptions{.with_key = true});
    TamperRelay relay(harness.port(), Tamper::kStripSealAsk, rtHandshake);
    ASSERT_TRUE(relay.Ok());
    std::string error;
    EXPECT_EQ(
        TUDPClient_StreamCollector::New("127.0.0.1", relay.Port(),
                                        FormsSetup(harness, {.allow_unsealed = allow}), &error),
        nullptr);
    EXPECT_GT(relay.Tampered(), 0U);
    EXPECT_NE(error.find("does not match"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace ds
