#include "protocol/transport/UDPClient.h"

#include <optional>
#include <utility>

namespace ds {
namespace {

std::unique_ptr<UdpSocket> OpenClientSocket(UdpNetwork& network) {
  UdpSocketOptions options;
  options.receive_buffer_bytes = kClientReceiveBufferBytes;
  options.thread_name = "UDP Client";
  options.report_unreachable = true;
  return network.Open(options).socket;
}

}  // namespace

TUDPClient::TUDPClient(UdpNetwork& network, UDPClientTiming timing, TickClock& clock)
    : FNetwork(network),
      FTiming(timing),
      FDropLines(clock),
      FNotices(network, FDropLines, *this),
      FAnswer(clock, FDropLines, FNotices),
      FSocket(OpenClientSocket(network)),
      FHashThread(std::make_unique<TUDPClientThread>(FAnswer)),
      FRequests(FSocket.get(), FAnswer, FNotices, *FHashThread, clock, timing) {}

TUDPClient::~TUDPClient() {
  FRequests.StopHeartbeat();
  // A server known to be gone is not kept waiting for.
  if (IsConnected() && !Presence().Gone()) {
    try {
      SendMessage(rtDisconnect, nullptr, 0, static_cast<int32_t>(FTiming.disconnect_timeout_ms));
    } catch (...) {
      // Saying goodbye is a courtesy; the server keeps no state that needs it.
    }
  }
  if (FSocket) FSocket->Stop();
}

const ClassInfo& TUDPClient::StaticClass() {
  static const ClassInfo info{"UDPNetwork.TUDPClient", "TUDPClient", &TObject::StaticClass(),
                              nullptr};
  return info;
}

bool TUDPClient::Connect(const std::string& ip_address, uint16_t port, RequestOutcome* outcome) {
  const std::optional<uint32_t> ip = FNetwork.Resolve(ip_address);
  FNotices.SetServer(ip_address, {ip.value_or(0), port});
  FPort = port;
  if (!ip || !FSocket) return false;
  FSocket->Start([this](const UdpBinding& binding, std::span<const uint8_t> d) {
    FAnswer.UDPRead(binding, d);
  });
  const RequestOutcome got =
      ExchangeWithRetries(rtConnect, {}, FTiming.connect_timeout_ms, true).outcome;
  if (outcome != nullptr) *outcome = got;
  if (got != RequestOutcome::kAnswered) return false;
  FRequests.SetConnected(true);
  FRequests.StartHeartbeat();
  return true;
}

bool TUDPClient::IsConnected() const { return FRequests.Connected(); }

void TUDPClient::Assign(const TUDPClient& source) {
  try {
    FRequests.SetMaxPacketSizeValue(source.MaxPacketSize());
    Connect(source.IPAddress(), source.ServerPort());
  } catch (...) {
    // A failed connect leaves this client disconnected; the caller sees it there.
  }
}

void TUDPClient::SetMaxPacketSize(uint32_t value) {
  // The reassembly buffers hold 32 datagrams of at most 48000 bytes: a larger size is never
  // asked for, whatever a server would accept.
  if (!IsValidPacketSize(value)) return;
  TRequest request;
  EncodeSetPacketSizeRequest(value, request);
  if (ExchangeWithRetries(rtSetPacketSize, request.Data(), FTiming.connect_timeout_ms, true)
          .outcome == RequestOutcome::kAnswered) {
    FRequests.SetMaxPacketSizeValue(value);
  }
}

void TUDPClient::SetServerIdentity(const GuidBytes& instance) {
  FNotices.SetServerInstance(instance);
}

}  // namespace ds
