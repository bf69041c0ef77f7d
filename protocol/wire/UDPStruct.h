#pragma once
// UDPStruct: the bytes the stream server and its clients exchange over UDP (little-endian,
// packed, written and read field by field), and the CRC-32 of read answers. A request is one
// 272-byte datagram; its answer a train of data datagrams of the packet size it names and a
// final datagram; a failure one 12-byte datagram. Pure functions of bytes, safe from any
// thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/system/FileVersion.h"

namespace ds {

// Datagram layout, in bytes.
constexpr size_t kRequestSize = 272;
constexpr size_t kReqDataCapacity = 256;       // the ReqData field
constexpr size_t kPacketHdrSize = 12;          // TResponsePacketHdr
constexpr size_t kDataHdrSize = 16;            // TResponseDataHdr
constexpr size_t kSegmentHdrSize = 14;         // a data datagram: header and SegmentNo
constexpr size_t kFinalHdrSize = 28;           // a final datagram: header and TResponseDataHdr
constexpr size_t kAddressChangedHdrSize = 28;  // header and the server's instance GUID
// The most request data a client copies into ReqData. A request naming more did not carry
// its data: ReqData holds whatever the client's previous request left there.
constexpr size_t kMaxReqDataSize = 255;

// Packet sizes: the sizes a client offers, the range a server accepts, and the most
// datagrams one answer takes when the client asks for at most ResponseMaxBytesFor(P) bytes
// (31 data datagrams and the final one, plus one for the initialisation vector and padding
// of an encrypted answer).
constexpr std::array<uint32_t, 6> UDPPacketSizes = {1500, 3000, 6000, 12000, 24000, 48000};
constexpr uint32_t kMinPacketSize = 1500;
constexpr uint32_t kMaxPacketSize = 48000;
constexpr uint32_t kDefaultPacketSize = 48000;
constexpr int32_t kMaxAnswerPackets = 33;

// Bit 31 of CompressedTotalDataSize: the encrypted data was SynLZ-compressed first.
constexpr uint32_t kCompressedBeforeEncryption = 0x80000000u;

enum TPacketType : int32_t { ptFailed = 0, ptOk = 1, ptData = 2, ptAddressChanged = 4 };

enum TRequestType : uint16_t {
  rtConnect = 1,
  rtDisconnect = 2,
  rtHeartbeat = 3,
  rtHandshake = 4,
  rtSetPacketSize = 5,
  rtStopServer = 1002,
  rtDriveCount = 1003,
  rtDriveDetails = 1004,
  rtFindDrive = 1005,
  rtOpenDrive = 1006,
  rtTestDriveSpeed = 1007,
  rtReadData = 1008,
  rtCloseDrive = 1009,
  rtSetProgress = 1010,
  rtSetDriveOption = 1011,
};
// True for the request types above; every other type is answered with a failure.
bool IsKnownRequestType(uint16_t type);

enum TDriveOption : int32_t { doHashed = 0, doEncryption = 1, doCompressed = 2 };

// A GUID in its 16-byte in-memory form (a 32-bit, two 16-bit and eight 8-bit fields, the
// integers little-endian), as it travels.
using GuidBytes = std::array<uint8_t, 16>;

// True when a server accepts P (1500..48000, any value in between).
constexpr bool IsValidPacketSize(uint64_t p) { return p >= kMinPacketSize && p <= kMaxPacketSize; }
// The largest answer payload a client takes at packet size P: 31 full data datagrams and a
// full final one, 31 x (P - 14) + (P - 28) = 32 x P - 462.
constexpr uint32_t ResponseMaxBytesFor(uint32_t p) { return 32 * p - 462; }

// ---------------------------------------------------------------------------------------
// Requests
//
//    0  4  ReqId               request id, echoed by every answer datagram
//    4  2  ReqType             TRequestType
//    6  2  ReqDataSize         bytes of ReqData the request carries
//    8  4  ResponcePacketSize  P
//   12  4  ResponceMaxBytes    the largest answer payload the client takes
//   16 256 ReqData
struct TRequest {
  int32_t ReqId = 0;
  uint16_t ReqType = 0;
  uint16_t ReqDataSize = 0;
  uint32_t ResponcePacketSize = kDefaultPacketSize;
  uint32_t ResponceMaxBytes = ResponseMaxBytesFor(kDefaultPacketSize);
  std::array<uint8_t, kReqDataCapacity> ReqData{};

  // The request data: the first ReqDataSize bytes of ReqData (at most all 256).
  std::span<const uint8_t> Data() const;
};

std::array<uint8_t, kRequestSize> EncodeRequest(const TRequest& request);
// The fields as they came; nullopt for a datagram that is not exactly 272 bytes (dropped
// without an answer).
std::optional<TRequest> DecodeRequest(std::span<const uint8_t> datagram);
// Brings a decoded request's lengths within what the answering side's buffers hold.
// Returns false when P lies outside 1500..48000: the request must be refused. Otherwise
// limits ResponceMaxBytes to 32 x P - 462 and ReqDataSize to 256.
bool BoundRequest(TRequest& request);

// Puts data into ReqData, zeroes the rest of the field and sets ReqDataSize. False, with the
// request unchanged, when the data is longer than 255 bytes (kMaxReqDataSize).
bool SetReqData(TRequest& request, std::span<const uint8_t> data);
// The integer at offset of ReqData, whatever ReqDataSize says (a heartbeat carries its drive
// instance at 0 without counting it); 0 when the field would run past ReqData.
int32_t ReqDataI32(const TRequest& request, size_t offset);
void PutReqDataI32(TRequest& request, size_t offset, int32_t value);

// Requests of one int32 at 0, ReqDataSize 4: the drive index of rtDriveDetails and
// rtOpenDrive, the drive instance of rtCloseDrive, the percent of rtSetProgress. The server
// reads it with ReqDataI32(request, 0).
void EncodeI32Request(int32_t value, TRequest& request);

// rtHeartbeat: the drive instances the client holds open, int32 each from 0, ReqDataSize 4
// for each (at most kMaxHeartbeatInstances). A heartbeat of fewer than 4 bytes (an older
// client's, which carries no data) names the int32 at 0, whatever the previous request of that
// client left there.
constexpr size_t kMaxHeartbeatInstances = kMaxReqDataSize / 4;
// False, with the request unchanged, when there are more than kMaxHeartbeatInstances.
bool EncodeHeartbeatRequest(std::span<const int32_t> instances, TRequest& request);
std::vector<int32_t> DecodeHeartbeatRequest(const TRequest& request);

// rtSetPacketSize: the sender's new packet size, uint32 at 0, ReqDataSize 4.
void EncodeSetPacketSizeRequest(uint32_t packet_size, TRequest& request);
uint32_t DecodeSetPacketSizeRequest(const TRequest& request);

// rtHandshake: int32 L1, L1 bytes of the server address as the client addressed it (UTF-8),
// int32 L2, L2 bytes of the client tag (UTF-8). The server reads them from the first 255
// bytes of ReqData. A client that asks for sealed answers may add a third field, int32 L3 and
// the L3 bytes of kInstanceAskedWord: it asks for the server instance inside the encryption
// of the tag too (SealGivenText). A server from before reads two fields and never sees it.
inline constexpr std::string_view kInstanceAskedWord = "DSInstanceAsked";
struct HandshakeArgs {
  std::string server_address;
  std::string client_tag;
  bool asks_instance = false;  // the third field, within ReqDataSize
};
// False when the fields take more than 255 bytes.
bool EncodeHandshakeRequest(const HandshakeArgs& args, TRequest& request);
// nullopt when a length is negative or runs past the first 255 bytes.
std::optional<HandshakeArgs> DecodeHandshakeRequest(const TRequest& request);

// rtReadData: int32 instance at 0, int64 byte offset at 4, uint32 byte count at 12.
struct ReadDataArgs {
  int32_t instance = 0;
  int64_t offset = 0;
  uint32_t count = 0;
};
void EncodeReadDataRequest(const ReadDataArgs& args, TRequest& request);
ReadDataArgs DecodeReadDataRequest(const TRequest& request);

// rtSetDriveOption: int32 instance, option and value at 0, 4 and 8.
struct DriveOptionArgs {
  int32_t instance = 0;
  int32_t option = 0;
  int32_t value = 0;
};
void EncodeDriveOptionRequest(const DriveOptionArgs& args, TRequest& request);
DriveOptionArgs DecodeDriveOptionRequest(const TRequest& request);

// rtTestDriveSpeed: int32 instance and int32 test time in milliseconds at 0 and 4.
struct SpeedTestArgs {
  int32_t instance = 0;
  int32_t milliseconds = 0;
};
void EncodeSpeedTestRequest(const SpeedTestArgs& args, TRequest& request);
SpeedTestArgs DecodeSpeedTestRequest(const TRequest& request);

// rtFindDrive: the device name in UTF-16LE, ReqDataSize bytes, no terminator. False when
// the name takes more than 255 bytes (more than 127 UTF-16 units).
bool EncodeFindDriveRequest(std::string_view device_name, TRequest& request);
// The name; nullopt when ReqDataSize exceeds 255: such a name was never copied into ReqData,
// and decoding the bytes there could match another drive. An odd last byte is dropped.
std::optional<std::string> DecodeFindDriveRequest(const TRequest& request);

// ---------------------------------------------------------------------------------------
// Answers
//
// TResponsePacketHdr, at the start of every answer datagram:
//    0  4  ReqId        the request answered; 0 in an address-change datagram
//    4  4  PacketCount  datagrams of the answer, final included; in an address-change
//                       datagram the byte count from offset 12
//    8  4  PacketType   TPacketType
// A data datagram carries its 1-based uint16 SegmentNo at 12 and payload from 14. A final
// datagram carries TResponseDataHdr at 12 and DataSize payload bytes from 28.
struct TResponsePacketHdr {
  int32_t ReqId = 0;
  int32_t PacketCount = 0;
  int32_t PacketType = ptFailed;
};

// TResponseDataHdr, four uint32 at 12, 16, 20 and 24 of a final datagram.
struct TResponseDataHdr {
  uint32_t TotalDataSize = 0;            // the answer's data before compression and encryption
  uint32_t CompressedTotalDataSize = 0;  // 0: the payload is the plain data
  uint32_t DataSize = 0;                 // payload bytes in this final datagram
  uint32_t Hash = 0;                     // CRC-32 of the plain data, or 0
};

// d, the payload length of an answer: CompressedTotalDataSize without bit 31, or
// TotalDataSize when CompressedTotalDataSize is 0.
uint32_t AnswerPayloadSize(const TResponseDataHdr& hdr);

// How an answer of d payload bytes is cut into datagrams of P bytes. With e = P - 14:
// PacketCount = d div e + 1, one more when d mod e exceeds P - 28 (the most a final datagram
// carries). Data datagram k (1 .. PacketCount - 1) carries the payload from (k - 1) x e on;
// the final datagram carries the rest from (PacketCount - 1) x e on, DataSize bytes (0 when
// nothing is left). The server writes the datagrams with it; the client places what arrives.
class AnswerCut {
 public:
  // nullopt when P lies outside 1500..48000 or the answer would take more than 33 datagrams.
  static std::optional<AnswerCut> Make(uint32_t packet_size, uint32_t payload_size);

  uint32_t PacketSize() const { return FPacketSize; }
  uint32_t PayloadSize() const { return FPayloadSize; }
  int32_t PacketCount() const { return FPacketCount; }
  // DataSize of the final datagram.
  uint32_t FinalDataSize() const { return FFinalDataSize; }
  // Payload bytes per data datagram, P - 14.
  uint32_t SegmentPayload() const { return FPacketSize - static_cast<uint32_t>(kSegmentHdrSize); }

  // For datagram k, 1 .. PacketCount (the last is the final one): where its payload starts
  // in the answer, how many payload bytes it carries (a data datagram may carry fewer than
  // P - 14, the rest being filler) and how long the datagram is (P, or 28 + DataSize).
  size_t PayloadOffset(int32_t k) const;
  size_t PayloadBytes(int32_t k) const;
  size_t DatagramSize(int32_t k) const;

  // Writes datagram k into out, which holds at least DatagramSize(k) bytes; filler bytes are
  // zero. The final datagram carries hdr with DataSize set to FinalDataSize(). payload holds
  // the whole answer payload (PayloadSize() bytes). Returns the datagram's length.
  size_t Write(int32_t k, int32_t req_id, const TResponseDataHdr& hdr,
               std::span<const uint8_t> payload, std::span<uint8_t> out) const;
  // Writes only the headers of datagram k into out (14 bytes for a data datagram, 28 for the
  // final one) and returns their length, 0 when out is too small or k out of range. The
  // datagram is those headers, PayloadBytes(k) payload bytes from PayloadOffset(k), then
  // zero filler up to DatagramSize(k): a sender can gather it without copying the payload.
  size_t WriteHeader(int32_t k, int32_t req_id, const TResponseDataHdr& hdr,
                     std::span<uint8_t> out) const;

 private:
  uint32_t FPacketSize = 0;
  uint32_t FPayloadSize = 0;
  int32_t FPacketCount = 0;
  uint32_t FFinalDataSize = 0;
};

// The one 12-byte ptFailed datagram that answers a refused request.
std::array<uint8_t, kPacketHdrSize> EncodeFailedAnswer(int32_t req_id);

// ptAddressChanged: ReqId 0, PacketCount n + 16, the server's instance GUID at 12 and its
// new address, n bytes of UTF-8 without terminator, from 28; then the seal, when given, beyond
// the bytes PacketCount counts (a client that knows no seal reads the address alone).
std::vector<uint8_t> EncodeAddressChanged(const GuidBytes& instance, std::string_view address,
                                          std::span<const uint8_t> seal = {});

// The seals an address-change notice carries after its address: the seal under the tag of the
// client's handshake (16 bytes), then records of 20 bytes, an int32 and 16 bytes each: for each
// instance with a key of its own that the client opened, the instance (2 and above) and the seal
// under that instance's key. Those seals cover the server instance and the address alone. The
// records that order notices follow them, where a client that knows only those reads past
// them: record 0, the notice's order (uint64, then 8 bytes of zeros), which rises with every
// notice of the server; record 1, a seal that covers the order as well, under a tag of the
// client's handshakes (one record for each tag the server knows the client by); and for each
// keyed instance the instance negated, with the seal under its key that covers the order.
constexpr size_t kNoticeSealBytes = 16;
struct NoticeSeals {
  struct Instance {
    int32_t instance = 0;
    std::array<uint8_t, kNoticeSealBytes> seal{};
  };
  std::array<uint8_t, kNoticeSealBytes> tag_seal{};
  std::vector<Instance> instances;
  // The ordered seals; none without an order.
  std::optional<uint64_t> order;
  std::vector<std::array<uint8_t, kNoticeSealBytes>> ordered_tag_seals;
  std::vector<Instance> ordered_instances;  // instance numbers as they are, not negated
};
std::vector<uint8_t> EncodeNoticeSeals(const NoticeSeals& seals);
// nullopt unless bytes are 16 + 20 x k long, or when record 0 comes twice, or ordered seals come
// without it. Records of numbers no notice uses are passed over.
std::optional<NoticeSeals> DecodeNoticeSeals(std::span<const uint8_t> bytes);

// One answer datagram taken apart, every field bounded by what the datagram holds.
struct AnswerDatagram {
  TResponsePacketHdr hdr;
  uint16_t segment_no = 0;           // ptData: SegmentNo, 1-based
  TResponseDataHdr data_hdr;         // ptOk
  GuidBytes instance{};              // ptAddressChanged
  std::span<const uint8_t> payload;  // ptData: bytes from 14; ptOk: DataSize bytes from 28;
                                     // ptAddressChanged: the address text
  std::span<const uint8_t> seal;     // ptAddressChanged: the bytes after the address
};
// nullopt for a datagram of an unknown type or shorter than its type's headers; a failure
// that is not 12 bytes; a data datagram numbered 0; a data or final datagram whose
// PacketCount is below 1; a final datagram that is not 28 + DataSize bytes long; an address
// change whose length field runs past the datagram. What only the request settles is
// the receiver's to check: the ReqId, a data datagram of exactly P bytes, SegmentNo below
// PacketCount, at most 33 datagrams, the same PacketCount throughout an answer.
std::optional<AnswerDatagram> DecodeAnswerDatagram(std::span<const uint8_t> datagram);

// Answer payloads.
//
// rtHandshake: the server's version (TFileVersion, four int32: Major, Minor, ReleaseNo,
// BuildNo), its instance GUID, int32 n and n bytes: the client tag as received, or the
// hexadecimal text of its RSA encryption.
struct HandshakeAnswer {
  TFileVersion server_version;
  GuidBytes instance{};
  std::string tag_text;
};
std::vector<uint8_t> EncodeHandshakeAnswer(const HandshakeAnswer& answer);
// nullopt for a payload shorter than 32 bytes; the text is empty when n is missing, not
// positive or runs past the payload.
std::optional<HandshakeAnswer> DecodeHandshakeAnswer(std::span<const uint8_t> payload);

// rtOpenDrive: int32 instance; with a server key also int32 n and n bytes of hexadecimal
// text, the instance's AES key encrypted with RSA.
struct OpenDriveAnswer {
  int32_t instance = 0;
  std::string key_text;  // empty: the server holds no key
  // A sealed open (SealedAnswers below): the sealed block of no plain bytes whose tag covers
  // OpenSealCovered, after the key text. Empty: none (the form of peers from before).
  std::vector<uint8_t> seal;
};
std::vector<uint8_t> EncodeOpenDriveAnswer(const OpenDriveAnswer& answer);
// nullopt for a payload shorter than 4 bytes or a key length that is not positive or runs
// past the payload. The bytes after the key text are the seal.
std::optional<OpenDriveAnswer> DecodeOpenDriveAnswer(std::span<const uint8_t> payload);

// rtFindDrive and rtDriveCount, sealed (SealedAnswers below): the int32 answer, int32 n and n
// bytes of hexadecimal text (a fresh session key encrypted with RSA), then the sealed block of no
// plain bytes whose tag covers FindSealCovered or CountSealCovered. The int32 comes first, where
// the plain answer has it.
struct SealedValueAnswer {
  int32_t value = 0;
  std::string key_text;
  std::vector<uint8_t> seal;
};
std::vector<uint8_t> EncodeSealedValueAnswer(const SealedValueAnswer& answer);
// nullopt for a payload shorter than 8 bytes, a key length that is not positive or runs past the
// payload, or no seal after the key text.
std::optional<SealedValueAnswer> DecodeSealedValueAnswer(std::span<const uint8_t> payload);

// rtDriveDetails with a server key: int32 n, n bytes of hexadecimal text (the session key
// encrypted with RSA), then the encrypted drive-entry record: the 16-byte initialisation
// vector and the AES-256-CBC ciphertext, or, for a client given sealed answers, the sealed
// block (SealedAnswers below). Without a key the payload is the record itself.
struct KeyedDetails {
  std::string key_text;
  std::vector<uint8_t> block;  // the encrypted record, in either form
};
std::vector<uint8_t> EncodeKeyedDetails(const KeyedDetails& details);
// nullopt when n is not positive or runs past the payload.
std::optional<KeyedDetails> DecodeKeyedDetails(std::span<const uint8_t> payload);

// Sealed answers. A client that asks for them makes its handshake tag with the prefix
// kSealAskedTagPrefix (the prefix's place in the tag, 12 characters ending in an at sign,
// unchanged). A keyed server that seals answers with the RSA text of the tag whose prefix it
// replaced by kSealGivenTagPrefix (SealGivenText); a server from before, which takes the tag as
// opaque text, with that of the tag itself. Both announcements travel inside what only the two
// share: the client's inside the tag that comes back encrypted for its private key, the server's
// inside that encryption, so no one on the path can take either out unseen. For such a client
// the keyed answers of a sealing server are sealed (AES-256-GCM, SessionCrypto) over the
// request they answer:
// - a read: the sealed block of the bytes (TResponseDataHdr's CompressedTotalDataSize its
//   length, Hash 0), covering ReadSealCovered;
// - an open: the seal after the key text (OpenDriveAnswer), covering OpenSealCovered;
// - drive details: the sealed block of the record after the key text (KeyedDetails),
//   covering DetailsSealCovered;
// - the drive look-up and the drive count: the seal after the key text (SealedValueAnswer),
//   covering FindSealCovered and CountSealCovered.
inline constexpr std::string_view kSealAskedTagPrefix = "DSSealAsked@";
inline constexpr std::string_view kSealGivenTagPrefix = "DSSealGiven@";
// The seal of a session's keyed answers, negotiated at its handshake: the client asks by its
// tag's prefix, a sealing server gives it inside the encrypted answer, and both keep the form
// from then on. kNone: the form of peers from before (AES-256-CBC answers, or none without a
// key). A seal algorithm beside GCM is a value here, its prefixes and its primitive.
enum class SealForm : uint8_t { kNone, kGcm };
// The seal form the tag asks for; kNone for the tag of a client from before.
SealForm SealAsked(std::string_view tag);
// Whether the tag asks for sealed answers.
bool TagAsksSeal(std::string_view tag);
// The tag with kSealGivenTagPrefix in place of its prefix (a tag that asks for sealed answers),
// followed, for a handshake that asked for it (HandshakeArgs::asks_instance), by the server
// instance's 16 bytes in hexadecimal: inside the encryption the instance cannot be altered on
// the way, as the clear copy in the answer can.
std::string SealGivenText(std::string_view tag, const GuidBytes* instance = nullptr);

// What a seal covers besides its ciphertext: a label of each answer's own (no seal of one kind
// of answer is one of another), then the request id the answer is for, and the request's
// fields: for a read the instance, offset and byte count asked for and the answer header's
// TotalDataSize, CompressedTotalDataSize and Hash; for an open the drive index asked, the
// instance answered and the key text; for drive details the index asked and the key text; for
// the drive look-up the name asked (the request's data as it was sent: UTF-16LE), the index
// answered and the key text; for the drive count the count answered and the key text.
inline constexpr size_t kReadSealCoveredSize = 12 + 4 + 16 + 12;
std::array<uint8_t, kReadSealCoveredSize> ReadSealCovered(int32_t req_id, const ReadDataArgs& asked,
                                                          const TResponseDataHdr& hdr);
std::vector<uint8_t> OpenSealCovered(int32_t req_id, int32_t index, int32_t instance,
                                     std::string_view key_text);
std::vector<uint8_t> DetailsSealCovered(int32_t req_id, int32_t index, std::string_view key_text);
std::vector<uint8_t> FindSealCovered(int32_t req_id, std::span<const uint8_t> name_asked,
                                     int32_t index, std::string_view key_text);
std::vector<uint8_t> CountSealCovered(int32_t req_id, int32_t count, std::string_view key_text);

// The int32 answers: rtDriveCount, rtFindDrive, rtTestDriveSpeed.
std::array<uint8_t, 4> EncodeI32Answer(int32_t value);
// nullopt for a payload that is not 4 bytes.
std::optional<int32_t> DecodeI32Answer(std::span<const uint8_t> payload);

// ---------------------------------------------------------------------------------------
// CRC-32 of ISO-HDLC and IEEE 802.3 (reflected polynomial 0xEDB88320).

// crc := CRC-32 of data continued from crc: starting from 0 it gives the standard CRC-32
// of the buffer, and a further call on the next buffer continues the same checksum.
void CRC32Update(uint32_t& crc, const void* data, size_t length);
// The table loop alone, without inverting crc before and after.
void CRC32UpdateRaw(uint32_t& crc, const void* data, size_t length);

}  // namespace ds
