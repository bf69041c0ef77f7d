#pragma once
// Machine: the facts about this computer that the server reports and decides by: its network
// interfaces with their addresses, its host name, the rights of the process, the running
// processes, the program's own file, memory and the operating system. The Linux
// implementation reads them from the kernel (getifaddrs, sysfs, procfs, uname); tests pass a
// fake. Every read of procfs or sysfs outside the device layer goes through here. Safe from
// any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ds {

// Address families of InterfaceAddress, as the kernel numbers them.
constexpr int kAddressFamilyIPv4 = 2;
constexpr int kAddressFamilyIPv6 = 10;

// One address of an interface, as text ("10.1.2.3", "fd00::7").
struct InterfaceAddress {
  int family = 0;  // kAddressFamilyIPv4 or kAddressFamilyIPv6
  std::string address;
  std::string netmask;  // dotted or colon form of the mask; empty when the kernel gives none
};

// A network interface of the current network namespace.
struct NetworkInterface {
  std::string name;            // kernel name, "eth0"
  uint32_t index = 0;          // interface index, 0 when unknown
  uint16_t hardware_type = 0;  // ARPHRD_* link type (1 Ethernet, 512 PPP, 772 loopback)
  bool loopback = false;
  bool wireless = false;  // an IEEE 802.11 device
  std::vector<uint8_t>
      hardware_address;  // the link address as the kernel gives it (6 for Ethernet)
  std::vector<InterfaceAddress> addresses;  // IPv4 and IPv6, in the kernel's order
  std::string gateway;                      // IPv4 gateway of its first default route; empty: none
};

// One running process.
struct ProcessInfo {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;  // 0 for the first process and kernel threads' root
  uint32_t thread_count = 0;
  int32_t base_priority = 0;  // the kernel's priority value
  std::string exe_name;       // file name of the executable, without folder; the command
                              // name when the executable cannot be read
};

// The operating system: kernel (uname) and distribution (os-release).
struct OperatingSystemInfo {
  std::string kernel_name;     // "Linux"; empty when the kernel could not be asked
  std::string kernel_release;  // "6.1.0-18-amd64"
  std::string name;            // os-release NAME, "Debian GNU/Linux"; empty when unknown
  std::string version;         // os-release VERSION_ID, "12"
  std::string pretty_name;     // os-release PRETTY_NAME
};

class Machine {
 public:
  virtual ~Machine() = default;

  // The interfaces of the current network namespace in index order, the loopback included.
  // A failure gives a Windows-style code and a message; interfaces is then empty.
  virtual Status ListInterfaces(std::vector<NetworkInterface>& interfaces) = 0;
  // The host name, up to its terminating zero byte; empty when it cannot be read.
  virtual std::string HostName() = 0;

  // The effective user id of the process.
  virtual uint32_t EffectiveUserId() = 0;
  // The names of the process's groups (effective and supplementary); empty when they cannot be
  // read. Groups without a name are left out.
  virtual std::vector<std::string> GroupNames() = 0;

  // This process's id.
  virtual uint32_t ProcessId() = 0;
  // A variable of this process's environment; nullopt when unset.
  virtual std::optional<std::string> Environment(std::string_view name) = 0;
  // All running processes. Processes that end while being listed are left out.
  virtual Status ListProcesses(std::vector<ProcessInfo>& processes) = 0;
  // The running program's file as an absolute path; empty when it cannot be read.
  virtual std::string ProgramPath() = 0;
  // The name the program was started by, without folder; stands in for the file's name when
  // ProgramPath is empty.
  virtual std::string InvocationName() = 0;
  // True while a debugger traces this process.
  virtual bool DebuggerAttached() = 0;

  // The kernel's memory table: one "Name:   value kB" line per figure (MemTotal,
  // MemAvailable ...). nullopt when it cannot be read; error then holds the system's error
  // number (errno).
  virtual std::optional<std::string> MemoryStatus(int& error) = 0;

  virtual OperatingSystemInfo OperatingSystem() = 0;
};

// The Linux implementation; holds no state.
Machine& DefaultMachine();

}  // namespace ds
