#pragma once
// ConsoleApp: the console and quiet shells of the stream server: RunConsole and RunQuiet start
// the server, drain the main thread's queue and end on a stop signal (or, for the console,
// when a client stops the server).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell/ServerShell.h"
#include "server/stream/UDPDataStream.h"

namespace ds {

// TConsoleApp writes UTF-8 bytes to the console (standard output unless the environment
// gives another sink), lines ending in CR LF. TStreamServerConsole hosts one server and
// writes its status and log lines, queued to the main thread. RunConsole and RunQuiet are
// the two runners: they start the server, drain the main thread's queue and end, freeing
// the server, on a stop signal (Ctrl-C, SIGTERM) or, for the console, when a client stops
// the server.
//
// Safe from any thread: whole calls do not interleave.
class TConsoleApp {
 public:
  explicit TConsoleApp(std::function<void(std::string_view)> output = {});
  virtual ~TConsoleApp();
  TConsoleApp(const TConsoleApp&) = delete;
  TConsoleApp& operator=(const TConsoleApp&) = delete;

  void Write(std::string_view s);
  // s and CR LF.
  void WriteLn(std::string_view s);
  // s cut at LF, CR dropped, each piece written as a line; a last piece without LF too.
  void WriteLines(std::string_view s);
  // Writes the message of an exception that reached the top as a line.
  void DoException(const std::exception& e);

 private:
  std::mutex FLock;  // guards the output
  std::function<void(std::string_view)> FOutput;
};

// One server with its console. Made and used on the main thread; the server's events reach
// it there.
class TStreamServerConsole : public TConsoleApp {
 public:
  // Makes the server on port (not bound yet) with its status and log events.
  TStreamServerConsole(int32_t port, ShellEnvironment& environment);
  ~TStreamServerConsole() override;

  TUDPServer_StreamCollector& Server() { return *FUDPServer; }
  // The port asked for.
  int32_t Port() const { return FPort; }
  // True once the server reported ssStopped.
  bool Terminated() const { return FTerminated; }
  // WriteLn on the main thread, queued.
  void DoDebug(const std::string& value);
  // Frees the server (the main thread keeps draining meanwhile).
  void FreeServer();

 private:
  void ServerStatusChanged(TUDPServer_StreamCollector& server);
  // The line its event carries: another thread may have logged since.
  void ServerLogMessage(const std::string& line);

  int32_t FPort;
  bool FTerminated = false;
  bool FSaidReady = false;
  std::unique_ptr<TUDPServer_StreamCollector> FUDPServer;
};

// The banner line: "Pellium Stream Server " + the version text + the publisher.
std::string ConsoleBanner();

// The console shell on port (already checked): 0 when it ended cleanly; 1 when the server did
// not start (its key folder) or could bind no port, after the lines that say why.
int RunConsole(int32_t port, ShellEnvironment& environment);
// The quiet shell: no output, client stop requests ignored; 0 when it ended cleanly; 1, after
// one line that says why, when the server did not start or could bind no port.
int RunQuiet(int32_t port, ShellEnvironment& environment);

}  // namespace ds
