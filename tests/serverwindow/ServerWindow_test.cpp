// The server window on Qt's offscreen platform, over the shell tests' mapped file drives.
#include "app/serverwindow/ServerWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/shell/ServerWindowPresenter.h"
#include "tests/app/ShellHarness.h"
#include "tests/server/ServerHarness.h"

// fontconfig keeps a cache it never frees once Qt has asked it for fonts.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace ds {
namespace {

using testing::RawClient;
using testing::ShellHarness;

// Made once and never freed: Qt's own exit handlers expect the application to outlive them.
QApplication& App() {
  static int argc = 1;
  static char name[] = "serverwindow_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (std::getenv("DS_SCREENSHOT") == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

template <typename Done>
void RunEventsUntil(Done done) {
  while (!done()) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::string Text(QWidget& window, const char* name) {
  if (auto* label = window.findChild<QLabel*>(name)) return label->text().toStdString();
  if (auto* edit = window.findChild<QLineEdit*>(name)) return edit->text().toStdString();
  if (auto* memo = window.findChild<QPlainTextEdit*>(name))
    return memo->toPlainText().toStdString();
  ADD_FAILURE() << "no control " << name;
  return {};
}

TEST(ServerWindow, ShowsStatusPortAddressAndLogAndClosesOnAClientsStop) {
  App();
  ShellHarness h;
  auto window = MakeServerWindow(0, h.environment());
  EXPECT_EQ(window->windowTitle().toStdString(), "Pellium Stream Server");
  window->show();
  RunEventsUntil([&] { return Text(*window, "lblServerStatus") == "Idle"; });
  const std::string port = Text(*window, "ePort");
  ASSERT_NE(port, "");
  ASSERT_NE(port, "0");
  EXPECT_EQ(Text(*window, "edServerIP"), "127.0.0.1");
  EXPECT_EQ(Text(*window, "lblSpeed"), "");
  const std::string log = Text(*window, "mmoDebug");
  EXPECT_EQ(log.rfind("Version: v4.1.0\nInitialising...\nInstance: {", 0), 0u) << log;
  EXPECT_NE(log.find("\nReady"), std::string::npos) << log;

  // A client reads while the window runs its loop, then stops the server.
  std::atomic<bool> done{false}, read_all{false}, shot_taken{false};
  std::thread client([&] {
    RawClient c(static_cast<uint16_t>(std::stoi(port)));
    EXPECT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);
    EXPECT_TRUE(c.Handshake());
    const int32_t instance = c.Open(0);
    for (int64_t offset = 0; offset < (1 << 20); offset += 32768)
      EXPECT_TRUE(c.Read(instance, offset, 32768));
    read_all = true;
    // DS_SCREENSHOT=<file.png>, under xvfb-run: the window as a person sees it, then the stop.
    if (std::getenv("DS_SCREENSHOT") != nullptr) {
      for (int64_t offset = 0; !shot_taken; offset = (offset + 32768) % (1 << 20))
        c.Read(instance, offset, 32768);
    }
    EXPECT_TRUE(c.Send(RawClient::Make(rtStopServer))->ok);
    done = true;
  });
  if (const char* shot = std::getenv("DS_SCREENSHOT")) {
    RunEventsUntil([&] { return read_all.load(); });
    RunEventsUntil([&] { return !Text(*window, "lblSpeed").empty(); });
    EXPECT_TRUE(window->grab().save(shot));
    shot_taken = true;
  }
  RunEventsUntil([&] { return done.load() && !window->isVisible(); });
  client.join();
  EXPECT_NE(Text(*window, "mmoDebug").find("New Connection - Peer IP: 127.0.0.1"),
            std::string::npos);
  window.reset();  // frees the server
}

// A peer that repeats itself fills the log with a few lines and their count, and however many
// lines come, the window keeps the last kMaxWindowLogLines of them.
TEST(ServerWindow, TheLogStaysBounded) {
  App();
  ShellHarness h;
  auto window = MakeServerWindow(0, h.environment());
  window->show();
  RunEventsUntil([&] { return Text(*window, "lblServerStatus") == "Idle"; });
  const auto port = static_cast<uint16_t>(std::stoi(Text(*window, "ePort")));
  std::atomic<bool> done{false};
  std::thread client([&] {
    RawClient c(port);
    for (int i = 0; i < 500; ++i) EXPECT_TRUE(c.Send(RawClient::Make(rtConnect)));
    done = true;
  });
  RunEventsUntil([&] {
    return done.load() &&
           Text(*window, "mmoDebug").find(" similar lines from 127.0.0.1 suppressed") !=
               std::string::npos;
  });
  client.join();
  const std::string log = Text(*window, "mmoDebug");
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 100) << log;

  auto* memo = window->findChild<QPlainTextEdit*>("mmoDebug");
  ASSERT_NE(memo, nullptr);
  for (int i = 0; i < kMaxWindowLogLines + 500; ++i) memo->appendPlainText(QString::number(i));
  EXPECT_EQ(memo->blockCount(), kMaxWindowLogLines);
  EXPECT_EQ(memo->document()->firstBlock().text().toStdString(), "500");
}

TEST(ServerWindow, TheCloseButtonAndAStopSignalCloseIt) {
  App();
  ShellHarness h;
  {
    auto window = MakeServerWindow(0, h.environment());
    window->show();
    RunEventsUntil([&] { return Text(*window, "lblServerStatus") == "Idle"; });
    window->findChild<QPushButton*>("btnClose")->click();
    EXPECT_FALSE(window->isVisible());
  }
  auto window = MakeServerWindow(0, h.environment());
  window->show();
  h.Stop();
  RunEventsUntil([&] { return !window->isVisible(); });
}

}  // namespace
}  // namespace ds
