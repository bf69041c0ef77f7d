#include "server/stream/UDPDataStream.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text/Format.h"
#include "protocol/crypto/SessionCrypto.h"

// The server's adapters (their keys and addresses, read at the load) and the address-change
// handler, which tells each client of an adapter whose address changed where the server is.

namespace ds {

namespace {

std::string AdapterKey(const NetworkInterface& itf) {
  // Virtual interfaces may have no hardware address, or an all-zero one: their name keys them.
  const bool zero = std::all_of(itf.hardware_address.begin(), itf.hardware_address.end(),
                                [](uint8_t b) { return b == 0; });
  if (zero) return itf.name;
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    if (i) text += ':';
    const uint8_t b = i < itf.hardware_address.size() ? itf.hardware_address[i] : 0;
    text += Sprintf("%.2X", b);
  }
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> TUDPServer_StreamCollector::ReadAdapters() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<NetworkInterface> interfaces;
  if (!FMachine.ListInterfaces(interfaces).ok()) return out;
  for (const NetworkInterface& itf : interfaces) {
    if (itf.loopback) continue;
    std::string ip;
    for (const InterfaceAddress& a : itf.addresses) {
      if (a.family == kAddressFamilyIPv4 && a.address != "0.0.0.0") {
        ip = a.address;
        break;
      }
    }
    out.emplace_back(AdapterKey(itf), ip);
  }
  return out;
}

void TUDPServer_StreamCollector::Load() {
  if (FLoadStarted.exchange(true)) return;
  AddLogMessage("IP Addresses:");
  auto adapters = ReadAdapters();
  std::erase_if(adapters, [](const auto& p) { return p.second.empty(); });
  for (const auto& [key, ip] : adapters)
    if (ip.find(':') == std::string::npos) AddLogMessage(Sprintf("  %s", ip));
  {
    MutexLock lock(FAddrLock);
    FIPAddresses = std::move(adapters);
  }
  FDrives->Start();
}

std::vector<std::pair<std::string, std::string>> TUDPServer_StreamCollector::IPAddresses() const {
  MutexLock lock(FAddrLock);
  return FIPAddresses;
}

std::string TUDPServer_StreamCollector::AdapterOf(const std::string& address) const {
  MutexLock lock(FAddrLock);
  for (const auto& [key, ip] : FIPAddresses)
    if (ip == address) return key;
  return {};
}

// ---------------------------------------------------------------------------------------
// Address changes

void TUDPServer_StreamCollector::NotifyAddressChange() {
  AddLogMessage("IP Address Changed");
  AddLogMessage("  Waitng 5 Seconds to notify clients...");
  if (FClock.WaitForEither(FStopping, FNever, FConfig.notify_delay_ms) == 0) return;
  const auto current = ReadAdapters();
  std::vector<std::pair<std::string, std::string>> pairs = IPAddresses();
  for (auto& [key, old_ip] : pairs) {
    std::string new_ip;
    for (const auto& [k, v] : current)
      if (k == key) {
        new_ip = v;
        break;
      }
    if (new_ip == old_ip) continue;
    AddLogMessage(Sprintf("  %s > %s", old_ip, new_ip));
    {
      MutexLock lock(FAddrLock);
      for (auto& p : FIPAddresses)
        if (p.first == key) p.second = new_ip;
    }
    // An adapter that lost its address gives its clients nothing to go to.
    if (new_ip.empty()) {
      old_ip = new_ip;
      continue;
    }
    // The log lines wait for the main thread: they and the sends come after the list's lock.
    const auto notices = FPeers.Rebind(key, old_ip, new_ip);
    for (const auto& [to, tag, line, was] : notices) {
      AddLogMessage(line);
      try {
        // Sealed under the tag of the client's handshake, which only the client and this
        // server know, and under the key of each keyed instance it opened, which only the
        // holder of the private key learnt: no one else can make a notice the client takes.
        // A client that knows no seal reads the address alone.
        NoticeSeals seals;
        seals.tag_seal =
            SealAddressNotice(std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()),
                              FInstanceId, new_ip);
        for (const auto& [instance, instance_key] : FInstances.KeysOpenedBy(was)) {
          seals.instances.push_back(
              {instance, SealAddressNotice(instance_key, FInstanceId, new_ip)});
        }
        const std::vector<uint8_t> seal = EncodeNoticeSeals(seals);
        if (!to.Send(EncodeAddressChanged(FInstanceId, new_ip, seal))) {
          AddLogMessage(Sprintf("Notify Error: %s", "send failed"));
        }
      } catch (const std::exception& e) {
        AddLogMessage(Sprintf("Notify Error: %s", e.what()));
      }
    }
    old_ip = new_ip;
  }
}

}  // namespace ds
