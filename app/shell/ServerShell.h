#pragma once
// ServerShell: what every shell of the stream server shares: the environment a shell runs
// in, the system lines, the main thread's loop, the reasons the server cannot listen or
// read, and freeing the server without waiting on a thread that waits for the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Machine.h"
#include "server/stream/UDPDataStream.h"

namespace ds {

// What a shell uses besides its port. The program leaves everything at its default; tests
// point the server at a loopback network, a device map and a fake machine.
struct ShellEnvironment {
  StreamServerConfig server;   // the runner sets the port
  Machine* machine = nullptr;  // the system lines; null: this machine
  // The console's bytes; empty: standard output.
  std::function<void(std::string_view)> output;
  // Polled by the loops; empty: a SIGINT or SIGTERM arrived.
  std::function<bool()> stop_requested;
};

// The braced text of a server's instance GUID (bytes as the wire carries them).
std::string InstanceGuidText(const GuidBytes& guid);
// label followed by blanks up to width characters (a longer label stays as it is).
std::string PadLabel(std::string_view label, size_t width);
// "YES" for a process with administrator access, else "** NO **".
std::string AdminAccessText(Machine& machine);
// Available " / " total physical memory, each as a byte size.
std::string MemoryText(Machine& machine);
// The console's lines: labels padded to 25, from "Instance:" to "Administrator Access:".
std::vector<std::string> ConsoleSystemLines(const GuidBytes& instance, Machine& machine);
// The window's system lines, labels padded to 20, "Private Key Authentication Required"
// when the server's key file is there (where the server looks for it), and the key's state.
void LogSystemInfo(const std::function<void(const std::string&)>& writer, Machine& machine,
                   TUDPServer_StreamCollector& server);

// The ports the server tries for port: port, port + 10, ..., port + 100, none beyond 65535.
std::vector<int32_t> PortsTried(int32_t port);
// One line that says why none of the ports tried could be bound (the server's PortRefusals)
// and how to fix it: "Cannot bind UDP port 443, 453, ...: permission denied: ...".
std::string BindFailureLine(std::span<const PortRefusal> refused);
// The line that says first that no port could be bound, before BindFailureLine: "Server
// Failed - Port 443 in use?" (the window's "Server Failed - Port in use?" when port is
// nullopt); when the system refused the asked port to this process rather than another
// program holding it, "Server Failed - Permission denied for Port 443 (ports below 1024 need
// root or CAP_NET_BIND_SERVICE)". refused: the server's PortRefusals, the asked port first.
std::string ServerFailedLine(std::optional<int32_t> port, std::span<const PortRefusal> refused);
// After the server's Init: the one line that says why it serves nothing ("Server Not Started -
// ..." or the BindFailureLine), or empty when it listens.
std::string NotServingLine(TUDPServer_StreamCollector& server);
// One line for each drive of the layer that cannot be opened: the drive, the system's reason
// ("No such file or directory") and how to fix it; running as root is offered only to a
// process that is not root already. Looks at stop before each drive and ends early (with the
// lines so far) when it says true.
std::vector<std::string> DeviceAccessLines(DeviceLayer& layer, Machine& machine,
                                           const std::function<bool()>& stop = {});
// DeviceAccessLines on a helper thread while the calling (main) thread drains the main-thread
// queue, so that the server answers meanwhile however long a device takes to open. nullopt
// when stop said true before the check ended or at its end (whichever thread came first);
// then the layer opens nothing more (StopOpening), and the helper, still waited for, ends
// after the drive it is opening (the program's stop bound, EndProcessAfterStop, ends a wait
// that never would).
std::optional<std::vector<std::string>> CheckDeviceAccess(DeviceLayer& layer, Machine& machine,
                                                          const std::function<bool()>& stop);

// The main thread's loop: drains the main-thread queue as work arrives, looking at stop at
// least every 100 ms, until it says true. Holds the main-thread scope meanwhile; a shell
// holds its own from before its server starts, so that no event runs on a server thread.
void RunMainLoop(const std::function<bool()>& stop);
// Frees the server on a helper thread while the calling (main) thread keeps draining the
// main-thread queue, so that a server thread waiting for the main thread can finish. The
// server's events run on the main thread until the server is gone. The program is ending:
// the server's device layer starts no open from here on (StopOpening).
void FreeServer(std::unique_ptr<TUDPServer_StreamCollector> server);

// The folder of the running program, or "." when it cannot be read.
std::string ProgramFolder(Machine& machine);

}  // namespace ds
