#include "app/shell/ConsoleApp.h"

#include <cstdio>

#include "foundation/system/FileVersion.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "platform/ProcessControl.h"

namespace ds {

namespace {

void WriteStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::function<bool()> StopPredicate(const ShellEnvironment& environment) {
  if (environment.stop_requested) return environment.stop_requested;
  return [] { return StopSignalReceived(); };
}

std::unique_ptr<TUDPServer_StreamCollector> MakeServer(int32_t port,
                                                       const ShellEnvironment& environment) {
  StreamServerConfig config = environment.server;
  config.port = static_cast<uint16_t>(port);
  return std::make_unique<TUDPServer_StreamCollector>(std::move(config));
}

}  // namespace

// ---------------------------------------------------------------------------------------

TConsoleApp::TConsoleApp(std::function<void(std::string_view)> output)
    : FOutput(output ? std::move(output) : WriteStdout) {}

TConsoleApp::~TConsoleApp() = default;

void TConsoleApp::Write(std::string_view s) {
  std::scoped_lock lock(FLock);
  FOutput(s);
}

void TConsoleApp::WriteLn(std::string_view s) {
  std::string line(s);
  line += "\r\n";
  Write(line);
}

void TConsoleApp::WriteLines(std::string_view s) {
  std::string out;
  std::string piece;
  for (const char c : s) {
    if (c == '\n') {
      out += piece + "\r\n";
      piece.clear();
    } else if (c != '\r') {
      piece += c;
    }
  }
  if (!piece.empty()) out += piece + "\r\n";
  Write(out);
}

void TConsoleApp::DoException(const std::exception& e) { WriteLn(e.what()); }

// ---------------------------------------------------------------------------------------

TStreamServerConsole::TStreamServerConsole(int32_t port, ShellEnvironment& environment)
    : TConsoleApp(environment.output), FPort(port), FUDPServer(MakeServer(port, environment)) {
  // The events name the server they come from: they still run while FreeServer frees it.
  TUDPServer_StreamCollector* server = FUDPServer.get();
  FUDPServer->SetOnStatus([this, server](TObject*) { ServerStatusChanged(*server); });
  FUDPServer->SetOnLogMessage(
      [this](TObject*, const std::string& line) { ServerLogMessage(line); });
}

TStreamServerConsole::~TStreamServerConsole() { FreeServer(); }

void TStreamServerConsole::FreeServer() { ds::FreeServer(std::move(FUDPServer)); }

void TStreamServerConsole::DoDebug(const std::string& value) {
  QueueInMainThread([this, value] { WriteLn(value); });
}

void TStreamServerConsole::ServerLogMessage(const std::string& line) { DoDebug(line); }

void TStreamServerConsole::ServerStatusChanged(TUDPServer_StreamCollector& server) {
  switch (server.Status()) {
    case ssIdle:
      // Said once: the server is idle again after every connection and read. A server that
      // bound no port never loads (RunConsole ends first).
      if (!FSaidReady && server.Port() != 0) {
        FSaidReady = true;
        WriteLn(Sprintf("Ready on Port %d", static_cast<int32_t>(server.Port())));
      }
      break;
    case ssInitializing:
      WriteLn("Initialising...");
      break;
    case ssStopped:
      // An event that came before the stop and reaches the console after it reads the stop too.
      if (!FTerminated) WriteLn("Exiting...");
      FTerminated = true;
      break;
    case ssReading:
      break;
  }
}

std::string ConsoleBanner() {
  return "Pellium Stream Server " + TFileVersion::NewFromApplication().AsString() + " - Pellium";
}

int RunConsole(int32_t port, ShellEnvironment& environment) {
  Machine& machine = environment.machine ? *environment.machine : DefaultMachine();
  const std::function<bool()> stop = StopPredicate(environment);
  // Before the server starts: its events wait for this thread from the first one on.
  MainThreadLoopScope scope;
  TStreamServerConsole console(port, environment);
  try {
    TUDPServer_StreamCollector& server = console.Server();
    console.WriteLn("Initialising...");
    server.Init();
    if (!server.StartProblem().empty()) {
      // The server logged why ("Server Not Started - ..."): the line is written before the end.
      while (ProcessPendingMainThreadWork(0)) {
      }
      console.FreeServer();
      return 1;
    }
    console.WriteLn("");
    console.WriteLn(ConsoleBanner());
    console.WriteLn(std::string(37, '='));
    for (const std::string& line : ConsoleSystemLines(server.InstanceId(), machine))
      console.WriteLn(line);
    console.WriteLn(PadLabel("Public Key: ", 25) + server.KeyStateText());
    if (server.Port() == 0) {
      // Nothing listens: the run ends with a failure, so that whoever started it (a service
      // manager among them) sees it.
      console.WriteLn(ServerFailedLine(console.Port(), server.PortRefusals()));
      console.WriteLn(BindFailureLine(server.PortRefusals()));
      while (ProcessPendingMainThreadWork(0)) {
      }
      console.FreeServer();
      return 1;
    }
    DeviceLayer& layer =
        environment.server.layer ? *environment.server.layer : DefaultDeviceLayer();
    // The check runs aside: the server answers meanwhile, and a stop ends the wait.
    const std::function<bool()> ending = [&] { return console.Terminated() || stop(); };
    if (const auto lines = CheckDeviceAccess(layer, machine, ending)) {
      for (const std::string& line : *lines) console.WriteLn(line);
      server.Load();
      RunMainLoop(ending);
    }
  } catch (const std::exception& e) {
    console.DoException(e);
    console.FreeServer();
    return 1;
  }
  console.FreeServer();
  return 0;
}

int RunQuiet(int32_t port, ShellEnvironment& environment) {
  const std::function<bool()> stop = StopPredicate(environment);
  MainThreadLoopScope scope;
  std::unique_ptr<TUDPServer_StreamCollector> server = MakeServer(port, environment);
  server->Init();
  // The one line this shell ever writes: why it ends at once.
  if (const std::string problem = NotServingLine(*server); !problem.empty()) {
    TConsoleApp(environment.output).WriteLn(problem);
    FreeServer(std::move(server));
    return 1;
  }
  // A stop that came before the load wins: the load is never started after it.
  if (!stop()) {
    server->Load();
    RunMainLoop(stop);
  }
  FreeServer(std::move(server));
  return 0;
}

}  // namespace ds
