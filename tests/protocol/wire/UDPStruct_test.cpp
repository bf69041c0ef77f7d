#include "protocol/wire/UDPStruct.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/text/Text.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes from hexadecimal text; spaces only group the digits.
Bytes Hex(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Span(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(TRequest, EncodesEveryFieldAtItsOffset) {
  TRequest r;
  r.ReqId = 0x01020304;
  r.ReqType = rtReadData;
  r.ResponcePacketSize = 1500;
  r.ResponceMaxBytes = ResponseMaxBytesFor(1500);
  EncodeReadDataRequest({.instance = 2, .offset = 0x0000000123456789, .count = 65536}, r);
  const auto bytes = EncodeRequest(r);
  ASSERT_EQ(bytes.size(), 272u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 32), Hex("04030201 f003 1000 dc050000 b2b90000"
                                                          "02000000 8967452301000000 00000100"));
  EXPECT_TRUE(std::all_of(bytes.begin() + 32, bytes.end(), [](uint8_t b) { return b == 0; }));

  const auto back = DecodeRequest(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ReqId, r.ReqId);
  EXPECT_EQ(back->ReqType, rtReadData);
  EXPECT_EQ(back->ReqDataSize, 16);
  EXPECT_EQ(back->ResponceMaxBytes, 47538u);
  const ReadDataArgs args = DecodeReadDataRequest(*back);
  EXPECT_EQ(args.instance, 2);
  EXPECT_EQ(args.offset, 0x0000000123456789);
  EXPECT_EQ(args.count, 65536u);
}

TEST(TRequest, OnlyDatagramsOf272BytesAreRequests) {
  for (const size_t n : {0, 1, 12, 271, 273, 1500}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(DecodeRequest(Bytes(n, 0)), std::nullopt);
  }
  EXPECT_TRUE(DecodeRequest(Bytes(272, 0)).has_value());
}

TEST(TRequest, BoundRefusesPacketSizesOutsideTheRangeAndLimitsLengths) {
  struct Case {
    uint32_t packet_size, max_bytes;
    uint16_t data_size;
    bool accepted;
    uint32_t bounded_max_bytes;
    uint16_t bounded_data_size;
  };
  const Case cases[] = {
      {1499, 100, 4, false, 0, 0},
      {48001, 100, 4, false, 0, 0},
      {0, 0, 0, false, 0, 0},
      {14, 100, 0, false, 0, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0, false, 0, 0},
      {1500, 0xFFFFFFFF, 16, true, 47538, 16},
      {1500, 1000, 0xFFFF, true, 1000, 256},
      {48000, 32 * 48000, 256, true, 1535538, 256},
      {1501, 10, 257, true, 10, 256},  // any size in the range, not only the offered ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet_size);
    TRequest r;
    r.ResponcePacketSize = c.packet_size;
    r.ResponceMaxBytes = c.max_bytes;
    r.ReqDataSize = c.data_size;
    auto decoded = DecodeRequest(EncodeRequest(r));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Data().size(), std::min<size_t>(c.data_size, 256));
    ASSERT_EQ(BoundRequest(*decoded), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(decoded->ResponceMaxBytes, c.bounded_max_bytes);
    EXPECT_EQ(decoded->ReqDataSize, c.bounded_data_size);
  }
}

TEST(TRequest, RequestDataFitsTheField) {
  TRequest r;
  EXPECT_TRUE(SetReqData(r, Bytes(255, 7)));
  EXPECT_EQ(r.ReqDataSize, 255);
  // A client copies at most 255 bytes; 256 would fit the field, but a server cannot tell
  // them from the stale bytes of a request that copied nothing.
  EXPECT_FALSE(SetReqData(r, Bytes(256, 8)));
  EXPECT_FALSE(SetReqData(r, Bytes(257, 8)));
  EXPECT_EQ(r.ReqDataSize, 255);  // unchanged
  EXPECT_EQ(r.ReqData[254], 7);
  // New data clears what the previous request left.
  EXPECT_TRUE(SetReqData(r, Bytes{1, 2}));
  EXPECT_EQ(r.ReqData[2], 0);
  EXPECT_EQ(r.Data().size(), 2u);

  // A heartbeat names its drive instance at 0 without counting it.
  SetReqData(r, {});
  PutReqDataI32(r, 0, 5);
  EXPECT_EQ(r.ReqDataSize, 0);
  EXPECT_EQ(ReqDataI32(r, 0), 5);
  EXPECT_EQ(ReqDataI32(r, 253), 0);  // would run past the field
}

TEST(TRequest, HandshakeCarriesAddressAndTag) {
  const std::string tag = "DRIVECLIENT@{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  ASSERT_EQ(tag.size(), 50u);
  TRequest r;
  ASSERT_TRUE(EncodeHandshakeRequest({"10.0.0.5", tag}, r));
  EXPECT_EQ(r.ReqDataSize, 8 + 8 + 50);
  EXPECT_EQ(Span(r.Data().first(12)), Hex("08000000 31302e302e302e35"));
  EXPECT_EQ(Span(r.Data().subspan(12, 4)), Hex("32000000"));
  const auto back = DecodeHandshakeRequest(*DecodeRequest(EncodeRequest(r)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->server_address, "10.0.0.5");
  EXPECT_EQ(back->client_tag, tag);

  EXPECT_FALSE(back->asks_instance);

  // 8 + L1 + L2 may reach 255 bytes, not more.
  EXPECT_TRUE(EncodeHandshakeRequest({std::string(197, 'a'), tag}, r));
  EXPECT_FALSE(EncodeHandshakeRequest({std::string(198, 'a'), tag}, r));
}

// The ask for the server instance under the key is a third field after the tag, within the
// request's data: a server from before reads the first two as they always were; bytes an
// earlier request left beyond the data ask nothing.
TEST(TRequest, HandshakeAsksForTheInstanceInAThirdField) {
  const std::string tag = "DSSealAsked@{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  TRequest r;
  ASSERT_TRUE(EncodeHandshakeRequest({"10.0.0.5", tag, true}, r));
  EXPECT_EQ(r.ReqDataSize, 8 + 8 + 50 + 4 + 15);
  Bytes third = Hex("0f000000");
  third.insert(third.end(), kInstanceAskedWord.begin(), kInstanceAskedWord.end());
  EXPECT_EQ(Span(r.Data().subspan(66)), third);
  const auto back = DecodeHandshakeRequest(*DecodeRequest(EncodeRequest(r)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->server_address, "10.0.0.5");
  EXPECT_EQ(back->client_tag, tag);
  EXPECT_TRUE(back->asks_instance);
  // The same bytes left behind by a request whose data ends at the tag.
  r.ReqDataSize = 8 + 8 + 50;
  EXPECT_FALSE(DecodeHandshakeRequest(*DecodeRequest(EncodeRequest(r)))->asks_instance);
  // Another word asks nothing.
  r.ReqDataSize = 8 + 8 + 50 + 4 + 15;
  r.ReqData[70] ^= 0x20;
  EXPECT_FALSE(DecodeHandshakeRequest(*DecodeRequest(EncodeRequest(r)))->asks_instance);
  // The ask does not fit beside the longest address: encoded without it, or refused.
  EXPECT_FALSE(EncodeHandshakeRequest({std::string(197, 'a'), tag, true}, r));
  EXPECT_TRUE(EncodeHandshakeRequest({std::string(178, 'a'), tag, true}, r));
}

TEST(TRequest, HandshakeLengthsAreBoundedByTheData) {
  struct Case {
    const char* name;
    int32_t l1, l2;
  };
  for (const Case c : {Case{"negative address", -1, 0}, Case{"address past 255", 252, 0},
                       Case{"negative tag", 4, -5}, Case{"tag past 255", 4, 244},
                       Case{"huge tag", 4, 0x7FFFFFFF}}) {
    SCOPED_TRACE(c.name);
    TRequest r;
    PutReqDataI32(r, 0, c.l1);
    if (c.l1 >= 0 && c.l1 < 200) PutReqDataI32(r, 4 + static_cast<size_t>(c.l1), c.l2);
    r.ReqDataSize = 256;
    EXPECT_EQ(DecodeHandshakeRequest(r), std::nullopt);
  }
  TRequest r;
  PutReqDataI32(r, 0, 4);
  PutReqDataI32(r, 8, 243);  // 8 + 4 + 243 = 255: the last byte read is byte 254
  EXPECT_TRUE(DecodeHandshakeRequest(r).has_value());
}

TEST(TRequest, FindDriveCarriesTheNameInUtf16) {
  TRequest r;
  ASSERT_TRUE(EncodeFindDriveRequest("\\\\.\\PHYSICALDRIVE0", r));
  EXPECT_EQ(r.ReqDataSize, 2 * 18);
  EXPECT_EQ(Span(r.Data().first(4)), Hex("5c005c00"));
  EXPECT_EQ(DecodeFindDriveRequest(r), "\\\\.\\PHYSICALDRIVE0");

  ASSERT_TRUE(EncodeFindDriveRequest(std::string(127, 'x'), r));  // 254 bytes
  EXPECT_EQ(DecodeFindDriveRequest(r), std::string(127, 'x'));
  EXPECT_FALSE(EncodeFindDriveRequest(std::string(128, 'x'), r));
  EXPECT_EQ(r.ReqDataSize, 254);  // unchanged
  ASSERT_TRUE(EncodeFindDriveRequest("Laufwerk \xC3\xA4 \xF0\x9F\x92\xBE", r));
  EXPECT_EQ(DecodeFindDriveRequest(r), "Laufwerk \xC3\xA4 \xF0\x9F\x92\xBE");
}

// A name longer than the 255 bytes a client copies was never put into ReqData: the field
// holds what the client's previous request left there, which must not name a drive.
TEST(TRequest, FindDriveRefusesNamesThatWereNotCopied) {
  TRequest r;
  ASSERT_TRUE(EncodeFindDriveRequest("\\\\.\\C:", r));  // the stale bytes
  for (const uint16_t size : {256, 257, 300, 0xFFFF}) {
    SCOPED_TRACE(size);
    r.ReqDataSize = size;
    auto decoded = DecodeRequest(EncodeRequest(r));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(DecodeFindDriveRequest(*decoded), std::nullopt);
    ASSERT_TRUE(BoundRequest(*decoded));  // limits ReqDataSize to 256, still refused
    EXPECT_EQ(DecodeFindDriveRequest(*decoded), std::nullopt);
  }
  r.ReqDataSize = 5;  // an odd count: the last byte is dropped
  EXPECT_EQ(DecodeFindDriveRequest(r), "\\\\");
  r.ReqDataSize = 0;
  EXPECT_EQ(DecodeFindDriveRequest(r), "");
}

// A request encoded over the data an earlier request left in ReqData.
template <typename Encode>
TRequest OverStaleData(Encode encode) {
  TRequest r;
  EXPECT_TRUE(SetReqData(r, Bytes(255, 0xA5)));
  encode(r);
  return r;
}

// The data of every request type that carries some: the bytes that count, and so
// ReqDataSize, whatever an earlier request left in the field.
TEST(TRequest, RequestDataOfEveryType) {
  struct Case {
    const char* name;
    TRequest request;
    Bytes data;
  };
  const Case cases[] = {
      {"rtSetPacketSize 48000",
       OverStaleData([](TRequest& r) { EncodeSetPacketSizeRequest(48000, r); }), Hex("80bb0000")},
      {"rtDriveDetails, rtOpenDrive: index 7",
       OverStaleData([](TRequest& r) { EncodeI32Request(7, r); }), Hex("07000000")},
      {"rtSetProgress -1", OverStaleData([](TRequest& r) { EncodeI32Request(-1, r); }),
       Hex("ffffffff")},
      {"rtFindDrive",
       OverStaleData([](TRequest& r) { EXPECT_TRUE(EncodeFindDriveRequest("\\\\.\\C:", r)); }),
       Hex("5c005c002e005c0043003a00")},
      {"rtTestDriveSpeed", OverStaleData([](TRequest& r) {
         EncodeSpeedTestRequest({.instance = 2, .milliseconds = 2000}, r);
       }),
       Hex("02000000 d0070000")},
      {"rtReadData", OverStaleData([](TRequest& r) {
         EncodeReadDataRequest({.instance = 4, .offset = 512, .count = 47538}, r);
       }),
       Hex("04000000 0002000000000000 b2b90000")},
      {"rtSetDriveOption", OverStaleData([](TRequest& r) {
         EncodeDriveOptionRequest({.instance = 2, .option = doHashed, .value = 1}, r);
       }),
       Hex("02000000 00000000 01000000")},
      {"rtHandshake", OverStaleData([](TRequest& r) {
         EXPECT_TRUE(EncodeHandshakeRequest({"h", "tag"}, r));
       }),
       Hex("01000000 68 03000000 746167")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto back = DecodeRequest(EncodeRequest(c.request));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ReqDataSize, c.data.size());
    EXPECT_EQ(Span(back->Data()), c.data);
    // Nothing of the earlier data is left behind the new data.
    EXPECT_TRUE(std::all_of(back->ReqData.begin() + static_cast<ptrdiff_t>(c.data.size()),
                            back->ReqData.end(), [](uint8_t b) { return b == 0; }));
  }
}

// rtSetPacketSize: any value from 1500 to 48000 is a packet size, not only the offered ones.
TEST(TRequest, SetPacketSizeValues) {
  struct Case {
    uint32_t value;
    bool valid;
  };
  for (const Case c :
       {Case{1499, false}, Case{1500, true}, Case{1501, true}, Case{47999, true}, Case{48000, true},
        Case{48001, false}, Case{0, false}, Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.value);
    TRequest r;
    EncodeSetPacketSizeRequest(c.value, r);
    const auto back = DecodeRequest(EncodeRequest(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(DecodeSetPacketSizeRequest(*back), c.value);
    EXPECT_EQ(IsValidPacketSize(DecodeSetPacketSizeRequest(*back)), c.valid);
  }
  for (const uint32_t p : UDPPacketSizes) EXPECT_TRUE(IsValidPacketSize(p));
}

// rtHeartbeat: the instances a client holds, an int32 each; an older client's heartbeat, which
// carries no data, names the int32 its previous request left at 0.
TEST(TRequest, HeartbeatNamesInstances) {
  TRequest r;
  PutReqDataI32(r, 0, 77);  // left by the previous request
  ASSERT_TRUE(EncodeHeartbeatRequest(std::vector<int32_t>{5, -1, 0x7FFFFFFF}, r));
  EXPECT_EQ(r.ReqDataSize, 12);
  auto back = DecodeRequest(EncodeRequest(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(DecodeHeartbeatRequest(*back), (std::vector<int32_t>{5, -1, 0x7FFFFFFF}));
  const std::vector<int32_t> most(kMaxHeartbeatInstances, 9);
  ASSERT_TRUE(EncodeHeartbeatRequest(most, r));
  EXPECT_EQ(r.ReqDataSize, 4 * kMaxHeartbeatInstances);
  EXPECT_LE(r.ReqDataSize, kMaxReqDataSize);
  EXPECT_EQ(DecodeHeartbeatRequest(r), most);
  EXPECT_FALSE(EncodeHeartbeatRequest(std::vector<int32_t>(kMaxHeartbeatInstances + 1, 9), r));
  EXPECT_EQ(DecodeHeartbeatRequest(r), most) << "unchanged";
  // None named: no data, and nothing but zeros at 0.
  ASSERT_TRUE(EncodeHeartbeatRequest({}, r));
  EXPECT_EQ(r.ReqDataSize, 0);
  EXPECT_EQ(DecodeHeartbeatRequest(r), std::vector<int32_t>{0});
  // Older clients: fewer than 4 bytes counted, the int32 at 0 whatever they are; a size past
  // the data a client copies names no more than fits.
  for (const uint16_t size : {0, 1, 3}) {
    TRequest old;
    PutReqDataI32(old, 0, 1234);
    old.ReqDataSize = size;
    EXPECT_EQ(DecodeHeartbeatRequest(old), std::vector<int32_t>{1234}) << size;
  }
  TRequest hostile;
  hostile.ReqDataSize = 0xFFFF;
  EXPECT_EQ(DecodeHeartbeatRequest(hostile).size(), kMaxHeartbeatInstances);
}

TEST(TRequest, SmallArgumentRecords) {
  TRequest r;
  EncodeDriveOptionRequest({.instance = 3, .option = doCompressed, .value = -1}, r);
  EXPECT_EQ(Span(r.Data()), Hex("03000000 02000000 ffffffff"));
  const DriveOptionArgs o = DecodeDriveOptionRequest(r);
  EXPECT_EQ(o.instance, 3);
  EXPECT_EQ(o.option, doCompressed);
  EXPECT_EQ(o.value, -1);

  EncodeSpeedTestRequest({.instance = 2, .milliseconds = 2000}, r);
  EXPECT_EQ(Span(r.Data()), Hex("02000000 d0070000"));
  EXPECT_EQ(DecodeSpeedTestRequest(r).milliseconds, 2000);

  EXPECT_TRUE(IsKnownRequestType(rtConnect));
  EXPECT_TRUE(IsKnownRequestType(rtSetPacketSize));
  EXPECT_TRUE(IsKnownRequestType(rtStopServer));
  EXPECT_TRUE(IsKnownRequestType(rtSetDriveOption));
  for (const uint16_t t : {0, 6, 1001, 1012, 0xFFFF}) EXPECT_FALSE(IsKnownRequestType(t));
}

// ---------------------------------------------------------------------------------------
// Cutting answers into datagrams

struct Datagrams {
  std::vector<Bytes> data;  // data datagrams, in order
  Bytes final;
};

Datagrams CutAll(const AnswerCut& cut, int32_t req_id, const TResponseDataHdr& hdr,
                 const Bytes& payload) {
  Datagrams out;
  for (int32_t k = 1; k <= cut.PacketCount(); ++k) {
    Bytes d(cut.PacketSize() + 7, 0xEE);  // longer than needed, and dirty
    const size_t n = cut.Write(k, req_id, hdr, payload, d);
    EXPECT_EQ(n, cut.DatagramSize(k));
    d.resize(n);
    (k < cut.PacketCount() ? out.data.emplace_back(d) : out.final) = d;
  }
  return out;
}

TEST(AnswerCut, WorkedExamplesDatagramByDatagram) {
  struct Case {
    uint32_t p, d;
    int32_t packet_count;
    uint32_t final_data_size;
    size_t last_data_payload;  // payload bytes in the last data datagram
  };
  const Case cases[] = {
      {1500, 0, 1, 0, 0},
      {1500, 1486, 2, 0, 1486},
      {1500, 2966, 3, 0, 1480},       // the second data datagram has 6 filler bytes
      {1500, 47538, 32, 1472, 1486},  // the largest plain read answer at 1500
      {1500, 47570, 33, 18, 1486},    // the largest encrypted one: IV and padding
      {48000, 1535538, 32, 47972, 47986},
      {3000, 2972, 1, 2972, 0},  // P - 28 bytes still fit the final datagram
      {3000, 2973, 2, 0, 2973},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "P " << c.p << " d " << c.d);
    const auto cut = AnswerCut::Make(c.p, c.d);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->PacketCount(), c.packet_count);
    EXPECT_EQ(cut->FinalDataSize(), c.final_data_size);

    const Bytes payload = RandomBytes(c.d, rng());
    const TResponseDataHdr hdr{.TotalDataSize = c.d, .CompressedTotalDataSize = 0, .Hash = 0x1234};
    const Datagrams got = CutAll(*cut, 77, hdr, payload);
    ASSERT_EQ(got.data.size(), static_cast<size_t>(c.packet_count - 1));

    Bytes placed(c.d + c.p, 0);
    const size_t e = c.p - 14;
    for (size_t i = 0; i < got.data.size(); ++i) {
      const auto a = DecodeAnswerDatagram(got.data[i]);
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(got.data[i].size(), c.p);
      EXPECT_EQ(a->hdr.ReqId, 77);
      EXPECT_EQ(a->hdr.PacketCount, c.packet_count);
      EXPECT_EQ(a->hdr.PacketType, ptData);
      EXPECT_EQ(a->segment_no, i + 1);
      EXPECT_EQ(a->payload.size(), e);
      std::copy(a->payload.begin(), a->payload.end(), placed.begin() + i * e);
    }
    if (!got.data.empty()) {
      const Bytes& last = got.data.back();
      const size_t filler = e - c.last_data_payload;
      EXPECT_TRUE(std::all_of(last.end() - filler, last.end(), [](uint8_t b) { return b == 0; }));
    }
    const auto f = DecodeAnswerDatagram(got.final);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(got.final.size(), 28 + c.final_data_size);
    EXPECT_EQ(f->hdr.PacketType, ptOk);
    EXPECT_EQ(f->hdr.PacketCount, c.packet_count);
    EXPECT_EQ(f->data_hdr.TotalDataSize, c.d);
    EXPECT_EQ(f->data_hdr.DataSize, c.final_data_size);
    EXPECT_EQ(f->data_hdr.Hash, 0x1234u);
    std::copy(f->payload.begin(), f->payload.end(),
              placed.begin() + static_cast<size_t>(c.packet_count - 1) * e);
    placed.resize(c.d);
    EXPECT_EQ(placed, payload);
  }
}

TEST(AnswerCut, KnownBytes) {
  // An empty answer: one 28-byte final datagram, every field 0.
  const auto empty = AnswerCut::Make(1500, 0);
  const Datagrams e = CutAll(*empty, 9, {}, {});
  EXPECT_EQ(e.final, Hex("09000000 01000000 01000000 00000000 00000000 00000000 00000000"));

  const Bytes payload = TextBytes(2966, 1);
  const auto cut = AnswerCut::Make(1500, 2966);
  const Datagrams d = CutAll(*cut, -2, {.TotalDataSize = 2966}, payload);
  EXPECT_EQ(Bytes(d.data[1].begin(), d.data[1].begin() + 14),
            Hex("feffffff 03000000 02000000 0200"));
  EXPECT_EQ(Bytes(d.data[1].begin() + 14, d.data[1].begin() + 14 + 1480),
            Bytes(payload.begin() + 1486, payload.end()));
  EXPECT_EQ(d.final, Hex("feffffff 03000000 01000000 960b0000 00000000 00000000 00000000"));

  EXPECT_EQ(Span(EncodeFailedAnswer(12)), Hex("0c000000 01000000 00000000"));
}

TEST(AnswerCut, RefusesPacketSizesAndAnswersThatDoNotFit) {
  EXPECT_EQ(AnswerCut::Make(1499, 0), std::nullopt);
  EXPECT_EQ(AnswerCut::Make(48001, 0), std::nullopt);
  EXPECT_EQ(AnswerCut::Make(14, 0), std::nullopt);
  EXPECT_EQ(AnswerCut::Make(1500, 49024)->PacketCount(), 33);
  EXPECT_EQ(AnswerCut::Make(1500, 49025), std::nullopt);  // 34 datagrams
  EXPECT_EQ(AnswerCut::Make(48000, 0xFFFFFFFF), std::nullopt);
  const auto cut = AnswerCut::Make(1500, 100);
  Bytes small(cut->DatagramSize(1) - 1);
  EXPECT_EQ(cut->Write(1, 1, {}, Bytes(100), small), 0u);
  Bytes room(1500);
  EXPECT_EQ(cut->Write(1, 1, {}, Bytes(99), room), 0u);  // payload of the wrong size
  EXPECT_EQ(cut->Write(0, 1, {}, Bytes(100), room), 0u);
  EXPECT_EQ(cut->Write(2, 1, {}, Bytes(100), room), 0u);
}

// What the receiving side relies on, for every payload up to the largest answer at P = 1500:
// counting P - 14 per data datagram and DataSize for the final one reaches d exactly when
// every datagram arrived, and never when one data datagram is missing.
TEST(AnswerCut, EveryLengthAtTheSmallestPacketSize) {
  constexpr uint32_t p = 1500;
  for (uint32_t d = 0; d <= ResponseMaxBytesFor(p) + 32; ++d) {
    const auto cut = AnswerCut::Make(p, d);
    ASSERT_TRUE(cut.has_value()) << d;
    ASSERT_LE(cut->PacketCount(), kMaxAnswerPackets);
    size_t covered = 0;
    for (int32_t k = 1; k <= cut->PacketCount(); ++k) {
      ASSERT_EQ(cut->PayloadOffset(k), covered) << d << " " << k;
      covered += cut->PayloadBytes(k);
    }
    ASSERT_EQ(covered, d);
    const uint64_t counted =
        uint64_t{cut->SegmentPayload()} * (cut->PacketCount() - 1) + cut->FinalDataSize();
    ASSERT_GE(counted, d);
    if (cut->PacketCount() > 1) {
      ASSERT_LT(counted - cut->SegmentPayload(), d) << d;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Taking answer datagrams apart

TEST(AnswerDatagram, RefusesDatagramsTheirFieldsRunPast) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"short header", Hex("01000000 01000000 000000")},
      {"failure with a tail", Hex("01000000 01000000 00000000 00")},
      {"data without segment number", Hex("01000000 02000000 02000000 01")},
      {"final without its header", Hex("01000000 01000000 01000000 00000000 00000000 00000000")},
      {"final DataSize past the end",
       Hex("01000000 01000000 01000000 05000000 00000000 05000000 00000000 01020304")},
      {"final DataSize huge",
       Hex("01000000 01000000 01000000 05000000 00000000 ffffffff 00000000 01020304")},
      {"unknown type", Hex("01000000 01000000 03000000")},
      {"address change without GUID", Hex("00000000 10000000 04000000 00")},
      {"address change length too large",
       Hex("00000000 15000000 04000000 00000000000000000000000000000000 31302e30")},
      {"address change length negative",
       Hex("00000000 ffffffff 04000000 00000000000000000000000000000000")},
      {"data numbered 0", Hex("01000000 02000000 02000000 0000 41")},
      {"data with PacketCount 0", Hex("01000000 00000000 02000000 0100 41")},
      {"final with PacketCount 0",
       Hex("01000000 00000000 01000000 00000000 00000000 00000000 00000000")},
      {"final with PacketCount -1",
       Hex("01000000 ffffffff 01000000 00000000 00000000 00000000 00000000")},
      {"final longer than 28 + DataSize",
       Hex("01000000 01000000 01000000 02000000 00000000 01000000 00000000 4142")},
      {"empty answer with a tail",
       Hex("01000000 01000000 01000000 00000000 00000000 00000000 00000000 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeAnswerDatagram(c.datagram), std::nullopt);
  }
}

// What only the request settles is left to the receiver: the packet size, the ReqId and
// the highest datagram number it takes.
TEST(AnswerDatagram, LeavesTheRequestsChecksToTheReceiver) {
  const Bytes segment_34 = Hex("05000000 22000000 02000000 2200 414243");
  const auto a = DecodeAnswerDatagram(segment_34);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->hdr.ReqId, 5);
  EXPECT_EQ(a->hdr.PacketCount, 34);
  EXPECT_EQ(a->segment_no, 34);
  EXPECT_EQ(Span(a->payload), Hex("414243"));  // shorter than any packet size

  const Bytes final_34 = Hex("05000000 22000000 01000000 00010000 00000000 02000000 78563412 4142");
  const auto f = DecodeAnswerDatagram(final_34);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->hdr.PacketCount, 34);
  EXPECT_EQ(f->data_hdr.TotalDataSize, 256u);
  EXPECT_EQ(f->data_hdr.Hash, 0x12345678u);
  EXPECT_EQ(Span(f->payload), Hex("4142"));
}

TEST(AnswerDatagram, AddressChange) {
  const GuidBytes guid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes d = EncodeAddressChanged(guid, "192.168.1.20");
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 12), Hex("00000000 1c000000 04000000"));
  EXPECT_EQ(d.size(), 28u + 12);
  const auto a = DecodeAnswerDatagram(d);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->instance, guid);
  EXPECT_EQ(std::string(a->payload.begin(), a->payload.end()), "192.168.1.20");

  EXPECT_TRUE(a->seal.empty());

  // An empty address decodes; ignoring it is the receiver's business.
  const auto empty = DecodeAnswerDatagram(EncodeAddressChanged(guid, ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->payload.empty());

  // A seal follows the bytes PacketCount counts, which stays the address's length and 16.
  const Bytes seal(16, 0xA5);
  const Bytes sealed = EncodeAddressChanged(guid, "192.168.1.20", seal);
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 12), Hex("00000000 1c000000 04000000"));
  EXPECT_EQ(sealed.size(), 28u + 12 + 16);
  const auto s = DecodeAnswerDatagram(sealed);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(std::string(s->payload.begin(), s->payload.end()), "192.168.1.20");
  EXPECT_EQ(Bytes(s->seal.begin(), s->seal.end()), seal);
  // A length field beyond the datagram does not decode.
  Bytes too_long = EncodeAddressChanged(guid, "192.168.1.20");
  too_long[4] = 0x1d;
  EXPECT_FALSE(DecodeAnswerDatagram(too_long).has_value());
}

// The seals after a notice's address: the tag's, then instance and seal records, then the
// records that order notices, where a reader of the first ones passes them over.
TEST(AnswerDatagram, NoticeSealsRoundTripAndRefuseOddLengths) {
  NoticeSeals seals;
  seals.tag_seal.fill(0x11);
  seals.instances.push_back({7, {}});
  seals.instances.back().seal.fill(0x22);
  seals.instances.push_back({9, {}});
  const Bytes bytes = EncodeNoticeSeals(seals);
  ASSERT_EQ(bytes.size(), 16u + 2 * 20);
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 20), Hex("07000000"));
  const auto back = DecodeNoticeSeals(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->tag_seal, seals.tag_seal);
  ASSERT_EQ(back->instances.size(), 2u);
  EXPECT_EQ(back->instances[0].instance, 7);
  EXPECT_EQ(back->instances[0].seal, seals.instances[0].seal);
  EXPECT_EQ(back->instances[1].instance, 9);
  EXPECT_FALSE(back->order.has_value());
  for (const size_t n : {size_t{0}, size_t{15}, size_t{17}, size_t{35}, size_t{37}}) {
    EXPECT_FALSE(DecodeNoticeSeals(Bytes(n, 0)).has_value()) << n;
  }
  EXPECT_TRUE(DecodeNoticeSeals(Bytes(16, 0)).has_value());

  // Ordered: record 0 the order, record 1 a seal of a tag, the negated instance its seal.
  seals.order = 0x0102030405060708;
  seals.ordered_tag_seals.push_back({});
  seals.ordered_tag_seals.back().fill(0x33);
  seals.ordered_tag_seals.push_back({});
  seals.ordered_instances.push_back({7, {}});
  seals.ordered_instances.back().seal.fill(0x44);
  const Bytes ordered = EncodeNoticeSeals(seals);
  ASSERT_EQ(ordered.size(), 16u + 6 * 20);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), ordered.begin()))
      << "the first part as before";
  EXPECT_EQ(Bytes(ordered.begin() + 56, ordered.begin() + 76),
            Hex("00000000 0807060504030201 0000000000000000"));
  EXPECT_EQ(Bytes(ordered.begin() + 116, ordered.begin() + 120), Hex("F9FFFFFF"));
  const auto again = DecodeNoticeSeals(ordered);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->instances.size(), 2u);
  EXPECT_EQ(again->order, seals.order);
  EXPECT_EQ(again->ordered_tag_seals, seals.ordered_tag_seals);
  ASSERT_EQ(again->ordered_instances.size(), 1u);
  EXPECT_EQ(again->ordered_instances[0].instance, 7);
  EXPECT_EQ(again->ordered_instances[0].seal, seals.ordered_instances[0].seal);

  // Two orders, or ordered seals without one, do not decode; the lowest int32 is passed over.
  Bytes twice = ordered;
  twice.insert(twice.end(), ordered.begin() + 56, ordered.begin() + 76);
  EXPECT_FALSE(DecodeNoticeSeals(twice).has_value());
  Bytes unordered(bytes);
  unordered.insert(unordered.end(), ordered.begin() + 76, ordered.begin() + 96);
  EXPECT_FALSE(DecodeNoticeSeals(unordered).has_value());
  Bytes lowest(bytes);
  const Bytes record = Hex("00000080 00000000000000000000000000000000");
  lowest.insert(lowest.end(), record.begin(), record.end());
  const auto passed = DecodeNoticeSeals(lowest);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->instances.size(), 2u);
  EXPECT_TRUE(passed->ordered_instances.empty());
}

TEST(AnswerDatagram, PayloadSizeFollowsCompression) {
  EXPECT_EQ(AnswerPayloadSize({.TotalDataSize = 4096}), 4096u);
  EXPECT_EQ(AnswerPayloadSize({.TotalDataSize = 4096, .CompressedTotalDataSize = 300}), 300u);
  EXPECT_EQ(AnswerPayloadSize({.TotalDataSize = 4096,
                               .CompressedTotalDataSize = kCompressedBeforeEncryption | 336}),
            336u);
}

// ---------------------------------------------------------------------------------------
// Answer payloads

TEST(AnswerPayloads, Handshake) {
  const HandshakeAnswer answer{.server_version = TFileVersion::New(4, 1, 0, 0),
                               .instance = {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBB},
                               .tag_text = "CLIENT"};
  const Bytes bytes = EncodeHandshakeAnswer(answer);
  EXPECT_EQ(bytes, Hex("04000000 01000000 00000000 00000000"
                       "aa0000000000000000000000000000bb"
                       "06000000 434c49454e54"));
  const auto back = DecodeHandshakeAnswer(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->server_version, answer.server_version);
  EXPECT_EQ(back->instance, answer.instance);
  EXPECT_EQ(back->tag_text, "CLIENT");

  // A tag encrypted with a 2048-bit key travels as 512 hexadecimal digits: 548 bytes, one
  // final datagram even at the smallest packet size.
  HandshakeAnswer encrypted;
  encrypted.tag_text = std::string(512, 'A');
  const Bytes sealed = EncodeHandshakeAnswer(encrypted);
  EXPECT_EQ(sealed.size(), 548u);
  EXPECT_EQ(DecodeHandshakeAnswer(sealed)->tag_text, std::string(512, 'A'));
  EXPECT_EQ(AnswerCut::Make(1500, 548)->PacketCount(), 1);

  EXPECT_EQ(DecodeHandshakeAnswer(Bytes(31, 0)), std::nullopt);
  struct Case {
    const char* name;
    Bytes tail;
  };
  for (const Case& c :
       {Case{"no length", {}}, Case{"zero", Hex("00000000")}, Case{"negative", Hex("ffffffff 41")},
        Case{"past the end", Hex("05000000 4142")}}) {
    SCOPED_TRACE(c.name);
    Bytes b(bytes.begin(), bytes.begin() + 32);
    b.insert(b.end(), c.tail.begin(), c.tail.end());
    const auto a = DecodeHandshakeAnswer(b);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->tag_text, "");
  }
}

// The seal after an open's key text travels where a client from before reads nothing; the
// tag that asks for seals keeps the tag's form, and so does the server's word that it seals.
TEST(AnswerPayloads, SealedAnswersKeepTheFormsOlderPeersRead) {
  const Bytes sealed =
      EncodeOpenDriveAnswer({.instance = 3, .key_text = "ABCD", .seal = Hex("0102")});
  EXPECT_EQ(sealed, Hex("03000000 04000000 41424344 0102"));
  const auto open = DecodeOpenDriveAnswer(sealed);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->key_text, "ABCD");
  EXPECT_EQ(open->seal, Hex("0102"));
  EXPECT_TRUE(DecodeOpenDriveAnswer(Hex("03000000 04000000 41424344"))->seal.empty());

  const std::string tag =
      std::string(kSealAskedTagPrefix) + "{00000000-0000-0000-0000-000000000000}";
  EXPECT_TRUE(TagAsksSeal(tag));
  EXPECT_FALSE(TagAsksSeal("DSClientTag@{00000000-0000-0000-0000-000000000000}"));
  EXPECT_FALSE(TagAsksSeal(SealGivenText(tag)));
  EXPECT_EQ(SealGivenText(tag).size(), tag.size());
  EXPECT_EQ(SealGivenText(tag).substr(12), tag.substr(12));
  // With the server instance: its 16 bytes in hexadecimal after the text.
  GuidBytes instance{};
  for (size_t i = 0; i < instance.size(); ++i) instance[i] = static_cast<uint8_t>(0x10 * i + 0xA);
  EXPECT_EQ(SealGivenText(tag, &instance), SealGivenText(tag) + "0A1A2A3A4A5A6A7A8A9AAABACADAEAFA");

  // Every field a seal covers changes what it covers.
  const ReadDataArgs asked{.instance = 5, .offset = 1 << 20, .count = 4096};
  const TResponseDataHdr hdr{.TotalDataSize = 4096, .CompressedTotalDataSize = 4124};
  const auto read = ReadSealCovered(7, asked, hdr);
  EXPECT_NE(ReadSealCovered(8, asked, hdr), read);
  for (const ReadDataArgs other :
       {ReadDataArgs{6, 1 << 20, 4096}, ReadDataArgs{5, 0, 4096}, ReadDataArgs{5, 1 << 20, 4095}}) {
    EXPECT_NE(ReadSealCovered(7, other, hdr), read);
  }
  for (const TResponseDataHdr other :
       {TResponseDataHdr{4095, 4124, 0, 0}, TResponseDataHdr{4096, 4123, 0, 0},
        TResponseDataHdr{4096, 4124, 0, 1}}) {
    EXPECT_NE(ReadSealCovered(7, asked, other), read);
  }
  // DataSize belongs to the final datagram alone, not to the answer.
  EXPECT_EQ(ReadSealCovered(7, asked, TResponseDataHdr{4096, 4124, 99, 0}), read);
  const Bytes open_covered = OpenSealCovered(7, 1, 2, "AB");
  EXPECT_NE(OpenSealCovered(8, 1, 2, "AB"), open_covered);
  EXPECT_NE(OpenSealCovered(7, 0, 2, "AB"), open_covered);
  EXPECT_NE(OpenSealCovered(7, 1, 3, "AB"), open_covered);
  EXPECT_NE(OpenSealCovered(7, 1, 2, "AC"), open_covered);
  EXPECT_NE(DetailsSealCovered(7, 1, "AB"), DetailsSealCovered(8, 1, "AB"));
  EXPECT_NE(DetailsSealCovered(7, 1, "AB"), DetailsSealCovered(7, 2, "AB"));
  EXPECT_NE(Bytes(read.begin(), read.begin() + 12),
            Bytes(open_covered.begin(), open_covered.begin() + 12));
  // The look-up's seal covers the name as asked and the index given; the count's the count.
  const Bytes name = Hex("50004400");
  const Bytes find_covered = FindSealCovered(7, name, 1, "AB");
  EXPECT_NE(FindSealCovered(8, name, 1, "AB"), find_covered);
  EXPECT_NE(FindSealCovered(7, Hex("50004500"), 1, "AB"), find_covered);
  EXPECT_NE(FindSealCovered(7, Hex("500044"), 1, "AB"), find_covered);
  EXPECT_NE(FindSealCovered(7, name, 0, "AB"), find_covered);
  EXPECT_NE(FindSealCovered(7, name, 1, "AC"), find_covered);
  const Bytes count_covered = CountSealCovered(7, 2, "AB");
  EXPECT_NE(CountSealCovered(8, 2, "AB"), count_covered);
  EXPECT_NE(CountSealCovered(7, 3, "AB"), count_covered);
  EXPECT_NE(CountSealCovered(7, 2, "AC"), count_covered);
  // No seal of one kind of answer is one of another: the labels differ.
  std::set<Bytes> labels;
  for (const Bytes& covered : {Bytes(read.begin(), read.end()), open_covered,
                               DetailsSealCovered(7, 1, "AB"), find_covered, count_covered}) {
    labels.insert(Bytes(covered.begin(), covered.begin() + 12));
  }
  EXPECT_EQ(labels.size(), 5U);
}

// The sealed look-up and count: the int32 first, where the plain answer has it, then the key
// text and the seal; no seal, no answer.
TEST(AnswerPayloads, SealedValues) {
  const Bytes bytes =
      EncodeSealedValueAnswer({.value = 1, .key_text = "ABCD", .seal = Hex("0102")});
  EXPECT_EQ(bytes, Hex("01000000 04000000 41424344 0102"));
  const auto back = DecodeSealedValueAnswer(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value, 1);
  EXPECT_EQ(back->key_text, "ABCD");
  EXPECT_EQ(back->seal, Hex("0102"));
  for (const Bytes& bad :
       {Hex("01000000"), Hex("01000000 04000000 41424344"), Hex("01000000 05000000 41424344 01"),
        Hex("01000000 00000000 0102"), Hex("01000000 ffffffff 0102"), Hex("010000")}) {
    EXPECT_EQ(DecodeSealedValueAnswer(bad), std::nullopt);
  }
}

TEST(AnswerPayloads, OpenDriveDetailsAndIntegers) {
  EXPECT_EQ(EncodeOpenDriveAnswer({.instance = 2, .key_text = ""}), Hex("02000000"));
  const auto plain = DecodeOpenDriveAnswer(Hex("02000000"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->instance, 2);
  EXPECT_EQ(plain->key_text, "");
  const Bytes keyed = EncodeOpenDriveAnswer({.instance = 3, .key_text = "ABCD"});
  EXPECT_EQ(keyed, Hex("03000000 04000000 41424344"));
  EXPECT_EQ(DecodeOpenDriveAnswer(keyed)->key_text, "ABCD");
  EXPECT_EQ(DecodeOpenDriveAnswer(Hex("030000")), std::nullopt);
  EXPECT_EQ(DecodeOpenDriveAnswer(Hex("03000000 05000000 41424344")), std::nullopt);
  EXPECT_EQ(DecodeOpenDriveAnswer(Hex("03000000 000000")), std::nullopt);

  const KeyedDetails details{.key_text = "0A0B", .block = Bytes(48, 0x5A)};
  const Bytes s = EncodeKeyedDetails(details);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 8), Hex("04000000 30413042"));
  const auto back = DecodeKeyedDetails(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->key_text, "0A0B");
  EXPECT_EQ(back->block, details.block);
  EXPECT_EQ(DecodeKeyedDetails(Hex("ffffffff 00")), std::nullopt);
  EXPECT_EQ(DecodeKeyedDetails(Hex("09000000 00")), std::nullopt);

  EXPECT_EQ(Span(EncodeI32Answer(-7)), Hex("f9ffffff"));
  EXPECT_EQ(DecodeI32Answer(Hex("f9ffffff")), -7);
  EXPECT_EQ(DecodeI32Answer(Hex("f9ffff")), std::nullopt);
  EXPECT_EQ(DecodeI32Answer(Hex("f9ffffff 00")), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// CRC-32

// The checksum bit by bit, as the standard defines it.
uint32_t BitwiseCrc32(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (const uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

TEST(CRC32, StandardCheckValues) {
  uint32_t crc = 0;
  CRC32Update(crc, "123456789", 9);
  EXPECT_EQ(crc, 0xCBF43926u);
  uint32_t empty = 0;
  CRC32Update(empty, "", 0);
  EXPECT_EQ(empty, 0u);
  uint32_t raw = 0xFFFFFFFF;
  CRC32UpdateRaw(raw, "123456789", 9);
  EXPECT_EQ(~raw, 0xCBF43926u);
}

TEST(CRC32, ChainedCallsAndTheBitwiseDefinition) {
  std::mt19937 rng(77);
  for (const size_t n : {1, 3, 15, 16, 17, 63, 64, 65, 255, 1000, 4099, 47538, 1535538}) {
    SCOPED_TRACE(n);
    const Bytes data = RandomBytes(n, rng());
    uint32_t one = 0;
    CRC32Update(one, data.data(), data.size());
    EXPECT_EQ(one, BitwiseCrc32(data));
    EXPECT_EQ(one, static_cast<uint32_t>(crc32_z(0, data.data(), data.size())));
    const size_t split = n / 3;
    uint32_t two = 0;
    CRC32Update(two, data.data(), split);
    CRC32Update(two, data.data() + split, n - split);
    EXPECT_EQ(two, one);
    uint32_t raw = 0xFFFFFFFF;
    CRC32UpdateRaw(raw, data.data(), split);
    CRC32UpdateRaw(raw, data.data() + split, n - split);
    EXPECT_EQ(~raw, one);
  }
}

}  // namespace
}  // namespace ds
