/*
 * Helpers shared by the console, quiet and window shells. Some build the text lines these shells
 * print: padded system-information labels, the instance GUID, memory and administrator state, why
 * no UDP port could be bound, and why a drive cannot be opened. Others are the main-thread
 * patterns. CheckDeviceAccess and FreeServer run blocking work on a helper thread while the
 * calling thread drains the main-thread queue until an Event is set, so a server thread that waits
 * for the main thread can still finish. RunMainLoop drains until a stop predicate says true. Each
 * of these holds a MainThreadLoopScope while it drains.
 */
#include "app/shell/ServerShell.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "foundation/system/Sync.h"
#include "foundation/system/Utils.h"
#include "foundation/system/UtilsEx.h"
#include "foundation/text/Format.h"
#include "foundation/text/GuidText.h"
#include "foundation/trace/UDebug.h"
#include "platform/ProcessControl.h"
#include "platform/WinError.h"
#include "protocol/transport/UDPNetwork.h"

namespace ds {

// The first three fields are read little-endian and the last eight bytes are copied as they are.
// For example, bytes 01 02 03 04 05 06 07 08 at the front give D1 0x04030201, D2 0x0605 and D3
// 0x0807.
std::string InstanceGuidText(const GuidBytes& g) {
  TGUID guid;
  guid.D1 = static_cast<uint32_t>(g[0]) | static_cast<uint32_t>(g[1]) << 8 |
            static_cast<uint32_t>(g[2]) << 16 | static_cast<uint32_t>(g[3]) << 24;
  guid.D2 = static_cast<uint16_t>(g[4] | g[5] << 8);
  guid.D3 = static_cast<uint16_t>(g[6] | g[7] << 8);
  std::copy(g.begin() + 8, g.end(), guid.D4.begin());
  return GUIDToString(guid);
}

// "Public Key: " has 12 characters, so at width 25 it gains 13 blanks; a label of width characters
// or more is returned unchanged.
std::string PadLabel(std::string_view label, size_t width) {
  std::string out(label);
  if (out.size() < width) out.resize(width, ' ');
  return out;
}

std::string AdminAccessText(Machine& machine) {
  // A process that IsAdmin reports as an administrator, but whose elevation type is limited, still
  // gets "** NO **".
  const bool admin = IsAdmin(machine) && GetElevationType(machine) != kElevationTypeLimited;
  return admin ? "YES" : "** NO **";
}

std::string MemoryText(Machine& machine) {
  try {
    return FormatByteSize(static_cast<int64_t>(GetAvailablePhysicalMemory(machine))) + " / " +
           FormatByteSize(static_cast<int64_t>(GetTotalPhysicalMemory(machine)));
  } catch (const std::exception&) {
    return "unknown";  // the memory table cannot be read: no reason to refuse to serve
  }
}

std::vector<std::string> ConsoleSystemLines(const GuidBytes& instance, Machine& machine) {
  constexpr size_t kWidth = 25;
  return {
      PadLabel("Instance:        ", kWidth) + InstanceGuidText(instance),
      PadLabel("Computer:        ", kWidth) + GetLocalComputerName(machine),
      PadLabel("ProcessID:       ", kWidth) + std::to_string(machine.ProcessId()),
      PadLabel("Processor Cores: ", kWidth) + std::to_string(GetTotalProcessorCount()),
      PadLabel("Memory:          ", kWidth) + MemoryText(machine),
      PadLabel("Administrator Access: ", kWidth) + AdminAccessText(machine),
  };
}

void LogSystemInfo(const std::function<void(const std::string&)>& writer, Machine& machine,
                   TUDPServer_StreamCollector& server) {
  // Width 20 fits "Operating System: " (18 characters), but "Administrator Access: " (22) stays
  // unpadded, so its value starts two columns further right.
  constexpr size_t kWidth = 20;
  writer(PadLabel("Operating System: ", kWidth) + GetOperatingSystemDescription(machine));
  writer(PadLabel("Computer:         ", kWidth) + GetLocalComputerName(machine));
  writer(PadLabel("ProcessID:        ", kWidth) + std::to_string(machine.ProcessId()));
  writer(PadLabel("Processor Cores:  ", kWidth) + std::to_string(GetTotalProcessorCount()));
  writer(PadLabel("Memory:           ", kWidth) + MemoryText(machine));
  writer(PadLabel("Administrator Access: ", kWidth) + AdminAccessText(machine));
  // The libraries the key needs are the system's libcrypto: nothing is written beside the
  // program.
  if (server.KeyFilePresent()) writer("Private Key Authentication Required");
  writer(PadLabel("Public Key: ", kWidth) + server.KeyStateText());
}

std::vector<int32_t> PortsTried(int32_t port) {
  std::vector<int32_t> ports;
  for (int i = 0; i < kServerPortTries; ++i) {
    // The sum is done in 64 bits so that port plus step times i cannot overflow before the check.
    // The list ends at the first port past 65535, so it can hold fewer than kServerPortTries
    // ports.
    const int64_t p = int64_t{port} + int64_t{kServerPortStep} * i;
    if (p > 65535) break;
    ports.push_back(static_cast<int32_t>(p));
  }
  return ports;
}

std::string BindFailureLine(std::span<const PortRefusal> refused) {
  std::string list;
  for (const PortRefusal& r : refused) {
    if (!list.empty()) list += ", ";
    list += std::to_string(r.port);
  }
  // Refusals that PortNotPermitted accepts count as denied, and every other refusal as in use.
  // This picks one of three reasons: all denied, none denied, or mixed. For example, refusals 80
  // and 90, both denied, give "Cannot bind UDP port 80, 90: permission denied: ...". An empty span
  // counts as none denied and lists no port.
  const auto denied = std::count_if(refused.begin(), refused.end(), PortNotPermitted);
  const auto in_use = static_cast<std::ptrdiff_t>(refused.size()) - denied;
  std::string reason;
  if (denied > 0 && in_use == 0) {
    reason =
        "permission denied: ports below 1024 need root or CAP_NET_BIND_SERVICE; run as root, or "
        "give a port above 1023 with /P:";
  } else if (denied == 0) {
    reason = "in use by another program; stop it, or give another port with /P:";
  } else {
    reason =
        "in use or not permitted (ports below 1024 need root); run as root, or give a free port "
        "above 1023 with /P:";
  }
  return "Cannot bind UDP port " + list + ": " + reason;
}

std::string ServerFailedLine(std::optional<int32_t> port, std::span<const PortRefusal> refused) {
  // Only the first refusal, the asked port, decides. If it was not permitted, its own port is
  // named even when port is given; otherwise the presence of port picks the numbered or the bare
  // line.
  if (!refused.empty() && PortNotPermitted(refused.front())) {
    return Sprintf(
        "Server Failed - Permission denied for Port %d (ports below 1024 need root or "
        "CAP_NET_BIND_SERVICE)",
        static_cast<int32_t>(refused.front().port));
  }
  if (!port) return "Server Failed - Port in use?";
  return Sprintf("Server Failed - Port %d in use?", *port);
}

std::string NotServingLine(TUDPServer_StreamCollector& server) {
  // A start problem is reported before any bind failure, since a server that did not start has
  // bound nothing either.
  if (!server.StartProblem().empty()) return "Server Not Started - " + server.StartProblem();
  if (server.Port() == 0) return BindFailureLine(server.PortRefusals());
  return {};
}

std::vector<std::string> DeviceAccessLines(DeviceLayer& layer, Machine& machine,
                                           const std::function<bool()>& stop) {
  std::vector<std::string> lines;
  // Whether the process is root decides only whether running as root is offered as the fix.
  const bool root = machine.EffectiveUserId() == 0;
  for (const DeviceTarget& target : layer.names.List()) {
    // A stop is seen only between drives, so the result keeps the lines gathered so far and an
    // open under way finishes first.
    if (stop && stop()) break;
    const OpenResult open = layer.names.Open(target.name);
    if (open.handle) continue;
    const std::string named = target.name + " (" + target.node + ")";
    std::string reason;
    // A system error number wins, worded by the generic category (ENOENT gives "No such file or
    // directory"); otherwise the layer's status message is used.
    if (open.system_error != 0) {
      reason = std::generic_category().message(open.system_error);
    } else {
      // The layer's own words; the drive is named once, at the front of the line.
      reason = open.status.message();
      // This is a prefix test: when the message already starts with the drive and its node
      // followed by a blank, that part is cut so the drive is not named twice.
      if (reason.rfind(named + " ", 0) == 0) reason.erase(0, named.size() + 1);
    }
    const bool denied = open.system_error == EACCES || open.system_error == EPERM ||
                        (open.system_error == 0 && open.status.code() == kErrorAccessDenied);
    std::string fix;
    if (target.mapped) {
      fix = "check the file named in the device map (DS_DEVICE_MAP)";
    } else {
      fix = denied && !root ? "run as root (or as a member of group disk)" : "check the device";
      fix += ", or serve image files through a device map (DS_DEVICE_MAP)";
    }
    lines.push_back("Cannot open " + named + ": " + reason + "; " + fix);
  }
  return lines;
}

std::optional<std::vector<std::string>> CheckDeviceAccess(DeviceLayer& layer, Machine& machine,
                                                          const std::function<bool()>& stop) {
  MainThreadLoopScope scope;
  std::atomic<bool> stopped{false};
  Event done{true, false};
  std::vector<std::string> lines;
  // The thread captures locals by reference; the join before any return keeps them alive for it.
  std::thread checking([&] {
    NameCurrentThread("Device Check");
    try {
      // The helper sees only the atomic flag, so the caller's stop predicate is only ever called
      // on the calling thread, inside look.
      lines = DeviceAccessLines(layer, machine, [&] { return stopped.load(); });
    } catch (const std::exception& e) {
      // An exception becomes one line and still counts as a finished check, so the load goes ahead
      // unless a stop came.
      lines.push_back(std::string("Cannot check the drives: ") + e.what());
    }
    done.Set();
  });
  // A stop ends the check before its next drive and opens nothing more (the device map's
  // files are opened within the check): the open under way is the last.
  const auto look = [&] {
    // Once stopped is set, later looks return early, so StopOpening is called at most once.
    if (stopped.load() || !stop()) return;
    stopped.store(true);
    layer.names.StopOpening();
  };
  while (!done.IsSet()) {
    look();
    // The 10 ms wait bounds how often stop is polled while the helper runs.
    ProcessPendingMainThreadWork(10);
  }
  checking.join();
  // Also when the check ended before the first look: a stop that came meanwhile wins, so the
  // caller never starts the load after it.
  look();
  if (stopped.load()) return std::nullopt;
  return lines;
}

// The 100 ms wait bounds how late a stop is seen when no work arrives.
void RunMainLoop(const std::function<bool()>& stop) {
  MainThreadLoopScope scope;
  while (!stop()) ProcessPendingMainThreadWork(100);
}

void FreeServer(std::unique_ptr<TUDPServer_StreamCollector> server) {
  // A null server is a no-op, so the console's destructor can call it again after its explicit
  // FreeServer has already moved the server out.
  if (!server) return;
  // The program is ending: a load or an open under way opens no further device.
  server->DrvMgr().Layer().names.StopOpening();
  MainThreadLoopScope scope;
  Event done{true, false};
  std::thread freeing([&] {
    NameCurrentThread("Server Shutdown");
    // The server's destructor runs here, off the main thread; events it queues for the main thread
    // are drained by the loop below until done is set.
    server.reset();
    done.Set();
  });
  while (!done.IsSet()) ProcessPendingMainThreadWork(10);
  freeing.join();
}

std::string ProgramFolder(Machine& machine) {
  const std::string path = machine.ProgramPath();
  if (path.empty()) return ".";
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace ds
