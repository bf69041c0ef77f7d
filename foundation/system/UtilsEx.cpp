/*
 * Answers questions about the machine through the Machine interface it is given. Network
 * interfaces become TAdapterInfo records in GetAdapterInfoList, and every address lookup builds a
 * fresh list from that function, so each lookup asks the machine again and can throw its
 * exceptions. Administrator checks read the effective user id and group names. Name and system
 * queries read the host name and operating-system info. Service detection checks the parent
 * process and the environment, and IsRunningAsService keeps that answer in a process-wide atomic
 * after its first call.
 */
#include "foundation/system/UtilsEx.h"

#include <algorithm>
#include <atomic>

#include "foundation/core/Exceptions.h"
#include "foundation/system/ProcessList.h"
#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "platform/AsciiCase.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// Link types of the kernel (ARPHRD_*).
constexpr uint16_t kLinkEther = 1;
constexpr uint16_t kLinkPpp = 512;
constexpr uint16_t kLinkLoopback = 772;

// Longest computer name, in characters.
constexpr size_t kMaxComputerNameLength = 15;

constexpr const char* kNoAddress = "0.0.0.0";
// A gateway some VPN adapters report; such an adapter is never the default.
constexpr const char* kVpnPlaceholderGateway = "25.255.255.254";

// An Ethernet link type splits on the wireless flag. Every other link type except PPP, including
// ones not known here, maps to kIfTypeOther, and GetDefaultIPAddress never picks that type.
uint32_t AdapterType(const NetworkInterface& netif) {
  if (netif.hardware_type == kLinkEther) {
    return netif.wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
  }
  if (netif.hardware_type == kLinkPpp) return kIfTypePpp;
  return kIfTypeOther;
}

TAdapterInfo AdapterFromInterface(const NetworkInterface& netif) {
  TAdapterInfo adapter;
  adapter.adapter_name = netif.name;
  adapter.description = netif.name;
  // The count is capped at the record's 8-byte array, so a longer hardware address is cut to 8
  // bytes. A 6-byte address gives address_length 6, and its last two bytes stay zero from the
  // array's value-initialisation.
  adapter.address_length =
      static_cast<uint32_t>(std::min(netif.hardware_address.size(), adapter.address.size()));
  std::copy_n(netif.hardware_address.begin(), adapter.address_length, adapter.address.begin());
  adapter.index = netif.index;
  adapter.type = AdapterType(netif);
  for (const InterfaceAddress& address : netif.addresses) {
    if (address.family != kAddressFamilyIPv4) continue;
    adapter.ip_address = address.address;
    if (!address.netmask.empty()) adapter.ip_mask = address.netmask;
    break;
  }
  if (!netif.gateway.empty()) adapter.gateway = netif.gateway;
  return adapter;
}

bool IsAdminGroupName(const std::string& name) {
  return name == "sudo" || name == "wheel" || name == "admin";
}

}  // namespace

std::vector<TAdapterInfo> GetAdapterInfoList(Machine& machine) {
  std::vector<NetworkInterface> interfaces;
  const Status status = machine.ListInterfaces(interfaces);
  // This code is checked before the generic failure so that it gets its own message rather than
  // the system's text with the error number.
  if (status.code() == kErrorNotSupported) throw Exception(kAdaptersNotSupportedMessage);
  if (!status.ok()) throw Exception(fmt::format("{} (error {})", status.message(), status.code()));
  std::vector<TAdapterInfo> adapters;
  for (const NetworkInterface& netif : interfaces) {
    // An interface is dropped if either the loopback flag or the loopback link type marks it, so
    // one with only the link type set is still excluded.
    if (netif.loopback || netif.hardware_type == kLinkLoopback) continue;
    adapters.push_back(AdapterFromInterface(netif));
  }
  // The check runs after filtering, so a machine with only loopback interfaces also throws, and
  // callers never get an empty list.
  if (adapters.empty()) throw Exception(kNoAdapterMessage);
  return adapters;
}

std::string HardwareAddressText(const TAdapterInfo& adapter) {
  std::string text;
  // The loop runs over all 8 bytes, not address_length, so a 6-byte address still yields eight
  // groups. GetIPAddressByMAC compares against text built the same way.
  for (size_t i = 0; i < adapter.address.size(); ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02X}", adapter.address[i]);
  }
  return text;
}

std::vector<std::string> GetLocalIPAddresses(Machine& machine) {
  std::vector<std::string> addresses;
  for (const TAdapterInfo& adapter : GetAdapterInfoList(machine)) {
    if (adapter.ip_address != kNoAddress) addresses.push_back(adapter.ip_address);
  }
  return addresses;
}

std::string GetMACAddressByIP(const std::string& ip, Machine& machine) {
  for (const TAdapterInfo& adapter : GetAdapterInfoList(machine)) {
    if (adapter.ip_address == ip) return HardwareAddressText(adapter);
  }
  return {};
}

std::string GetIPAddressByMAC(const std::string& mac, Machine& machine) {
  for (const TAdapterInfo& adapter : GetAdapterInfoList(machine)) {
    if (HardwareAddressText(adapter) == mac) return adapter.ip_address;
  }
  return {};
}

std::string GetDefaultIPAddress(Machine& machine) {
  for (const TAdapterInfo& adapter : GetAdapterInfoList(machine)) {
    // An adapter must meet every condition at once: one of the three types, a real gateway that is
    // not the VPN placeholder, and its own address. List order breaks ties.
    const bool wanted_type = adapter.type == kIfTypeEthernet || adapter.type == kIfTypePpp ||
                             adapter.type == kIfTypeIeee80211;
    if (wanted_type && adapter.gateway != kNoAddress && adapter.gateway != kVpnPlaceholderGateway &&
        adapter.ip_address != kNoAddress) {
      return adapter.ip_address;
    }
  }
  return {};
}

bool IsAdmin(Machine& machine) {
  // Only the systems that have no user rights at all grant administrator by their version;
  // an unknown version (code 0) is not one of them.
  const TWindowsVersion version = GetWindowsVersion(machine);
  if (version == wvWin95 || version == wvWin98 || version == wvWinME) return true;
  return IsUserInAdminGroup(machine);
}

bool IsUserInAdminGroup(Machine& machine) {
  // Root returns before the group names are read, so it never depends on that query.
  if (machine.EffectiveUserId() == 0) return true;
  const std::vector<std::string> groups = machine.GroupNames();
  return std::any_of(groups.begin(), groups.end(), IsAdminGroupName);
}

int32_t GetElevationType(Machine& machine) {
  // Root is checked here too because IsUserInAdminGroup also returns true for root; without this
  // check root would report kElevationTypeLimited.
  if (machine.EffectiveUserId() == 0) return kElevationTypeFull;
  return IsUserInAdminGroup(machine) ? kElevationTypeLimited : kElevationTypeDefault;
}

std::string GetLocalComputerName(Machine& machine) {
  std::string name = machine.HostName();
  // When there is no dot, find returns npos and substr keeps the whole name. For example,
  // "build7.lan" becomes "build7", then "BUILD7" after upper-casing, and is then cut to 15 UTF-16
  // units.
  name = name.substr(0, name.find('.'));
  return CutToUtf16Units(AsciiUpperCopy(name), kMaxComputerNameLength);
}

std::string GetLocalHostName(Machine& machine) { return machine.HostName(); }

TWindowsVersion WindowsVersionFromInfo(const WindowsVersionInfo& info) {
  if (!info.query_ok) return wvUnknown;
  if (info.platform_id != kVerPlatformWin32NT) {
    // Non-NT platforms only know major version 4; any other major gives wvUnknown.
    if (info.major != 4) return wvUnknown;
    if (info.minor == 90) return wvWinME;
    if (info.minor == 10) return wvWin98;
    // Minor versions other than 90 and 10 fall back on the build number: build 950 gives wvWin95,
    // build 2222 gives wvWin98.
    return info.build <= 1080 ? wvWin95 : wvWin98;
  }
  const bool workstation = info.product_type == kVerNtWorkstation;
  switch (info.major) {
    case 5:
      if (info.minor == 1) return wvWinXP;
      if (info.minor == 2) {
        if (workstation) return wvWinXP;
        // Version 5.2 is XP on a workstation. On a server, the home-server suite bit chooses
        // between the two server codes.
        return (info.suite_mask & kVerSuiteWhsServer) != 0 ? wvWinHomeServer : wvWin2003Server;
      }
      return wvWin2000;
    case 6:
      if (workstation) {
        if (info.minor == 0) return wvWinVista;
        // On a workstation, 6.0 gives Vista and 6.1 gives Windows 7; every higher minor, such as
        // 6.3, gives wvWin8.
        return info.minor == 1 ? wvWin7 : wvWin8;
      }
      // On servers, minors 0 and 1 give wvWin2008Server and any higher minor gives
      // wvWin2012Server.
      return info.minor > 1 ? wvWin2012Server : wvWin2008Server;
    case 10:
      if (!workstation) return wvWin2016Server;
      // Major 10 workstations split on the build: build 19045 gives wvWin10 and build 22631 gives
      // wvWin11.
      return info.build < 20001 ? wvWin10 : wvWin11;
    default:
      // Any other NT major, such as 3 or 11, falls back to the generic NT code.
      return wvWinNT;
  }
}

std::string WindowsVersionName(TWindowsVersion version) {
  static constexpr const char* kNames[] = {
      "Unknown",        "Windows 95", "Windows 98",      "Windows ME",      "Windows NT",
      "Windows 2000",   "Windows XP", "Win Home Server", "Win 2003 Server", "Win Vista",
      "Win2008 Server", "Windows 7",  "Windows 8",       "Windows 10",      "Win2016 Server",
      "Win2012 Server", "Windows 11"};
  if (version == wvAppleMac) return "Apple Mac";
  if (version == wvLinux) return "Linux";
  // The table is indexed by the code, so its order must match the enum. Codes 17 to 127 and codes
  // above 129 get "Unknown".
  if (version < std::size(kNames)) return kNames[version];
  return kNames[wvUnknown];
}

TWindowsVersion GetWindowsVersion(Machine& machine) {
  // Only the kernel name is read, so this function never returns one of the Windows codes.
  const std::string kernel = machine.OperatingSystem().kernel_name;
  if (kernel == "Linux") return wvLinux;
  if (kernel == "Darwin") return wvAppleMac;
  return wvUnknown;
}

std::string GetWindowsVersionName(Machine& machine) {
  return WindowsVersionName(GetWindowsVersion(machine));
}

std::string GetOperatingSystemDescription(Machine& machine) {
  const OperatingSystemInfo os = machine.OperatingSystem();
  std::string distribution = os.pretty_name;
  // The distribution name prefers pretty_name. Otherwise it is built from the name plus the
  // version, when a version is given.
  if (distribution.empty() && !os.name.empty()) {
    distribution = os.version.empty() ? os.name : os.name + " " + os.version;
  }
  if (os.kernel_release.empty()) {
    return distribution.empty() ? WindowsVersionName(GetWindowsVersion(machine)) : distribution;
  }
  const std::string kernel = "kernel " + os.kernel_release;
  // For example, with no pretty name, name "Debian", version "12" and kernel release "6.1", the
  // result is "Debian 12, kernel 6.1". With no distribution at all it is the kernel name, then
  // "kernel 6.1".
  return distribution.empty() ? os.kernel_name + " " + kernel : distribution + ", " + kernel;
}

bool IsStartedByServiceManager(Machine& machine) {
  TProcessList processes(machine);
  processes.CreateSnapshot();
  // The process's own entry is looked up in the snapshot to learn its parent id; if the process is
  // missing from the snapshot, the answer is false.
  const ProcessInfo* own = processes.FindProcess(machine.ProcessId());
  if (own == nullptr) return false;
  const ProcessInfo* parent = processes.FindProcess(own->parent_pid);
  // The parent must be process 1 and also be named "systemd", so a process whose parent is pid 1
  // under another init gives false.
  if (parent == nullptr || parent->pid != 1 || parent->exe_name != "systemd") return false;
  // systemd gives every unit it starts an invocation id; a daemon that left its shell and was
  // adopted by process 1 has none.
  const auto invocation = machine.Environment("INVOCATION_ID");
  return invocation.has_value() && !invocation->empty();
}

bool IsServiceProcess(Machine& machine) {
  try {
    return IsStartedByServiceManager(machine);
  } catch (...) {
    return false;
  }
}

bool IsRunningAsService() {
  // -1: not yet known. Concurrent first calls compute the same value.
  static std::atomic<int8_t> service_state{-1};
  int8_t state = service_state.load(std::memory_order_relaxed);
  if (state < 0) {
    // The real machine is always asked here, whatever machine other calls were given. Relaxed
    // order is enough because the stored 0 or 1 guards no other data.
    state = IsServiceProcess(DefaultMachine()) ? 1 : 0;
    service_state.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

}  // namespace ds
