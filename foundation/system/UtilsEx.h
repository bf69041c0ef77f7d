#pragma once
// UtilsEx: what the server and its shells ask about the machine: network adapters (every
// interface of the namespace but the loopback), administrator rights (effective user 0),
// whether systemd started the process as a unit, the computer and host names and the system.
// Every function takes the machine to ask, the real one by default, and may run on any thread.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Machine.h"

namespace ds {

// The legacy adapter record, as far as the functions below read it. Addresses are dotted
// IPv4 texts; "0.0.0.0" stands for none.
struct TAdapterInfo {
  std::string adapter_name;            // interface name, "eth0"
  std::string description;             // the interface name as well: Linux keeps no other
  uint32_t address_length = 0;         // bytes of address in use (at most 8)
  std::array<uint8_t, 8> address{};    // hardware address, zero-padded
  uint32_t index = 0;                  // interface index
  uint32_t type = 0;                   // kIfType... below
  std::string ip_address = "0.0.0.0";  // the first IPv4 address
  std::string ip_mask = "0.0.0.0";
  std::string gateway = "0.0.0.0";  // the first default gateway
};

// Adapter types of the record.
constexpr uint32_t kIfTypeOther = 1;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypePpp = 23;
constexpr uint32_t kIfTypeIeee80211 = 71;

inline constexpr const char* kNoAdapterMessage = "No network adapter on the local computer.";
inline constexpr const char* kAdaptersNotSupportedMessage =
    "GetAdaptersInfo is not supported by the operating system running on the local computer.";

// A fresh adapter list, in interface-index order. Raises ds::Exception with kNoAdapterMessage
// when there is no adapter, kAdaptersNotSupportedMessage when the system cannot list them, or
// the system's reason for any other failure.
std::vector<TAdapterInfo> GetAdapterInfoList(Machine& machine = DefaultMachine());

// The adapter's 8 address bytes as upper-case hexadecimal pairs joined by ':' (an Ethernet
// address ends in ":00:00"); the one form produced and compared everywhere.
std::string HardwareAddressText(const TAdapterInfo& adapter);

// The first IP address of every adapter in list order, "0.0.0.0" left out. These four raise
// as GetAdapterInfoList does; lookups that find nothing return empty texts.
std::vector<std::string> GetLocalIPAddresses(Machine& machine = DefaultMachine());
// The hardware-address text of the first adapter whose first IP address equals ip.
std::string GetMACAddressByIP(const std::string& ip, Machine& machine = DefaultMachine());
// The first IP address of the first adapter whose hardware-address text equals mac exactly
// (case-sensitive, eight groups).
std::string GetIPAddressByMAC(const std::string& mac, Machine& machine = DefaultMachine());
// The first IP address of the first Ethernet, PPP or wireless adapter that has an address and
// a default gateway other than "0.0.0.0" and "25.255.255.254".
std::string GetDefaultIPAddress(Machine& machine = DefaultMachine());

// Elevation types of GetElevationType; 0 means the query failed.
constexpr int32_t kElevationTypeDefault = 1;
constexpr int32_t kElevationTypeFull = 2;
constexpr int32_t kElevationTypeLimited = 3;

// True for the systems without user rights (codes 1 to 3); otherwise IsUserInAdminGroup.
// An unknown system version grants nothing by itself.
bool IsAdmin(Machine& machine = DefaultMachine());
// True for effective user 0 and for members of the groups that may become it ("sudo",
// "wheel", "admin"), whether or not they are root now. False when the groups cannot be read.
bool IsUserInAdminGroup(Machine& machine = DefaultMachine());
// kElevationTypeFull for effective user 0; kElevationTypeLimited for an administrator group
// member who is not root now; kElevationTypeDefault otherwise. The shells report
// administrator access when IsAdmin is true and this is not kElevationTypeLimited.
int32_t GetElevationType(Machine& machine = DefaultMachine());

// The computer name: the host name's first label in upper case, at most 15 characters.
std::string GetLocalComputerName(Machine& machine = DefaultMachine());
// The host name.
std::string GetLocalHostName(Machine& machine = DefaultMachine());

enum TWindowsVersion : uint8_t {
  wvUnknown = 0,
  wvWin95 = 1,
  wvWin98 = 2,
  wvWinME = 3,
  wvWinNT = 4,
  wvWin2000 = 5,
  wvWinXP = 6,
  wvWinHomeServer = 7,
  wvWin2003Server = 8,
  wvWinVista = 9,
  wvWin2008Server = 10,
  wvWin7 = 11,
  wvWin8 = 12,
  wvWin10 = 13,
  wvWin2016Server = 14,
  wvWin2012Server = 15,
  wvWin11 = 16,
  wvAppleMac = 128,
  wvLinux = 129,
};

// The extended version information the Windows rules read.
struct WindowsVersionInfo {
  bool query_ok = false;
  uint32_t platform_id = 0;  // kVerPlatform...
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint8_t product_type = 0;  // kVerNtWorkstation or a server type
  uint16_t suite_mask = 0;
};
constexpr uint32_t kVerPlatformWin32Windows = 1;
constexpr uint32_t kVerPlatformWin32NT = 2;
constexpr uint8_t kVerNtWorkstation = 1;
constexpr uint16_t kVerSuiteWhsServer = 0x8000;

// The version code the Windows rules give for that information.
TWindowsVersion WindowsVersionFromInfo(const WindowsVersionInfo& info);
// The display name of a version code ("Windows 11", "Linux"); "Unknown" for codes not named.
std::string WindowsVersionName(TWindowsVersion version);
// The running system's code: wvLinux on Linux, wvAppleMac on macOS, wvUnknown when the kernel
// cannot be asked or is another.
TWindowsVersion GetWindowsVersion(Machine& machine = DefaultMachine());
std::string GetWindowsVersionName(Machine& machine = DefaultMachine());
// The distribution and kernel, "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"; the
// version name when neither is known.
std::string GetOperatingSystemDescription(Machine& machine = DefaultMachine());

// True when systemd started this process as a unit: the parent is process 1, named
// "systemd", and the unit's invocation id is in the environment. Raises ds::Exception when
// the processes cannot be listed.
bool IsStartedByServiceManager(Machine& machine = DefaultMachine());
// IsStartedByServiceManager where an error while finding out means "not a service". Never
// raises.
bool IsServiceProcess(Machine& machine = DefaultMachine());
// IsServiceProcess of the real machine, computed on the first call and kept for the process's
// life. Never raises.
bool IsRunningAsService();

}  // namespace ds
