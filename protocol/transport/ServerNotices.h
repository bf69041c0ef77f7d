#pragma once
// ServerNotices: what the transport client knows of its server: its address, the instance it
// announced, the secrets and order of its address-change notices, the drive instances its
// heartbeat names, and the handler told when the server moved. The listener checks each
// address-change notice against these before the client follows it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/Mutex.h"
#include "platform/UdpSocket.h"
#include "protocol/transport/DropLines.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// Safe from any thread. Its lock is taken alone (or under the request loop's, let go at once)
// and nothing is taken under it; the handler runs outside it.
class UDPServerNotices {
 public:
  // sender is what the address-changed handler is told; everything given outlives it.
  UDPServerNotices(UdpNetwork& network, UDPDropLines& drops, TObject& sender)
      : FNetwork(network), FDrops(drops), FSender(sender) {}

  // The server, by the name it was given and at the address it resolved to (ip 0: none).
  void SetServer(const std::string& name, const UdpAddress& address) DS_EXCLUDES(FServerLock);
  UdpAddress ServerAddress() const DS_EXCLUDES(FServerLock);
  std::string IPAddress() const DS_EXCLUDES(FServerLock);
  // The instance a handshake named; another than before orders its notices afresh.
  void SetServerInstance(const GuidBytes& instance) DS_EXCLUDES(FServerLock);
  GuidBytes ServerInstanceId() const DS_EXCLUDES(FServerLock);
  // See TUDPClient::SetNoticeSecret and SetNoticeInstanceKey.
  void SetNoticeSecret(const std::string& secret, bool starts_session) DS_EXCLUDES(FServerLock);
  void SetNoticeInstanceKey(int32_t instance, std::vector<uint8_t> key) DS_EXCLUDES(FServerLock);
  void SetOnIPAddressChanged(TNotifyEvent value) DS_EXCLUDES(FServerLock);
  // The instances every heartbeat names (at most kMaxHeartbeatInstances), and the heartbeat.
  void SetHeartbeatInstances(std::vector<int32_t> instances) DS_EXCLUDES(FServerLock);
  TRequest HeartbeatRequest() const DS_EXCLUDES(FServerLock);

  // The server's name := address (resolved anew), then the handler.
  void ServerAddressChanged(const std::string& address) DS_EXCLUDES(FServerLock);
  // An address-change notice from binding: followed (ServerAddressChanged) only when it comes
  // from the server's port, names the instance a handshake named, is sealed under a secret of
  // this client (and the instance key, while one is set) and is newer than the last one taken.
  void AddressChangedPacket(const UdpBinding& binding, const AnswerDatagram& packet)
      DS_EXCLUDES(FServerLock);

 private:
  // What a notice is checked against, copied under FServerLock.
  struct NoticeKeys {
    GuidBytes server_instance{};  // all zero: no handshake named it yet
    uint16_t server_port = 0;
    std::array<std::string, 3> secrets{};
    int32_t instance = 0;
    std::vector<uint8_t> instance_key{};  // empty: no instance key
  };
  NoticeKeys KeysOfNotices() const DS_EXCLUDES(FServerLock);
  // Whether the notice names the instance a handshake named and comes from the server's port;
  // its drop is traced when not.
  bool FromKnownServer(const UdpBinding& binding, const AnswerDatagram& packet,
                       const NoticeKeys& keys);
  // Whether the notice's seals (none: not sealed) hold for address: one under a secret of
  // this client, and while an instance key is set one under that key for its instance; the
  // ordered seals when the server orders its notices.
  static bool NoticeSealed(const NoticeKeys& keys, const std::string& address,
                           const std::optional<NoticeSeals>& seals);
  // Whether a notice of server_instance with order (none: a server that does not order them)
  // is newer than the last one taken; its order is taken when it is.
  bool TakeNoticeOrder(const GuidBytes& server_instance, std::optional<uint64_t> order)
      DS_EXCLUDES(FServerLock);

  UdpNetwork& FNetwork;
  UDPDropLines& FDrops;
  TObject& FSender;

  mutable Mutex FServerLock;
  std::vector<int32_t> FHeartbeatInstances DS_GUARDED_BY(FServerLock);
  std::string FIPAddr DS_GUARDED_BY(FServerLock);
  UdpAddress FServerAddress DS_GUARDED_BY(FServerLock);
  // All zero until a handshake named it.
  GuidBytes FServerInstanceId DS_GUARDED_BY(FServerLock){};
  // SetNoticeSecret: the session's, then the newest, then the one before; empty: none.
  std::array<std::string, 3> FNoticeSecrets DS_GUARDED_BY(FServerLock);
  // The order of the last notice taken (0: none), and whether one that carried an order was
  // taken: from then on a notice without one, or not newer, is refused. Both start again when a
  // handshake names another server instance.
  uint64_t FNoticeOrder DS_GUARDED_BY(FServerLock) = 0;
  bool FNoticesOrdered DS_GUARDED_BY(FServerLock) = false;
  int32_t FNoticeInstance DS_GUARDED_BY(FServerLock) = 0;              // SetNoticeInstanceKey
  std::vector<uint8_t> FNoticeInstanceKey DS_GUARDED_BY(FServerLock);  // empty: no instance key
  TNotifyEvent FOnIPAddressChanged DS_GUARDED_BY(FServerLock);
};

}  // namespace ds
