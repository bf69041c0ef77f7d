#pragma once
// UDPClient: the dialog with which a person makes or edits a remote-drive entry: it connects
// to a stream server, lists its drives, takes the transfer options and measures how fast the
// chosen drive reads. Used on the GUI thread only.
//   InstallRemoteDriveDialog();  // the remote-drive entries now edit through the dialog
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/stream/StreamClientSetup.h"

class QDialog;
class QWidget;

namespace ds {

class TDriveDataUDPNetwork;
class TOptions;

// The most one read of a speed test asks for, so that the stop button and the time limit
// are checked often.
inline constexpr uint32_t kSpeedTestChunk = 4 * 1024 * 1024;

// Qt 6 Widgets stays inside the .cpp files; the widgets carry the names below as their
// object names, so that tests find them (QT_QPA_PLATFORM=offscreen). Used on the GUI thread
// only; the speed test keeps the dialog responsive by processing pending events between
// reads of at most kSpeedTestChunk bytes.
//
// One result of the speed test: the test's name, a gauge and the rate.
class TframeTest {
 public:
  TframeTest(QWidget* parent, const std::string& caption, const std::string& name);
  ~TframeTest();
  TframeTest(const TframeTest&) = delete;
  TframeTest& operator=(const TframeTest&) = delete;

  // bps and maxbps count bytes per millisecond. The gauge shows bps of maxbps on red; blue
  // when bps equals maxbps, lime when 4 x bps exceeds maxbps; the label "%0.4f : MB/sec"
  // with bps / 1000.
  void ShowProgress(int64_t bps, int64_t maxbps);
  // Bevel2's width := the gauge's width div 5 + 10.
  void FrameResize();
  QWidget* Widget() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> F;
};

// What the tests of the dialog may change; the defaults are the system's.
struct UDPClientDialogSetup {
  StreamClientSetup client{};
  uint32_t settle_ms = 1000;       // the wait after connecting, before the drive count
  uint32_t test_limit_ms = 10000;  // each read test's time limit
  uint32_t server_test_ms = 2000;  // the server's own speed test
  TOptions* options = nullptr;     // "Configuration" / "UDPIpAddress"; null: GlobalOptions
  // Error boxes; null shows a message box.
  std::function<void(const std::string& text)> show_error{};
  // Called after each result frame was added (its caption).
  std::function<void(const std::string& caption)> on_frame{};
};

class TfrmUDPClient {
 public:
  explicit TfrmUDPClient(UDPClientDialogSetup setup = {}, QWidget* parent = nullptr);
  ~TfrmUDPClient();
  TfrmUDPClient(const TfrmUDPClient&) = delete;
  TfrmUDPClient& operator=(const TfrmUDPClient&) = delete;

  // Fills the dialog from drive (defaults when is_new), shows it modally and, on OK, writes
  // its values into drive. True on OK.
  bool Display(TDriveDataUDPNetwork& drive, bool is_new);
  // The steps of Display before and after the modal part.
  void Fill(const TDriveDataUDPNetwork& drive, bool is_new);
  void TakeInto(TDriveDataUDPNetwork& drive);

  // The handlers, as the buttons run them.
  void btnConnectClick();
  void btnStartClick();
  // Stops a running speed test (as a click on the stop button does).
  void Abort();
  bool Running() const;

  QDialog* Dialog() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> F;
};

// Makes the remote-drive entries edit and create through this dialog (SetRemoteDriveDialog).
void InstallRemoteDriveDialog();

}  // namespace ds
