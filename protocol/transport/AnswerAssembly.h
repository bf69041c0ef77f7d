#pragma once
// AnswerAssembly: how the transport client takes an answer: the request in flight
// (UDPRequestInFlight), the reassembly buffers its datagrams are placed in, the checks every
// datagram passes first, the asks for a missing part, the plain prefix of a lost answer and
// the handing over of a whole one (UDPAnswerAssembly); the hash thread over the answer
// (TUDPClientThread) is in HashThread.h. Every length a datagram carries is checked first: a
// hostile server can make a request fail, never a read or write outside the buffers.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/Mutex.h"
#include "foundation/system/TickClock.h"
#include "platform/UdpSocket.h"
#include "protocol/transport/DropLines.h"
#include "protocol/transport/ServerNotices.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// What became of one request (TUDPClient::Exchange).
enum class RequestOutcome {
  kAnswered,  // the whole answer arrived: RawData holds it (with in_target, the target part)
  kRefused,   // a failure datagram came, and no datagram of an answer beside it
  kLost,      // no whole answer in time, the request could not be sent, or an answer other
              // than a read's came compressed in the clear (no form its reader knows)
  // The host said that nothing listens at the server's address and port ("port
  // unreachable"). Anyone can send such a report: RequestTries probes before it believes it.
  kUnreachable,
};

struct RequestResult {
  RequestOutcome outcome = RequestOutcome::kLost;
  // The id the request went under; answered, the id of the request whose answer came: an
  // earlier try's when the answer was one to it (EarlierTries).
  int32_t req_id = 0;
  // Lost only: the final datagram came and a data datagram did not, within the time-out.
  bool final_seen = false;
  // Lost only: the bytes of a plain answer without checksum (neither compressed nor encrypted,
  // Hash 0) that arrived whole from its start, before the first missing datagram: the first
  // in_target of them in the target, RawData the rest. 0 otherwise.
  size_t plain_prefix = 0;
  // The leading bytes of the answer (of its plain prefix when lost) that lie at the start of
  // the target (AnswerTarget); RawData holds the bytes after them. 0 without a target.
  size_t in_target = 0;
  uint64_t elapsed_us = 0;  // from sending the request to the end of the wait
  // A datagram of the server for this request came (part of an answer, or a failure).
  bool heard = false;
  int32_t asks = 0;  // asks for a missing part the try sent (MissingPartAsk)
  // From sending the request to the last datagram taken before the first ask: how long the
  // answer took to come as far as it came by itself. elapsed_us when no ask went out.
  uint64_t heard_us = 0;
};

// Where the caller wants an answer's plain bytes (Exchange): a buffer that the answer fills
// from its start, so that its bytes need no copy out of the client's buffers. With receive,
// every data datagram whose payload lies wholly within bytes is received straight into its
// place there (datagram k's payload at (k - 1) x (P - 14)), and a plain answer (neither
// compressed nor encrypted) stays where it arrived; the final datagram's few bytes are copied
// there when they fit. Without receive nothing goes there. A compressed or encrypted answer
// goes through RawData whole, as without a target: the answer codec decodes it from there
// (a compressed one straight into the caller's buffer, ReadAnswerDecoder). The bytes of the
// buffer beyond what RequestResult::in_target names hold nothing of use after the request: a
// datagram of any answer may have landed there.
struct AnswerTarget {
  std::span<uint8_t> bytes;
  bool receive = false;
};

// How a try asks again for what is missing of an answer that the server gives the same each
// time it is asked (a read in the clear, Exchange). When after_us pass without a datagram of
// the answer, and as long again after each ask, the try asks: once the final datagram is in
// and the answer is plain (neither compressed nor encrypted), for the payload bytes from its
// first missing data datagram through its last, with a request of the same type whose data
// request gives for those length bytes from offset on (a read from further on), whose data
// datagrams fill the gaps they cover; when data datagrams came and the final did not, with
// the request itself again under its id. The answer's own datagrams are still taken when they
// come later. At most kMaxMissingAsks asks a try; after_us 0 asks never.
struct MissingPartAsk {
  uint64_t after_us = 0;
  std::function<std::vector<uint8_t>(size_t offset, size_t length)> request;
};
inline constexpr int32_t kMaxMissingAsks = 4;

// The ids of the earlier tries of one request whose tries go under ids of their own and ask
// the same (the same request data): an answer to any of them is as good as the answer to the
// try now (Exchange), which matters when an answer is slower than a try (a busy server, a
// slow disk: the server's read worker answers the read it is at under the id it heard first,
// then the newest request). Each try's id joins them once it went out. The caller clears them
// when what it asks changes, and after a refusal or an answer that failed its checks. At most
// kMaxEarlierTries: the first and the latest.
inline constexpr size_t kMaxEarlierTries = 16;
class EarlierTries {
 public:
  void Add(int32_t req_id);
  void Clear() { FCount = 0; }
  bool Holds(int32_t req_id) const;
  std::span<const int32_t> Ids() const { return {FIds.data(), FCount}; }

 private:
  std::array<int32_t, kMaxEarlierTries> FIds{};
  size_t FCount = 0;
};

// The reassembly and answer buffers: 32 datagrams of the largest packet size.
inline constexpr size_t kClientBufferSize = 32 * size_t{kMaxPacketSize};
// The receive buffer asked of the kernel: room for more than one whole answer in flight.
inline constexpr int32_t kClientReceiveBufferBytes = 4 << 20;
// The state of the request in flight of a TUDPClient, shared by its caller and its listener
// under the assembly's lock (UDPAnswerAssembly), with the checks of its datagrams and the
// booking of those taken: a new request starts it afresh with one assignment, so that nothing
// of the request before it is left over. It has no lock of its own.
//
// Its answer comes under its own id or, with earlier tries (EarlierTries), under any of
// theirs; the first datagram taken fixes the id, and datagrams of any other id are never taken
// into it: two answers to the same request need not be the same bytes (each encrypted or
// sealed anew), so that their datagrams never mix.
struct UDPRequestInFlight {
  UDPRequestInFlight() = default;
  // A request under req_id whose answer comes in datagrams of packet_size bytes, into target;
  // earlier: the ids of the earlier tries of the same request.
  UDPRequestInFlight(int32_t req_id, uint32_t packet_size, AnswerTarget target,
                     const EarlierTries& earlier = {});

  // An ask for the missing part of the outstanding answer: its request id, the answer's data
  // datagram its first data datagram stands for, and its own datagram count.
  struct PartAsk {
    int32_t req_id = 0;
    int32_t first = 0;
    int32_t count = 0;
  };

  // The missing part of a plain answer whose final datagram came: payload bytes from offset,
  // length of them, which its data datagrams first .. first + count - 2 carry (count: the
  // datagrams of an answer of length bytes).
  struct MissingRange {
    size_t offset = 0;
    size_t length = 0;
    int32_t first = 0;
    int32_t count = 0;
  };
  // What becomes of a data datagram of the outstanding request (buffer_size: the reassembly
  // buffer's).
  enum class SegmentCheck { kTake, kBad, kBeyondMax, kDuplicate };
  SegmentCheck CheckDataSegment(int32_t count, int32_t k, size_t length, size_t buffer_size) const;
  // The ask that req_id went under, or null.
  const PartAsk* FindAsk(int32_t req_id) const;
  // The answer's data datagram that data datagram j of ask's answer (count datagrams, length
  // bytes) carries when it is still missing; 0 when it is not to be taken.
  int32_t AskedSegment(const PartAsk& ask, int32_t count, int32_t j, size_t length,
                       size_t buffer_size) const;
  // nullopt when nothing is missing or the answer is not plain (encrypted: it is not).
  std::optional<MissingRange> MissingPart(bool encrypted) const;
  // Books data datagram k, whose payload is in place, and the completion.
  void TakeDataSegment(int32_t count, int32_t k);
  void CountSegment();
  // Whether a datagram under req_id may be part of the answer: one of the request's own id or,
  // before the first was taken, of an earlier try's; from then on only of the id taken.
  bool AnswersUnder(int32_t req_id) const;
  // Whether req_id is the request's own id or an earlier try's.
  bool IsTryOfRequest(int32_t req_id) const;

  int32_t FLastReqId = 0;  // 0: no request outstanding
  EarlierTries FEarlier;   // the earlier tries of the same request
  int32_t FAnswerId = 0;   // the id of the datagrams taken into the answer; 0: none yet
  uint32_t FRequestPacketSize = kDefaultPacketSize;  // P of the outstanding request
  uint32_t FRequestMaxBytes = 0;
  int32_t FTotalBytesReceived = 0;
  int32_t FSegmentsReceived = 0;
  int32_t FPacketCount = 0;     // from the first datagram of the answer; 0 before it
  uint64_t FSegmentBitmap = 0;  // bit k - 1: datagram k placed
  bool FOkPktReceived = false;
  bool FResponseComplete = false;
  bool FRefused = false;      // the failure datagram stood alone through its grace
  bool FFailureSeen = false;  // a failure datagram of the request came
  std::array<PartAsk, kMaxMissingAsks> FAsks{};  // the asks sent for its missing part
  int32_t FAskCount = 0;
  std::chrono::steady_clock::time_point FFailureAt;  // when it came
  TResponseDataHdr FOkHdr;
  int32_t FLastSegment = 0;  // the data datagram placed last; planning goes on after it
  std::array<int32_t, kMaxAnswerPackets> FPlanned{};  // the datagram each place is for
  // The target of the outstanding request; datagrams whose payload lies below FTargetSplit (a
  // multiple of P - 14, 0 unless received there) go into it.
  AnswerTarget FTarget;
  size_t FTargetSplit = 0;
};

class TUDPClientThread;

// The answer of the request in flight, shared by the request's caller (which receives the
// answer's data datagrams straight into their places here) and the client's listener thread
// (which takes everything else). Its lock is taken alone or under the request loop's
// (UDPRequestLoop), and before the drop lines' (UDPDropLines) and the hash thread's
// (TUDPClientThread), which are taken under it; the server notices' lock is never held with it
// (the server's address is copied out first).
//
// The answer (RawData) is written by a request, under the request loop's lock
// and this lock (the hash thread reads the buffer under this lock), and belongs to that
// request's caller until the next request.
class UDPAnswerAssembly {
 public:
  using PartAsk = UDPRequestInFlight::PartAsk;

  using MissingRange = UDPRequestInFlight::MissingRange;
  // What a wake of the caller's wait finds (Wake).
  struct WakeFinding {
    bool over = false;                    // the answer is whole, or a failure stood alone
    std::optional<MissingRange> missing;  // ask for this part
    bool again = false;                   // send the request again under its id (booked as an ask)
  };

  // Everything given outlives it.
  UDPAnswerAssembly(TickClock& clock, UDPDropLines& drops, UDPServerNotices& notices);

  // A datagram from binding, on the listener's thread or the caller's: true when it was taken
  // into the outstanding answer. Address-change notices go to the server notices.
  bool UDPRead(const UdpBinding& binding, std::span<const uint8_t> datagram)
      DS_EXCLUDES(FStateLock);
  // Places in the reassembly buffer for the data datagrams still missing, and the check of a
  // datagram taken into one (caller's thread).
  size_t PlanSegments(std::span<UdpReceivePlace> places) DS_EXCLUDES(FStateLock);
  bool PlacedSegment(const UdpBinding& binding, size_t index, std::span<const uint8_t> head,
                     size_t length) DS_EXCLUDES(FStateLock);

  // A new request under req_id whose answer comes in datagrams of packet_size bytes, into
  // target, or one to an earlier try of it (earlier): the request in flight starts afresh and
  // the answer is emptied.
  void Begin(int32_t req_id, uint32_t packet_size, AnswerTarget target,
             const EarlierTries& earlier = {}) DS_EXCLUDES(FStateLock);
  // A wake of the caller's wait: whether the answer is over and, when ask_due (the ask's spell
  // passed without a datagram), what to ask for.
  WakeFinding Wake(bool ask_due) DS_EXCLUDES(FStateLock);
  // Books the ask sent under its own id for the missing part.
  void AddAsk(const PartAsk& ask) DS_EXCLUDES(FStateLock);
  // A failure datagram came and no datagram of an answer since, for a grace as long again as
  // the failure took to come (from start) and grace more, or until deadline: it stands.
  bool FailureStands(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::time_point start,
                     std::chrono::steady_clock::time_point deadline,
                     std::chrono::microseconds grace) DS_EXCLUDES(FStateLock);
  // Whether req_id is the request in flight, an earlier try of it or one of its asks.
  bool IsOwnRequest(int32_t req_id) const DS_EXCLUDES(FStateLock);
  // The wait of the request ended: late datagrams are dropped from now on; result gets the
  // outcome (arrived as the socket said, sent as the receiver did, unreachable as the host
  // said), the whole answer handed over (RestoreAnswer), or the plain prefix of a lost one.
  // Nothing is placed in the caller's buffer once the request ends, however it ends.
  void End(RequestResult& result, int32_t rec_type, uint64_t timeout_ms, bool arrived, bool sent,
           bool unreachable) DS_EXCLUDES(FStateLock);

  // True when no datagram of the server arrived for at least ms milliseconds.
  bool SilentFor(uint32_t ms) const;
  // The header of the last answer's final datagram.
  TResponseDataHdr OkHdr() const DS_EXCLUDES(FStateLock);
  std::span<const uint8_t> RawData() const {
    return {FRawData.data() + FRawDataOffset, FRawDataSize};
  }
  // The answer buffer itself (tests fill it by hand for the hash thread).
  std::vector<uint8_t>& RawBuffer() { return FRawData; }
  void SetEncrypted(bool value) { FEncrypted = value; }
  bool Encrypted() const { return FEncrypted; }

 private:
  friend class TUDPClientThread;

  bool ReceivePacket(const AnswerDatagram& packet, std::span<const uint8_t> datagram)
      DS_REQUIRES(FStateLock);
  // A datagram of an ask for the missing part: true when it filled a gap.
  bool ReceiveAskedPacket(const PartAsk& ask, const AnswerDatagram& packet,
                          std::span<const uint8_t> datagram) DS_REQUIRES(FStateLock);
  // The outcome of the request whose wait ended (End).
  void FinishRequest(RequestResult& result, int32_t rec_type, uint64_t timeout_ms, bool arrived,
                     bool sent, bool unreachable) DS_REQUIRES(FStateLock);
  // Forgets the target of the request that ended: nothing is placed there any more.
  void EndTarget() DS_REQUIRES(FStateLock);
  // The whole answer, handed over: a plain one in the target and RawData, a compressed or
  // encrypted one in RawData as it came (the answer codec decodes it).
  void RestoreAnswer(RequestResult& result) DS_REQUIRES(FStateLock);
  // After a lost try: the plain prefix (see RequestResult), left in the target and moved to
  // RawData.
  void TakePlainPrefix(RequestResult& result) DS_REQUIRES(FStateLock);
  // Where the payload of the datagram at offset goes: the target for a datagram that fits it
  // whole (offset below FTargetSplit), otherwise FCompressedData.
  uint8_t* PayloadPlace(size_t offset) DS_REQUIRES(FStateLock);
  // Copies the part of the payload that was received into the target back to the start of
  // FCompressedData, so that the whole payload lies there (caller's thread, after the wait).
  void GatherPayload(size_t payload_size) DS_REQUIRES(FStateLock);
  void HeardNow();

  TickClock& FClock;  // not owned
  UDPDropLines& FDrops;
  UDPServerNotices& FNotices;
  std::atomic<uint64_t> FLastResponseTime{0};
  // Atomic: the handshake sets it while a heartbeat may be in flight.
  std::atomic<bool> FEncrypted{false};
  std::vector<uint8_t> FRawData;
  size_t FRawDataOffset = 0;  // where RawData starts in FRawData
  size_t FRawDataSize = 0;

  mutable Mutex FStateLock;
  UDPRequestInFlight FFlight DS_GUARDED_BY(FStateLock);
  // The payload as it arrives (the part beyond FTargetSplit). While its caller receives,
  // places in it and in the target are handed to the kernel: only that caller's thread
  // touches them then.
  std::vector<uint8_t> FCompressedData DS_GUARDED_BY(FStateLock);
};

}  // namespace ds
