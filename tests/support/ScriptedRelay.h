#pragma once
// ScriptedRelay: a UDP relay on 127.0.0.1 between one client and one server whose script
// decides, request by request, what an outsider on the path does with it: send it on to the
// server, drop it, or answer it in the server's place with datagrams of its own; and which may
// alter each datagram of the server's answers on their way back. Written on the socket calls,
// apart from the code under test. The script runs on the relay's thread; what it shares with
// the test must be safe from any thread.
//   ScriptedRelay relay(server_port, [](const ScriptedRelay::Request& r) {
//     return r.type == 1003 ? ScriptedRelay::Drop() : ScriptedRelay::Forward();
//   });
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tests/support/RelaySockets.h"

namespace ds::testing {

class ScriptedRelay {
 public:
  using Datagram = std::vector<uint8_t>;
  // A request datagram of the client, taken apart.
  struct Request {
    int32_t id = 0;
    uint16_t type = 0;
    std::span<const uint8_t> data;  // ReqData as the request's ReqDataSize gives it
    int32_t First() const;          // the int32 at the start of data (0 when shorter)
  };
  struct Verdict {
    enum class Kind { kForward, kDrop, kAnswer } kind = Kind::kForward;
    std::vector<Datagram> answer{};  // kAnswer: sent to the client
    int data_size = -1;              // kForward: ReqDataSize set to it first (0 to 256)
  };
  static Verdict Forward() { return {}; }
  // The request sent on with its ReqDataSize cut to data_size: what follows is not read.
  static Verdict ForwardCut(int data_size) { return {Verdict::Kind::kForward, {}, data_size}; }
  static Verdict Drop() { return {Verdict::Kind::kDrop}; }
  static Verdict Answer(std::vector<Datagram> datagrams) {
    return {Verdict::Kind::kAnswer, std::move(datagrams)};
  }
  // A final datagram of a ptOk answer in one datagram: the payload as it is, its sizes.
  static Datagram OkDatagram(int32_t id, std::span<const uint8_t> payload);
  // The 12-byte ptFailed datagram of a refusal.
  static Datagram FailedDatagram(int32_t id);

  using OnRequest = std::function<Verdict(const Request&)>;
  // Each datagram of the server's answer to a request of type; it may change it.
  using OnAnswer = std::function<void(uint16_t type, Datagram& datagram)>;

  ScriptedRelay(uint16_t server_port, OnRequest on_request, OnAnswer on_answer = {});
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  bool Ok() const { return FSockets.Ok(); }
  uint16_t Port() const { return FSockets.ClientPort(); }

 private:
  void Run();

  const OnRequest FOnRequest;
  const OnAnswer FOnAnswer;
  RelaySockets FSockets;  // last: its thread ends before the members above go
};

}  // namespace ds::testing
