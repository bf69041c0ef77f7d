// Old servers' Snappy answers: the decoder alone, then through the client transport and the
// answer codec against a scripted server on 127.0.0.1.
#include "client/compression/LegacyBlock.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "protocol/codec/AnswerCodec.h"
#include "protocol/transport/UDPClient.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/UdpPeer.h"

namespace ds {
namespace {

using namespace std::chrono_literals;
using testing::StoreLE;

// 300000 bytes: zeros, then repeated text; Snappy takes them to a few kilobytes.
std::vector<uint8_t> DiskLikeBytes() {
  std::vector<uint8_t> plain(300000, 0);
  for (size_t i = 100000; i < plain.size(); ++i) {
    plain[i] = static_cast<uint8_t>("disk text "[i % 10]);
  }
  return plain;
}

std::vector<uint8_t> SnappyBlock(const std::vector<uint8_t>& plain) {
  std::string block;
  snappy::Compress(reinterpret_cast<const char*>(plain.data()), plain.size(), &block);
  return {block.begin(), block.end()};
}

TEST(LegacyBlock, RestoresExactlyTheAnnouncedLength) {
  const std::vector<uint8_t> plain = DiskLikeBytes();
  const std::vector<uint8_t> block = SnappyBlock(plain);
  std::vector<uint8_t> garbage = block;
  for (size_t i = 3; i < garbage.size(); i += 7) garbage[i] ^= 0x5A;
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    size_t room;
    bool restored;
  };
  for (const Case& c :
       {Case{"whole", block, plain.size(), true},
        Case{"room one byte short", block, plain.size() - 1, false},
        Case{"room one byte more", block, plain.size() + 1, false},
        Case{"cut short", {block.begin(), block.end() - 1}, plain.size(), false},
        Case{"cut to the length", {block.begin(), block.begin() + 3}, plain.size(), false},
        Case{"empty", {}, 0, false}, Case{"scrambled", garbage, plain.size(), false}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.room, 0xEE);
    EXPECT_EQ(RestoreLegacyBlock(c.block, out), c.restored);
    if (c.restored) {
      EXPECT_EQ(out, plain);
    }
  }
}

// The transport hands an old server's answer over as it came, and the answer codec of a session
// with such a server, made with the client library's decoder, restores it into the caller's
// buffer; a newer server's codec takes the same block for SynLZ and refuses it.
TEST(LegacyBlock, TheAnswerCodecRestoresAnOldServersAnswer) {
  testing::UdpPeer server;
  UDPClientTiming timing;
  timing.disconnect_timeout_ms = 20;
  TUDPClient client(DefaultUdpNetwork(), timing);
  const std::vector<uint8_t> plain = DiskLikeBytes();
  const std::vector<uint8_t> block = SnappyBlock(plain);
  ASSERT_LT(block.size(), 48000u - 28);  // one final datagram carries it all

  // Answers the next request with a final datagram carrying payload.
  const auto answer = [&server](uint32_t total, const std::vector<uint8_t>& payload) {
    const auto request = server.Receive(5s);
    ASSERT_TRUE(request);
    std::vector<uint8_t> d(28, 0);
    StoreLE<uint32_t>(d, 0, testing::LoadLE<uint32_t>(request->bytes, 0));  // ReqId
    StoreLE<uint32_t>(d, 4, 1);                                             // PacketCount
    StoreLE<uint32_t>(d, 8, ptOk);
    StoreLE<uint32_t>(d, 12, total);
    StoreLE<uint32_t>(d, 16, static_cast<uint32_t>(payload.size()));  // compressed size (0: plain)
    StoreLE<uint32_t>(d, 20, static_cast<uint32_t>(payload.size()));  // DataSize
    d.insert(d.end(), payload.begin(), payload.end());
    server.SendTo(request->from_port, d);
  };
  auto connected =
      std::async(std::launch::async, [&] { return client.Connect("127.0.0.1", server.port()); });
  answer(0, {});
  ASSERT_TRUE(connected.get());
  auto read = std::async(std::launch::async,
                         [&] { return client.SendMessage(rtReadData, nullptr, 0, 5000); });
  answer(static_cast<uint32_t>(plain.size()), block);
  ASSERT_EQ(read.get(), 1);
  EXPECT_TRUE(std::ranges::equal(client.RawData(), block));
  const ReceivedRead received{.hdr = client.OkHdr(), .placed = 0, .raw = client.RawData()};
  std::vector<uint8_t> out(plain.size() + 10, 0xEE);
  ReadAnswerDecoder old_server =
      SessionAnswerDecoder(SealForm::kNone, nullptr, RestoreLegacyBlock, {4, 0, 0, 119})
          .Instance(std::nullopt);
  const RestoredRead got = old_server.Restore(received, {}, out);
  EXPECT_EQ(got.kind, ReadAnswerKind::kData);
  ASSERT_EQ(got.size, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
  ReadAnswerDecoder new_server =
      SessionAnswerDecoder(SealForm::kNone, nullptr, RestoreLegacyBlock, {4, 0, 0, 120})
          .Instance(std::nullopt);
  EXPECT_EQ(new_server.Restore(received, {}, out).kind, ReadAnswerKind::kBad);
}

}  // namespace
}  // namespace ds
