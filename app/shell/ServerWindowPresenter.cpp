#include "app/shell/ServerWindowPresenter.h"

#include <optional>

#include "foundation/system/FileVersion.h"
#include "foundation/system/Utils.h"
#include "foundation/system/UtilsEx.h"
#include "foundation/text/Format.h"
#include "platform/ProcessControl.h"

namespace ds {

std::string SpeedText(int32_t bytes_per_second) {
  if (bytes_per_second <= 0) return {};
  return Sprintf("%0.2f MB/s", static_cast<double>(bytes_per_second) / 1048576.0);
}

TfrmNXSServer::TfrmNXSServer(ServerWindowView& view, ShellEnvironment& environment)
    : FView(view), FEnvironment(environment), FSelf(std::make_shared<TfrmNXSServer*>(this)) {}

TfrmNXSServer::~TfrmNXSServer() { FormDestroy(); }

void TfrmNXSServer::FormShow() {
  if (FUDPServer) return;
  Machine& machine = FEnvironment.machine ? *FEnvironment.machine : DefaultMachine();
  FView.ClearLog();
  FView.AddLogLine("Version: " + TFileVersion::NewFromApplication().AsString());
  StreamServerConfig config = FEnvironment.server;
  config.port = static_cast<uint16_t>(FPort);
  FUDPServer = std::make_unique<TUDPServer_StreamCollector>(std::move(config));
  TUDPServer_StreamCollector* server = FUDPServer.get();
  server->SetOnStatus([this, server](TObject*) { ServerStatusChanged(*server); });
  server->SetOnProgress([](TObject*) {});
  std::weak_ptr<TfrmNXSServer*> self = FSelf;
  server->SetOnBytesPerSecondChanged([self, server](TObject*) {
    const int32_t rate = server->BytesPerSecond();
    QueueInMainThread([self, rate] {
      if (const auto form = self.lock()) (*form)->ServerSpeedChanged(rate);
    });
  });
  server->SetOnLogMessage([this](TObject*, const std::string& line) { FView.AddLogLine(line); });
  FView.SetStatusText("Initialising...");
  FView.AddLogLine("Initialising...");
  server->Init();
  if (!server->StartProblem().empty()) {
    // The log shows why ("Server Not Started - ..."); the window stays to be read, and the
    // program ends with a failure when it is closed.
    FView.SetStatusText("Not Started");
    FNotStarted = true;
    return;
  }
  // Nothing listens: the log says so once the drives are loaded, and the program ends with a
  // failure when the window is closed.
  FNotBound = server->Port() == 0;
  FView.AddLogLine("Instance: " + InstanceGuidText(server->InstanceId()));
  LogSystemInfo([this](const std::string& line) { FView.AddLogLine(line); }, machine, *server);
  DeviceLayer& layer =
      FEnvironment.server.layer ? *FEnvironment.server.layer : DefaultDeviceLayer();
  const auto lines = CheckDeviceAccess(layer, machine, [this] {
    return FEnvironment.stop_requested ? FEnvironment.stop_requested() : StopSignalReceived();
  });
  if (!lines) return;  // stopped meanwhile: the window closes at its next look at the stop
  for (const std::string& line : *lines) FView.AddLogLine(line);
  server->Load();
  FView.SetSpeedText("");
  std::string address;
  try {
    address = GetDefaultIPAddress(machine);
  } catch (const std::exception&) {
    // No adapter: the field stays empty.
  }
  FView.SetAddressText(address);
}

void TfrmNXSServer::FormDestroy() {
  FSelf.reset();
  FreeServer(std::move(FUDPServer));
}

void TfrmNXSServer::ServerStatusChanged(TUDPServer_StreamCollector& server) {
  switch (server.Status()) {
    case ssIdle:
      FView.SetStatusText("Idle");
      FView.SetSpeedText("");
      // The log says it once: the server is idle again after every connection and read.
      if (FSaidIdle) break;
      FSaidIdle = true;
      if (server.Port() != 0) {
        FView.SetPortText(std::to_string(server.Port()));
        FView.AddLogLine("Ready");
      } else {
        FView.SetPortText(std::to_string(FPort));
        FView.AddLogLine(ServerFailedLine(std::nullopt, server.PortRefusals()));
        FView.AddLogLine(BindFailureLine(server.PortRefusals()));
      }
      break;
    case ssInitializing:
      FView.AddLogLine("Initialising...");
      FView.SetStatusText("Initialising...");
      break;
    case ssReading:
      FView.SetStatusText("Reading...");
      break;
    case ssStopped:
      FView.CloseWindow();
      break;
  }
}

void TfrmNXSServer::ServerSpeedChanged(int32_t bytes_per_second) {
  FView.SetSpeedText(SpeedText(bytes_per_second));
}

}  // namespace ds
