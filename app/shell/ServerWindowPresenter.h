#pragma once
// ServerWindowPresenter: the window shell's behaviour without a toolkit. TfrmNXSServer hosts
// one server and shows its state in a ServerWindowView, which a toolkit window implements and
// whose events it forwards here. Main thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "app/shell/ServerShell.h"
#include "app/shell/ShellArgs.h"
#include "foundation/system/Utils.h"

namespace ds {

class ServerWindowView {
 public:
  virtual ~ServerWindowView() = default;
  virtual void ClearLog() = 0;
  virtual void AddLogLine(const std::string& line) = 0;  // the memo
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetSpeedText(const std::string& text) = 0;
  virtual void SetPortText(const std::string& text) = 0;
  virtual void SetAddressText(const std::string& text) = 0;
  // Closes the window, which ends the program.
  virtual void CloseWindow() = 0;
};

// The lines the window's log keeps; beyond them the oldest go first, so that the window's
// memory stays bounded however long the server runs.
inline constexpr int32_t kMaxWindowLogLines = 5000;

// The speed text: empty for 0 or less, else "%0.2f MB/s" of bytes_per_second / 1048576.
std::string SpeedText(int32_t bytes_per_second);

// Made, used and destroyed on the main thread, whose loop must drain the main-thread queue
// (ProcessPendingMainThreadWork) while it lives; the server's events reach it there (the
// speed event, which comes on the server's timer thread, is queued to it).
class TfrmNXSServer {
 public:
  // FormCreate: the port is 443 until SetPort.
  TfrmNXSServer(ServerWindowView& view, ShellEnvironment& environment);
  // FormDestroy: frees the server.
  ~TfrmNXSServer();
  TfrmNXSServer(const TfrmNXSServer&) = delete;
  TfrmNXSServer& operator=(const TfrmNXSServer&) = delete;

  int32_t Port() const { return FPort; }
  void SetPort(int32_t value) { FPort = value; }
  // Starts the server on Port and shows what it is.
  void FormShow();
  void btnCloseClick() { FView.CloseWindow(); }
  // Frees the server; the events that are still queued come to nothing.
  void FormDestroy();
  // 1 when FormShow found that the server may not start or could bind no port (the log says
  // why), else 0: the program's exit code once the window is closed.
  int ExitCode() const { return FNotStarted || FNotBound ? 1 : 0; }
  // The server; null before FormShow and after FormDestroy.
  TUDPServer_StreamCollector* Server() { return FUDPServer.get(); }

 private:
  void ServerStatusChanged(TUDPServer_StreamCollector& server);
  void ServerSpeedChanged(int32_t bytes_per_second);

  // From construction on, the server's events wait for the main thread rather than run on
  // the thread that raised them; the toolkit's loop drains them.
  MainThreadLoopScope FLoopScope;
  ServerWindowView& FView;
  ShellEnvironment& FEnvironment;
  int32_t FPort = kDefaultServerPort;
  // Held by the queued speed events: they do nothing once the form has gone.
  std::shared_ptr<TfrmNXSServer*> FSelf;
  std::unique_ptr<TUDPServer_StreamCollector> FUDPServer;
  bool FNotStarted = false;
  bool FNotBound = false;
  bool FSaidIdle = false;  // the log has "Ready" (or the bind failure)
};

}  // namespace ds
