#pragma once
// LinuxMachine: the machine facts read from the kernel. Interfaces come from getifaddrs
// (addresses, and the link type and address of the AF_PACKET entry), completed from sysfs
// (class/net/<name>) when sysfs shows the same interface index, that is when sysfs belongs to
// the current network namespace; gateways from procfs net/route; processes from procfs; the
// system from uname and os-release. The parsers are pure functions of the text the kernel
// gives, so tests call them without the files.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Machine.h"

namespace ds {

class LinuxMachine : public Machine {
 public:
  Status ListInterfaces(std::vector<NetworkInterface>& interfaces) override;
  std::string HostName() override;
  uint32_t EffectiveUserId() override;
  std::vector<std::string> GroupNames() override;
  uint32_t ProcessId() override;
  std::optional<std::string> Environment(std::string_view name) override;
  Status ListProcesses(std::vector<ProcessInfo>& processes) override;
  std::string ProgramPath() override;
  std::string InvocationName() override;
  bool DebuggerAttached() override;
  std::optional<std::string> MemoryStatus(int& error) override;
  OperatingSystemInfo OperatingSystem() override;
};

// procfs <pid>/stat: "pid (comm) state ppid ... priority nice num_threads ...". The command
// name may hold spaces and parentheses; it ends at the last ')'. Fills pid, parent_pid,
// thread_count, base_priority and exe_name (the command name); nullopt when malformed.
std::optional<ProcessInfo> ParseProcStat(std::string_view stat);

// sysfs class/net/<name>/address: hexadecimal bytes joined by ':' ("02:11:22:33:44:55\n");
// nullopt when malformed or longer than 32 bytes.
std::optional<std::vector<uint8_t>> ParseHardwareAddress(std::string_view text);

// procfs net/route: the default routes (destination and mask 0, up, through a gateway) as
// (interface name, dotted gateway) in table order.
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(std::string_view table);

// procfs <pid>/status: whether its TracerPid line names a tracer (a number other than 0).
bool ParseTracerAttached(std::string_view status);

// os-release: NAME, VERSION_ID and PRETTY_NAME into info; quotes and backslash escapes are
// removed, other keys and malformed lines ignored.
void ParseOsRelease(std::string_view text, OperatingSystemInfo& info);

}  // namespace ds
