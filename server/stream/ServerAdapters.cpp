#include "server/stream/ServerAdapters.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "protocol/crypto/SessionCrypto.h"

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

ServerAdapters::ServerAdapters(Machine& machine, TickClock& clock, uint32_t notify_delay_ms,
                               const GuidBytes& instance_id, PeerTable& peers,
                               const InstanceTable& instances, Log log)
    : FMachine(machine),
      FClock(clock),
      FNotifyDelayMs(notify_delay_ms),
      FInstanceId(instance_id),
      FPeers(peers),
      FInstances(instances),
      FLog(std::move(log)) {}

ServerAdapters::~ServerAdapters() { StopWatch(); }

ServerAdapters::Addresses ServerAdapters::ReadAdapters() const {
  Addresses out;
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

void ServerAdapters::Load() {
  FLog("IP Addresses:");
  auto adapters = ReadAdapters();
  std::erase_if(adapters, [](const auto& p) { return p.second.empty(); });
  for (const auto& [key, ip] : adapters)
    if (ip.find(':') == std::string::npos) FLog(Sprintf("  %s", ip));
  MutexLock lock(FLock);
  FAddresses = std::move(adapters);
}

ServerAdapters::Addresses ServerAdapters::IPAddresses() const {
  MutexLock lock(FLock);
  return FAddresses;
}

std::string ServerAdapters::AdapterOf(const std::string& address) const {
  MutexLock lock(FLock);
  for (const auto& [key, ip] : FAddresses)
    if (ip == address) return key;
  return {};
}

// ---------------------------------------------------------------------------------------
// Address changes

void ServerAdapters::Watch(std::unique_ptr<AddressChangeWatch> watch) {
  FWatcher = std::make_unique<TIPAddrNotifyThread>(
      std::move(watch), [this] { NotifyAddressChange(); },
      [this](const std::string& message) { FLog(Sprintf("Notify Error: %s", message)); });
}

void ServerAdapters::StopWatch() {
  FStopping.Set();  // ends a notification's wait at once
  if (!FWatcher) return;
  // The watcher may be waiting for the main thread to show a log line: keep its queue moving
  // until it has ended.
  const bool main_thread = IsMainThread();
  FWatcher->Cancel();
  while (main_thread && !FWatcher->Finished()) ProcessPendingMainThreadWork(10);
  FWatcher.reset();
}

void ServerAdapters::NotifyAddressChange() {
  FLog("IP Address Changed");
  FLog("  Waitng 5 Seconds to notify clients...");
  if (FClock.WaitForEither(FStopping, FNever, FNotifyDelayMs) == 0) return;
  const auto current = ReadAdapters();
  Addresses pairs = IPAddresses();
  for (auto& [key, old_ip] : pairs) {
    std::string new_ip;
    for (const auto& [k, v] : current)
      if (k == key) {
        new_ip = v;
        break;
      }
    if (new_ip == old_ip) continue;
    FLog(Sprintf("  %s > %s", old_ip, new_ip));
    {
      MutexLock lock(FLock);
      for (auto& p : FAddresses)
        if (p.first == key) p.second = new_ip;
    }
    // An adapter that lost its address gives its clients nothing to go to.
    if (new_ip.empty()) {
      old_ip = new_ip;
      continue;
    }
    // The log lines wait for the main thread: they and the sends come after the list's lock.
    const auto notices = FPeers.Rebind(key, old_ip, new_ip);
    for (const auto& [to, tag, pending_tag, line, was] : notices) {
      FLog(line);
      try {
        // Sealed under the tags of the client's handshakes, which only the client and this
        // server know, and under the key of each keyed instance it opened, which only the
        // holder of the private key learnt: no one else can make a notice the client takes.
        // The ordered seals cover the notice's order too, so that one sent again later is
        // refused. A client that knows no seal reads the address alone; one that knows no
        // order reads the first seals, under the newest tag as it always did.
        const auto bytes = [](const std::string& t) {
          return std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size());
        };
        const uint64_t order = ++FNoticeOrder;
        NoticeSeals seals;
        seals.tag_seal =
            SealAddressNotice(bytes(pending_tag.empty() ? tag : pending_tag), FInstanceId, new_ip);
        seals.order = order;
        seals.ordered_tag_seals.push_back(
            SealAddressNotice(bytes(tag), FInstanceId, new_ip, order));
        if (!pending_tag.empty()) {
          seals.ordered_tag_seals.push_back(
              SealAddressNotice(bytes(pending_tag), FInstanceId, new_ip, order));
        }
        for (const auto& [instance, instance_key] : FInstances.KeysOpenedBy(was)) {
          seals.instances.push_back(
              {instance, SealAddressNotice(instance_key, FInstanceId, new_ip)});
          seals.ordered_instances.push_back(
              {instance, SealAddressNotice(instance_key, FInstanceId, new_ip, order)});
        }
        const std::vector<uint8_t> seal = EncodeNoticeSeals(seals);
        if (!to.Send(EncodeAddressChanged(FInstanceId, new_ip, seal))) {
          FLog(Sprintf("Notify Error: %s", "send failed"));
        }
      } catch (const std::exception& e) {
        FLog(Sprintf("Notify Error: %s", e.what()));
      }
    }
    old_ip = new_ip;
  }
}

}  // namespace ds
