// The remote-drive dialog on Qt's offscreen platform, against the scripted stream server on
// 127.0.0.1.
#include "app/window/UDPClient.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>

#include "client/drives/DrvMan_UDPClient.h"
#include "foundation/options/OptionsBase.h"
#include "tests/client/support/FakeStreamServer.h"
#include "tests/client/support/HarnessKeyring.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/ScriptedRelay.h"
#include "tests/support/TamperRelay.h"
#include "tests/support/TempFolder.h"

// fontconfig keeps a cache it never frees once Qt has asked it for fonts. The name is the
// leak checker's hook.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace ds {
namespace {

using testing::FakeStreamServer;
using testing::MixedDrive;

// One QApplication serves the whole process; it is created on the first call and never deleted.
// argc and argv are static because QApplication keeps references to them.
QApplication& App() {
  static int argc = 1;
  static char name[] = "window_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // The offscreen platform must be chosen before the QApplication exists. With DS_SCREENSHOT
    // set, the real display is used so that grab shows what a person sees.
    if (std::getenv("DS_SCREENSHOT") == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

template <typename T>
T* Child(const TfrmUDPClient& form, const char* name) {
  // A missing widget records a failure that names it, and the caller gets back what findChild
  // returned.
  T* widget = form.Dialog()->findChild<T*>(name);
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

class Dialog : public ::testing::Test {
 protected:
  // App() runs in the constructor so the QApplication exists before any test creates a widget.
  Dialog() : options((folder.path() / "options.ini").string(), false) { App(); }

  UDPClientDialogSetup DialogSetup() {
    UDPClientDialogSetup setup;
    // An empty keyring, so a server that asks for a key refuses the client.
    setup.client.keys = [] { return KeyringLoad{}; };
    setup.settle_ms = 0;
    setup.server_test_ms = 50;
    setup.options = &options;
    // Errors are collected instead of shown, so each test can count and read them.
    setup.show_error = [this](const std::string& text) { errors.push_back(text); };
    // Every caption is recorded first, and then the optional on_frame hook lets a test act while a
    // speed test runs.
    setup.on_frame = [this](const std::string& caption) {
      frames.push_back(caption);
      if (on_frame) on_frame(caption);
    };
    return setup;
  }

  // Connects the form to server and selects its first drive.
  void ConnectAndSelect(TfrmUDPClient& form, const FakeStreamServer& server) {
    Child<QLineEdit>(form, "edIPAddress")->setText("127.0.0.1");
    Child<QSpinBox>(form, "sePortNumber")->setValue(server.port());
    form.btnConnectClick();
    auto* list = Child<QTreeWidget>(form, "lvRemoteDevices");
    // An ASSERT here returns only from this helper; the calling test keeps running.
    ASSERT_EQ(list->topLevelItemCount(), 1);
    list->setCurrentItem(list->topLevelItem(0));
  }

  testing::TempFolder folder;
  TOptions options;
  std::vector<std::string> errors;
  std::vector<std::string> frames;
  std::function<void(const std::string&)> on_frame;
};

TEST_F(Dialog, AddressFieldTakesDigitsAndDotsAndEnablesConnect) {
  TfrmUDPClient form(DialogSetup());
  TDriveDataUDPNetwork drive;
  form.Fill(drive, true);
  auto* address = Child<QLineEdit>(form, "edIPAddress");
  auto* connect = Child<QPushButton>(form, "btnConnect");
  EXPECT_FALSE(connect->isEnabled());
  // Letters are dropped as they are typed, so "1x0.0a.0" leaves "10.0.0", with too few parts to
  // enable Connect.
  QTest::keyClicks(address, "1x0.0a.0");
  EXPECT_EQ(address->text(), "10.0.0");
  EXPECT_FALSE(connect->isEnabled());
  QTest::keyClicks(address, ".1");
  EXPECT_EQ(address->text(), "10.0.0.1");
  EXPECT_TRUE(connect->isEnabled());
  QTest::keyClick(address, Qt::Key_Backspace);
  QTest::keyClick(address, Qt::Key_Backspace);
  EXPECT_FALSE(connect->isEnabled());
}

TEST_F(Dialog, NewEntryDefaultsAndTheRememberedAddress) {
  // The address is set before the form exists, so Fill for a new entry picks up the remembered
  // value.
  options.GetOptionData("Configuration", "UDPIpAddress")->SetStr("10.9.8.7");
  TfrmUDPClient form(DialogSetup());
  TDriveDataUDPNetwork drive;
  form.Fill(drive, true);
  EXPECT_EQ(Child<QLineEdit>(form, "edIPAddress")->text(), "10.9.8.7");
  EXPECT_EQ(Child<QSpinBox>(form, "sePortNumber")->value(), 443);
  EXPECT_EQ(Child<QComboBox>(form, "cbMaxPacketSize")->currentText(), "1500");
  EXPECT_TRUE(Child<QCheckBox>(form, "cbUseCompression")->isChecked());
  EXPECT_FALSE(Child<QCheckBox>(form, "cbUseChecksumming")->isChecked());
  EXPECT_FALSE(Child<QCheckBox>(form, "cbUseEncryption")->isChecked());
  EXPECT_TRUE(Child<QPushButton>(form, "btnConnect")->isEnabled());
  EXPECT_FALSE(Child<QPushButton>(form, "btnOK")->isEnabled());
}

TEST_F(Dialog, EncryptionBoxRemembersItsValue) {
  TfrmUDPClient form(DialogSetup());
  TDriveDataUDPNetwork drive;
  drive.SetIpAddress("10.0.0.2");
  drive.SetEncryption(5);
  drive.SetMaxPacketSize(12000);
  form.Fill(drive, false);
  auto* box = Child<QCheckBox>(form, "cbUseEncryption");
  auto* value = Child<QSpinBox>(form, "seEncryption");
  EXPECT_EQ(Child<QComboBox>(form, "cbMaxPacketSize")->currentText(), "12000");
  ASSERT_TRUE(box->isChecked());
  EXPECT_EQ(value->value(), 5);
  // Unchecking shows -1 and disables the spin box; checking again restores the earlier 5.
  box->click();
  EXPECT_EQ(value->value(), -1);
  EXPECT_FALSE(value->isEnabled());
  box->click();
  EXPECT_EQ(value->value(), 5);
  // An edit while the box stays checked is what OK takes; an unchecked box gives -1.
  value->setValue(9);
  form.TakeInto(drive);
  EXPECT_EQ(drive.Encryption(), 9);
  box->click();
  form.TakeInto(drive);
  EXPECT_EQ(drive.Encryption(), -1);
}

TEST_F(Dialog, ConnectListsTheDrivesAndOkTakesTheChoice) {
  FakeStreamServer server(MixedDrive(300000));
  TfrmUDPClient form(DialogSetup());
  TDriveDataUDPNetwork drive;
  form.Fill(drive, true);
  ConnectAndSelect(form, server);
  EXPECT_TRUE(errors.empty());
  auto* list = Child<QTreeWidget>(form, "lvRemoteDevices");
  EXPECT_EQ(list->topLevelItem(0)->text(0).toStdString(), FakeStreamServer::kDriveName);
  EXPECT_EQ(list->topLevelItem(0)->text(1), "FAKE");
  EXPECT_TRUE(Child<QPushButton>(form, "btnOK")->isEnabled());
  EXPECT_TRUE(Child<QPushButton>(form, "btnStart")->isEnabled());
  // Index 2 of the packet sizes is 6000, as the MaxPacketSize check below expects.
  Child<QComboBox>(form, "cbMaxPacketSize")->setCurrentIndex(2);
  form.TakeInto(drive);
  EXPECT_EQ(drive.IpAddress(), "127.0.0.1");
  EXPECT_EQ(drive.IpPort(), server.port());
  EXPECT_EQ(drive.GetRemoteDeviceName(), FakeStreamServer::kDriveName);
  EXPECT_EQ(drive.ddeDeviceSize(), 300000);
  EXPECT_EQ(drive.MaxPacketSize(), 6000u);
  EXPECT_TRUE(drive.IsCompressed());
  EXPECT_FALSE(drive.IsHashed());
  // Taking the entry also stores its address as the one to remember next time.
  EXPECT_EQ(options.GetOptionData("Configuration", "UDPIpAddress")->Str(), "127.0.0.1");
}

TEST_F(Dialog, AServerThatDoesNotAnswerGivesAnErrorBox) {
  UDPClientDialogSetup setup = DialogSetup();
  // Nothing answers on port 9; the short connect time-out keeps this test fast.
  setup.client.transport.connect_timeout_ms = 300;
  TfrmUDPClient form(setup);
  Child<QLineEdit>(form, "edIPAddress")->setText("127.0.0.1");
  Child<QSpinBox>(form, "sePortNumber")->setValue(9);
  form.btnConnectClick();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Child<QTreeWidget>(form, "lvRemoteDevices")->topLevelItemCount(), 0);
  EXPECT_FALSE(Child<QPushButton>(form, "btnOK")->isEnabled());
}

TEST_F(Dialog, TheErrorBoxSaysWhyAServerRefusedTheClient) {
  FakeStreamServer server(MixedDrive(4096));
  server.SetKeyed(true);
  TfrmUDPClient form(DialogSetup());
  Child<QLineEdit>(form, "edIPAddress")->setText("127.0.0.1");
  Child<QSpinBox>(form, "sePortNumber")->setValue(server.port());
  form.btnConnectClick();
  ASSERT_EQ(errors.size(), 1u);
  // The keyed server and the empty keyring from DialogSetup produce this refusal.
  EXPECT_NE(errors[0].find("no private key"), std::string::npos) << errors[0];
  EXPECT_EQ(Child<QTreeWidget>(form, "lvRemoteDevices")->topLevelItemCount(), 0);
}

TEST_F(Dialog, SpeedTestRunsEveryTestInOrder) {
  FakeStreamServer server(MixedDrive(600000));
  TfrmUDPClient form(DialogSetup());
  ConnectAndSelect(form, server);
  form.btnStartClick();
  // Only the first seven captions are compared exactly; the last three are copied from frames so
  // that only their suffixes are checked, after the size assertion. The size tests keep the
  // indexing in range when fewer frames came.
  EXPECT_EQ(frames, (std::vector<std::string>{
                        "Server Drive Read Speed", "Packet Size 1500", "Packet Size 3000",
                        "Packet Size 6000", "Packet Size 12000", "Packet Size 24000",
                        "Packet Size 48000", frames.size() > 7 ? frames[7] : "",
                        frames.size() > 8 ? frames[8] : "", frames.size() > 9 ? frames[9] : ""}));
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_NE(frames[7].find(" (Compression)"), std::string::npos);
  EXPECT_NE(frames[8].find(" (Checksum - Default)"), std::string::npos);
  EXPECT_NE(frames[9].find(" (Encryption)"), std::string::npos);
  // Ten steps of 10 and then 0: the server saw each progress report, ending with the reset.
  EXPECT_EQ(server.Progress(), (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 0}));
  EXPECT_EQ(Child<QProgressBar>(form, "pBar")->value(), 0);
  EXPECT_EQ(Child<QPushButton>(form, "btnStart")->text(), "Start");
  // Every drive opened during the test was closed again.
  EXPECT_EQ(server.CountAsked(rtOpenDrive), server.CountAsked(rtCloseDrive));
  // The server's packet size is left as the test found it.
  EXPECT_EQ(server.PacketSize(), kDefaultPacketSize);
  auto* rate = form.Dialog()->findChild<QLabel*>("lBytPerSec");
  ASSERT_NE(rate, nullptr);
  EXPECT_TRUE(rate->text().endsWith(" : MB/sec"));
}

TEST_F(Dialog, StoppingSkipsTheRemainingTests) {
  FakeStreamServer server(MixedDrive(600000));
  TfrmUDPClient form(DialogSetup());
  ConnectAndSelect(form, server);
  on_frame = [&](const std::string& caption) {
    // Clicking Start while the test runs stops it, so no caption after "Packet Size 3000" appears.
    if (caption == "Packet Size 3000") Child<QPushButton>(form, "btnStart")->click();
  };
  form.btnStartClick();
  EXPECT_EQ(frames, (std::vector<std::string>{"Server Drive Read Speed", "Packet Size 1500",
                                              "Packet Size 3000"}));
  EXPECT_EQ(server.Progress().back(), 0);
  EXPECT_FALSE(form.Running());
}

TEST_F(Dialog, AChangedDriveCountRunsNoTest) {
  FakeStreamServer server(MixedDrive(600000));
  TfrmUDPClient form(DialogSetup());
  ConnectAndSelect(form, server);
  // The count changes after the list was filled, so the dialog refuses to start and the server
  // never receives a read.
  server.SetDriveCount(2);
  form.btnStartClick();
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(server.Count(rtReadData), 0);
}

TEST_F(Dialog, AFailedServerSpeedTestIsReportedAndLeavesNothingOpen) {
  FakeStreamServer server(MixedDrive(600000));
  // -1 makes the server's own speed test fail before any read is sent.
  server.SetSpeedTestBytes(-1);
  TfrmUDPClient form(DialogSetup());
  ConnectAndSelect(form, server);
  form.btnStartClick();
  EXPECT_EQ(errors, std::vector<std::string>{"Error Testing Server Drive"});
  EXPECT_EQ(server.Count(rtReadData), 0);
  EXPECT_EQ(server.CountAsked(rtOpenDrive), server.CountAsked(rtCloseDrive));
  // Only the final reset reached the server.
  EXPECT_EQ(server.Progress(), std::vector<int32_t>{0});
  EXPECT_FALSE(form.Running());
}

TEST_F(Dialog, AgainstTheRealServer) {
  testing::ServerHarness harness;
  TfrmUDPClient form(DialogSetup());
  TDriveDataUDPNetwork drive;
  form.Fill(drive, true);
  Child<QLineEdit>(form, "edIPAddress")->setText("127.0.0.1");
  Child<QSpinBox>(form, "sePortNumber")->setValue(harness.port());
  form.btnConnectClick();
  auto* list = Child<QTreeWidget>(form, "lvRemoteDevices");
  // The harness offers two drives; the second is picked for the speed test and for its size.
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(1)->text(0).toStdString(), "\\\\.\\PHYSICALDRIVE1");
  list->setCurrentItem(list->topLevelItem(1));
  form.btnStartClick();
  EXPECT_EQ(frames.size(), 10u);
  EXPECT_TRUE(errors.empty());
  form.TakeInto(drive);
  EXPECT_EQ(drive.ddeDeviceSize(), static_cast<int64_t>(harness.disk(1).size()));
  // DS_SCREENSHOT=<file.png>, under xvfb-run: the speed-test page as a person sees it.
  if (const char* shot = std::getenv("DS_SCREENSHOT")) {
    form.Dialog()->show();
    // Each page gets 200 ms to paint before grab. The second image's name is the first one's with
    // "-connection" before ".png".
    form.Dialog()->findChild<QTabWidget*>("pcMain")->setCurrentIndex(1);
    QTest::qWait(200);
    EXPECT_TRUE(form.Dialog()->grab().save(shot));
    form.Dialog()->findChild<QTabWidget*>("pcMain")->setCurrentIndex(0);
    QTest::qWait(200);
    EXPECT_TRUE(form.Dialog()->grab().save(QString(shot).replace(".png", "-connection.png")));
  }
}

// A keyed server behind a relay that adds 1 to every other drive count: the dialog lists the
// drives there are, each altered count a failed try asked again; the drive picked is recorded
// with the entry as the one it stands for.
TEST_F(Dialog, AKeyedServersDriveCountIsNotTheRelays) {
  testing::ServerHarness harness(testing::HarnessOptions{.with_key = true});
  // The relay adds 1 to drive-count answers, so some counts the dialog sees are wrong and have to
  // be asked again.
  testing::TamperRelay relay(harness.port(), testing::Tamper::kBumpValue, rtDriveCount);
  ASSERT_TRUE(relay.Ok());
  UDPClientDialogSetup setup = DialogSetup();
  setup.client = testing::HarnessKeys(&harness);
  TfrmUDPClient form(setup);
  TDriveDataUDPNetwork drive;
  form.Fill(drive, true);
  Child<QLineEdit>(form, "edIPAddress")->setText("127.0.0.1");
  Child<QSpinBox>(form, "sePortNumber")->setValue(relay.Port());
  form.btnConnectClick();
  // At least one answer was altered, which shows the relay took part in this run.
  EXPECT_GT(relay.Tampered(), 0U);
  auto* list = Child<QTreeWidget>(form, "lvRemoteDevices");
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_TRUE(errors.empty());
  list->setCurrentItem(list->topLevelItem(1));
  form.TakeInto(drive);
  EXPECT_EQ(drive.GetRemoteDeviceName(), "\\\\.\\PHYSICALDRIVE1");
  EXPECT_EQ(drive.ddeDeviceSize(), static_cast<int64_t>(harness.disk(1).size()));
  // The picked drive is kept with the entry, under the name the server gave it.
  ASSERT_NE(drive.RecordedDrive(), nullptr);
  EXPECT_EQ(drive.RecordedDrive()->ddeDeviceName(), "\\\\.\\PHYSICALDRIVE1");
}

// A relay drops every answer to the first drive's details. The dialog lists both drives the
// count gave, in the server's order: the first as one whose details did not come, which cannot
// be chosen; the second is chosen and recorded as it is.
TEST_F(Dialog, EveryDriveTheCountGaveIsListed) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "in the clear");
    // errors belongs to the fixture, so it is cleared for each pass of the loop.
    errors.clear();
    testing::ServerHarness harness(testing::HarnessOptions{.with_key = keyed});
    // Drops only the details request for drive 0; every other request passes through unchanged.
    testing::ScriptedRelay relay(harness.port(), [](const testing::ScriptedRelay::Request& r) {
      return r.type == rtDriveDetails && r.First() == 0 ? testing::ScriptedRelay::Drop()
                                                        : testing::ScriptedRelay::Forward();
    });
    ASSERT_TRUE(relay.Ok());
    UDPClientDialogSetup setup = DialogSetup();
    setup.client = testing::HarnessKeys(keyed ? &harness : nullptr);
    TfrmUDPClient form(setup);
    TDriveDataUDPNetwork drive;
    form.Fill(drive, true);
    Child<QLineEdit>(form, "edIPAddress")->setText("127.0.0.1");
    Child<QSpinBox>(form, "sePortNumber")->setValue(relay.Port());
    form.btnConnectClick();
    auto* list = Child<QTreeWidget>(form, "lvRemoteDevices");
    ASSERT_EQ(list->topLevelItemCount(), 2);
    QTreeWidgetItem* missing = list->topLevelItem(0);
    EXPECT_EQ(missing->text(0).toStdString(), "Drive 0");
    EXPECT_EQ(missing->text(1).toStdString(), "(its details did not come)");
    EXPECT_FALSE(missing->flags() & Qt::ItemIsSelectable);
    // The item cannot be selected, yet making it current must still leave OK and Start disabled.
    list->setCurrentItem(missing);
    EXPECT_FALSE(Child<QPushButton>(form, "btnOK")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(form, "btnStart")->isEnabled());
    EXPECT_EQ(list->topLevelItem(1)->text(0).toStdString(), "\\\\.\\PHYSICALDRIVE1");
    list->setCurrentItem(list->topLevelItem(1));
    EXPECT_TRUE(Child<QPushButton>(form, "btnOK")->isEnabled());
    form.TakeInto(drive);
    EXPECT_EQ(drive.GetRemoteDeviceName(), "\\\\.\\PHYSICALDRIVE1");
    EXPECT_EQ(drive.ddeDeviceSize(), static_cast<int64_t>(harness.disk(1).size()));
    EXPECT_TRUE(errors.empty());
  }
}

TEST(TframeTest, ShowProgressColoursAndRate) {
  App();
  QWidget host;
  TframeTest frame(&host, "Packet Size 1500", "f1");
  auto* gauge = frame.Widget()->findChild<QProgressBar*>("gPos");
  auto* label = frame.Widget()->findChild<QLabel*>("lBytPerSec");
  // A full gauge turns the chunk blue, and the rate is shown with four decimals.
  frame.ShowProgress(1234, 1234);
  EXPECT_EQ(label->text(), "1.2340 : MB/sec");
  EXPECT_EQ(gauge->maximum(), 1234);
  EXPECT_EQ(gauge->value(), 1234);
  EXPECT_TRUE(gauge->styleSheet().contains("chunk { background-color: blue"));
  frame.ShowProgress(400, 1000);
  EXPECT_TRUE(gauge->styleSheet().contains("chunk { background-color: lime"));
  // 100 of 1000 matches neither colour rule, so the lime chunk from the previous call remains.
  frame.ShowProgress(100, 1000);  // neither: the colour stays
  EXPECT_TRUE(gauge->styleSheet().contains("chunk { background-color: lime"));
  EXPECT_TRUE(gauge->styleSheet().contains("QProgressBar { background-color: red"));
  gauge->resize(200, 20);
  // After FrameResize, a gauge 200 pixels wide gives Bevel2 a width of 50.
  frame.FrameResize();
  EXPECT_EQ(frame.Widget()->findChild<QFrame*>("Bevel2")->width(), 50);
}

}  // namespace
}  // namespace ds
