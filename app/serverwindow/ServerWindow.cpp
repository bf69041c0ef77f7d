/*
 * Builds the Qt window that hosts the stream server. It has a status group with address, port,
 * status and speed, a read-only log memo capped at kMaxWindowLogLines lines, and a Close button;
 * every control is owned through Qt's parent chain. The window implements the view interface, and
 * a TfrmNXSServer presenter built over it makes the server on the first show and writes status and
 * log text back through the overrides. A 10 ms timer drains queued main-thread work and closes the
 * window once a stop is seen. RunGui owns the QApplication, runs its event loop and returns the
 * presenter's exit code.
 */
#include "app/serverwindow/ServerWindow.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/shell/ServerWindowPresenter.h"
#include "app/shell/ShellArgs.h"
#include "foundation/system/Utils.h"
#include "platform/ProcessControl.h"

namespace ds {

namespace {

// The gap between drains bounds how long a server event queued for the main thread waits, and how
// late a stop is noticed.
constexpr int kDrainIntervalMs = 10;

// TfrmNXSServer's controls, and the view the presenter writes to.
class ServerWindow : public QWidget, public ServerWindowView {
 public:
  // The environment is held by reference and shared with the presenter, so it must outlive the
  // window.
  ServerWindow(int32_t port, ShellEnvironment& environment) : FEnvironment(environment) {
    setWindowTitle(kServerTitle);
    setObjectName("frmNXSServer");
    auto* gbServerStatus = new QGroupBox("Server Status", this);
    gbServerStatus->setObjectName("gbServerStatus");
    auto* Label1 = new QLabel("IP Address:", gbServerStatus);
    edServerIP = new QLineEdit(gbServerStatus);
    edServerIP->setObjectName("edServerIP");
    edServerIP->setReadOnly(true);
    auto* lblPort = new QLabel("Port:", gbServerStatus);
    ePort = new QLineEdit(gbServerStatus);
    ePort->setObjectName("ePort");
    ePort->setReadOnly(true);
    auto* Label2 = new QLabel("Status:", gbServerStatus);
    lblServerStatus = new QLabel(gbServerStatus);
    lblServerStatus->setObjectName("lblServerStatus");
    lblSpeed = new QLabel(gbServerStatus);
    lblSpeed->setObjectName("lblSpeed");
    auto* grid = new QGridLayout(gbServerStatus);
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(edServerIP, 0, 1);
    grid->addWidget(lblPort, 0, 2);
    grid->addWidget(ePort, 0, 3);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(lblServerStatus, 1, 1);
    grid->addWidget(lblSpeed, 1, 2, 1, 2);

    mmoDebug = new QPlainTextEdit(this);
    mmoDebug->setObjectName("mmoDebug");
    mmoDebug->setReadOnly(true);
    // Qt drops the oldest lines once the block count passes this cap, so a long run keeps only the
    // latest log.
    mmoDebug->setMaximumBlockCount(kMaxWindowLogLines);
    mmoDebug->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    btnClose = new QPushButton("Close", this);
    btnClose->setObjectName("btnClose");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(gbServerStatus);
    layout->addWidget(mmoDebug, 1);
    layout->addLayout(buttons);
    resize(640, 480);

    // The presenter is made only after every control exists, because its calls reach them through
    // the view overrides below.
    FForm = std::make_unique<TfrmNXSServer>(*this, environment);
    FForm->SetPort(port);
    QObject::connect(btnClose, &QPushButton::clicked, this, [this] { FForm->btnCloseClick(); });
    // The server's events wait for the main thread: hand them over from Qt's loop.
    FDrain = new QTimer(this);
    // Each tick runs the queued work first, then polls the same stop the console shells use: the
    // environment's predicate when it is set, otherwise StopSignalReceived.
    QObject::connect(FDrain, &QTimer::timeout, this, [this] {
      ProcessPendingMainThreadWork(0);
      const bool stop =
          FEnvironment.stop_requested ? FEnvironment.stop_requested() : StopSignalReceived();
      // Closing the only window ends QApplication::exec in RunGui, since Qt quits on the last
      // window closed by default.
      if (stop) close();
    });
    FDrain->start(kDrainIntervalMs);
  }

  // The timer stops first so that no tick drains or closes while the presenter is torn down;
  // FLoopScope is still alive during the reset.
  ~ServerWindow() override {
    FDrain->stop();
    FForm.reset();  // FormDestroy: frees the server, still draining
  }

  void ClearLog() override { mmoDebug->clear(); }
  void AddLogLine(const std::string& line) override {
    mmoDebug->appendPlainText(QString::fromStdString(line));
  }
  void SetStatusText(const std::string& text) override {
    lblServerStatus->setText(QString::fromStdString(text));
  }
  void SetSpeedText(const std::string& text) override {
    lblSpeed->setText(QString::fromStdString(text));
  }
  void SetPortText(const std::string& text) override {
    ePort->setText(QString::fromStdString(text));
  }
  void SetAddressText(const std::string& text) override {
    edServerIP->setText(QString::fromStdString(text));
  }
  void CloseWindow() override { close(); }
  // The program's exit code once the window is closed.
  int ExitCode() const { return FForm->ExitCode(); }

 protected:
  // Qt sends a show event again after the window is hidden and shown, so FShown lets FormShow,
  // which makes and loads the server, run only once. FormShow blocks inside this event, including
  // the device check, which drains the main-thread queue itself while it waits.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (FShown) return;
    FShown = true;
    FForm->FormShow();
  }

 private:
  ShellEnvironment& FEnvironment;
  // While the window lives the main thread drains the queue (from the timer below).
  MainThreadLoopScope FLoopScope;
  QLineEdit* edServerIP = nullptr;  // owned by Qt's parent chain, as every control here
  QLineEdit* ePort = nullptr;
  QLabel* lblServerStatus = nullptr;
  QLabel* lblSpeed = nullptr;
  QPlainTextEdit* mmoDebug = nullptr;
  QPushButton* btnClose = nullptr;
  QTimer* FDrain = nullptr;
  bool FShown = false;
  std::unique_ptr<TfrmNXSServer> FForm;
};

}  // namespace

// The caller gets a plain QWidget and owns it; the server starts only when the widget is first
// shown.
std::unique_ptr<QWidget> MakeServerWindow(int32_t port, ShellEnvironment& environment) {
  return std::make_unique<ServerWindow>(port, environment);
}

int RunGui(int32_t port, ShellEnvironment& environment) {
  // QApplication keeps references to argc and argv for its whole life, so they are static rather
  // than locals that could end first.
  static int argc = 1;
  static char name[] = "driveserver_window";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setApplicationName(kServerTitle);
  auto window = std::make_unique<ServerWindow>(port, environment);
  window->show();
  QApplication::exec();
  // The exit code is read before the window is reset, because it comes from the presenter the
  // window owns. The window is destroyed while the QApplication still exists, so its widgets,
  // timer and server teardown run with Qt intact.
  const int code = window->ExitCode();
  window.reset();
  return code;
}

}  // namespace ds
