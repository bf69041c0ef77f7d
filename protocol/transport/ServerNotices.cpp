#include "protocol/transport/ServerNotices.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "protocol/crypto/SessionCrypto.h"

namespace ds {
namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of a GUID in its in-memory form.
std::string GuidToText(const GuidBytes& g) {
  return fmt::format(
      "{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
      g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
      g[15]);
}

}  // namespace

void UDPServerNotices::SetServer(const std::string& name, const UdpAddress& address) {
  MutexLock lock(FServerLock);
  FIPAddr = name;
  FServerAddress = address;
}

UdpAddress UDPServerNotices::ServerAddress() const {
  MutexLock lock(FServerLock);
  return FServerAddress;
}

std::string UDPServerNotices::IPAddress() const {
  MutexLock lock(FServerLock);
  return FIPAddr;
}

void UDPServerNotices::SetOnIPAddressChanged(TNotifyEvent value) {
  MutexLock lock(FServerLock);
  FOnIPAddressChanged = std::move(value);
}

void UDPServerNotices::SetServerInstance(const GuidBytes& instance) {
  MutexLock lock(FServerLock);
  if (FServerInstanceId != instance) {
    // Another server instance orders its notices afresh.
    FNoticeOrder = 0;
    FNoticesOrdered = false;
  }
  FServerInstanceId = instance;
}

GuidBytes UDPServerNotices::ServerInstanceId() const {
  MutexLock lock(FServerLock);
  return FServerInstanceId;
}

void UDPServerNotices::SetNoticeSecret(const std::string& secret, bool starts_session) {
  MutexLock lock(FServerLock);
  if (starts_session) {
    FNoticeSecrets[0] = secret;
    return;
  }
  if (FNoticeSecrets[1] == secret) return;
  FNoticeSecrets[2] = std::move(FNoticeSecrets[1]);
  FNoticeSecrets[1] = secret;
}

void UDPServerNotices::SetNoticeInstanceKey(int32_t instance, std::vector<uint8_t> key) {
  MutexLock lock(FServerLock);
  FNoticeInstance = instance;
  FNoticeInstanceKey = std::move(key);
}

void UDPServerNotices::SetHeartbeatInstances(std::vector<int32_t> instances) {
  if (instances.size() > kMaxHeartbeatInstances) instances.resize(kMaxHeartbeatInstances);
  MutexLock lock(FServerLock);
  FHeartbeatInstances = std::move(instances);
}

TRequest UDPServerNotices::HeartbeatRequest() const {
  // It names the instances the client holds open, so that the server keeps them for it.
  TRequest beat;
  beat.ReqType = rtHeartbeat;
  MutexLock lock(FServerLock);
  EncodeHeartbeatRequest(FHeartbeatInstances, beat);
  return beat;
}

void UDPServerNotices::ServerAddressChanged(const std::string& address) {
  const std::optional<uint32_t> ip = FNetwork.Resolve(address);
  TNotifyEvent handler;
  {
    MutexLock lock(FServerLock);
    FIPAddr = address;
    FServerAddress.ip = ip.value_or(0);
    handler = FOnIPAddressChanged;
  }
  if (handler) handler(&FSender);
}

void UDPServerNotices::AddressChangedPacket(const UdpBinding& binding,
                                            const AnswerDatagram& packet) {
  const std::string address(packet.payload.begin(), packet.payload.end());
  const std::string host = IpToText(binding.peer.ip);
  const NoticeKeys keys = KeysOfNotices();
  if (!FromKnownServer(binding, packet, keys)) return;
  const std::optional<NoticeSeals> seals = DecodeNoticeSeals(packet.seal);
  const std::optional<uint64_t> order = seals ? seals->order : std::nullopt;
  if (!NoticeSealed(keys, address, seals)) {
    if (FDrops.Take(DropKind::kNotice)) {
      Debugger().SendEvent("UDPRead",
                           "Server New IP Address - Not Sealed by the Server!! %s [Host: %s "
                           "Port: %d]",
                           TraceArgs(address, host, binding.peer.port));
    }
    return;
  }
  // An empty or non-numeric address (an adapter that lost its address) is no place to go.
  if (!IpFromText(address)) return;
  // A notice sent again later (recorded on the path) is not newer than the last one taken: it
  // would send the client back where the server was.
  if (!TakeNoticeOrder(keys.server_instance, order)) {
    if (FDrops.Take(DropKind::kNotice)) {
      Debugger().SendEvent(
          "UDPRead",
          "Server New IP Address - Not Newer Than the Last Notice Taken!! %s "
          "[Host: %s Port: %d Order: %d]",
          TraceArgs(address, host, binding.peer.port, static_cast<int64_t>(order.value_or(0))));
    }
    return;
  }
  Debugger().SendEvent("UDPRead", "Server New IP Address %s [Host: %s Port: %d]",
                       TraceArgs(address, host, binding.peer.port));
  ServerAddressChanged(address);
}

UDPServerNotices::NoticeKeys UDPServerNotices::KeysOfNotices() const {
  MutexLock lock(FServerLock);
  return {.server_instance = FServerInstanceId,
          .server_port = FServerAddress.port,
          .secrets = FNoticeSecrets,
          .instance = FNoticeInstance,
          .instance_key = FNoticeInstanceKey};
}

bool UDPServerNotices::FromKnownServer(const UdpBinding& binding, const AnswerDatagram& packet,
                                       const NoticeKeys& keys) {
  // Before a handshake named the server instance nothing is known to match: an all-zero
  // GUID proves nothing.
  if (keys.server_instance == GuidBytes{} || packet.instance != keys.server_instance) {
    if (FDrops.Take(DropKind::kNotice)) {
      Debugger().SendEvent(
          "UDPRead", "Server New IP Address - Instance Mismatch!! %s [Host: %s Port: %d]",
          TraceArgs(GuidToText(packet.instance), IpToText(binding.peer.ip), binding.peer.port));
    }
    return false;
  }
  // The server sends the notice from its own port.
  if (binding.peer.port != keys.server_port) {
    if (FDrops.Take(DropKind::kStranger)) {
      Debugger().SendEvent(
          "UDPRead", "Unexpected Peer Port [ReqId: %d Host: %s Port: %d]",
          TraceArgs(packet.hdr.ReqId, IpToText(binding.peer.ip), binding.peer.port));
    }
    return false;
  }
  return true;
}

bool UDPServerNotices::NoticeSealed(const NoticeKeys& keys, const std::string& address,
                                    const std::optional<NoticeSeals>& seals) {
  // The GUID is no secret (every handshake answer carries it): the notice must be sealed under
  // the secret of this client's own handshake, which no one but its server holds, for this
  // very address. Without it, anyone who ever hand-shook with the server could send the
  // client elsewhere.
  // With a keyed instance open, the seal under its key as well, which only the server that
  // opened it can make. A server that orders its notices seals the order too: the seals that
  // cover it are the ones checked then, and a server that once sent them must always.
  if (!seals) return false;
  const std::optional<uint64_t> order = seals->order;
  const auto sealed_by = [&](std::span<const uint8_t> secret, std::span<const uint8_t> seal) {
    return AddressNoticeSealed(secret, keys.server_instance, address, seal, order);
  };
  const auto tag_sealed = [&](std::span<const uint8_t> seal) {
    return std::any_of(keys.secrets.begin(), keys.secrets.end(), [&](const std::string& s) {
      return !s.empty() &&
             sealed_by(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), seal);
    });
  };
  const bool tag_held =
      order ? std::any_of(seals->ordered_tag_seals.begin(), seals->ordered_tag_seals.end(),
                          [&](const auto& seal) { return tag_sealed(seal); })
            : tag_sealed(seals->tag_seal);
  if (!tag_held || keys.instance_key.empty()) return tag_held;
  const auto& records = order ? seals->ordered_instances : seals->instances;
  return std::any_of(records.begin(), records.end(), [&](const auto& i) {
    return i.instance == keys.instance && sealed_by(keys.instance_key, i.seal);
  });
}

bool UDPServerNotices::TakeNoticeOrder(const GuidBytes& server_instance,
                                       std::optional<uint64_t> order) {
  MutexLock lock(FServerLock);
  // A handshake named another instance meanwhile: the notice is not its.
  if (FServerInstanceId != server_instance) return false;
  if (!order) return !FNoticesOrdered;
  if (*order <= FNoticeOrder) return false;
  FNoticeOrder = *order;
  FNoticesOrdered = true;
  return true;
}

}  // namespace ds
