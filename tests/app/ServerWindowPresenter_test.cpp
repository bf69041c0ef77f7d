/*
 * Drives the window presenter `TfrmNXSServer` inside a `ShellHarness`, with a `RecordingView` that
 * keeps what it is shown and checks every call is on the main thread. A test sets a port, calls
 * `FormShow`, and uses `DrainUntil` to run the main thread's queued work until the view reaches a
 * state such as "Idle". Only then are the log, the status, the port and the exit code read. Server
 * events from other threads reach the view only through that queue, which is why each test drains
 * before checking them.
 */
#include "app/shell/ServerWindowPresenter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "foundation/system/Utils.h"
#include "platform/WinError.h"
#include "tests/app/ShellHarness.h"
#include "tests/server/ServerHarness.h"

namespace ds {
namespace {

using testing::RawClient;
using testing::ShellHarness;

// Records what the presenter shows; every call must come on the main thread.
class RecordingView : public ServerWindowView {
 public:
  // The comma runs `Check` before the change, so a call off the main thread is reported and still
  // recorded.
  void ClearLog() override { Check(), log.clear(); }
  void AddLogLine(const std::string& line) override { Check(), log.push_back(line); }
  void SetStatusText(const std::string& text) override { Check(), status = text; }
  void SetSpeedText(const std::string& text) override { Check(), speed = text; }
  void SetPortText(const std::string& text) override { Check(), port = text; }
  void SetAddressText(const std::string& text) override { Check(), address = text; }
  void CloseWindow() override { Check(), closed = true; }

  bool Logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  std::vector<std::string> log;
  // `speed` starts as "unset" so a test can tell that `SetSpeedText("")` really was called.
  std::string status, speed = "unset", port, address;
  bool closed = false;

 private:
  void Check() const { EXPECT_TRUE(IsMainThread()); }
};

// Drains the main thread's queue until done says so.
template <typename Done>
void DrainUntil(Done done) {
  // With the scope open, work posted for the main thread waits in the queue until
  // `ProcessPendingMainThreadWork` runs it here.
  MainThreadLoopScope scope;
  while (!done()) ProcessPendingMainThreadWork(100);
}

TEST(ServerWindowPresenter, SpeedText) {
  struct Case {
    int32_t bytes_per_second;
    const char* text;
  };
  // Zero and negative rates show nothing. 1048576 is 1 MiB, so "1.00"; 1572864 is 1.5 MiB, so
  // "1.50". 5243 / 1048576 is about 0.005, which rounds up to "0.01".
  for (const Case c : {Case{0, ""}, Case{-1, ""}, Case{1048576, "1.00 MB/s"},
                       Case{1572864, "1.50 MB/s"}, Case{5243, "0.01 MB/s"}}) {
    SCOPED_TRACE(c.bytes_per_second);
    EXPECT_EQ(SpeedText(c.bytes_per_second), c.text);
  }
}

TEST(ServerWindowPresenter, ShowsVersionInstanceSystemLinesStatusPortAndAddress) {
  ShellHarness h;
  // Where the server looks for the key, the window looks too.
  h.environment().server.public_key_file = (h.folder() / "public_key.pem").string();
  std::ofstream(h.folder() / "public_key.pem") << "no key";
  RecordingView view;
  TfrmNXSServer form(view, h.environment());
  // Before `SetPort` the form's port is 443.
  EXPECT_EQ(form.Port(), 443);
  form.SetPort(0);  // the system picks a port
  form.FormShow();
  ASSERT_GE(view.log.size(), 3u);
  EXPECT_EQ(view.log[0], "Version: v4.1.0");
  EXPECT_EQ(view.log[1], "Initialising...");
  EXPECT_EQ(view.log[2].substr(0, 11), "Instance: {");
  // 11 characters for "Instance: {" plus 37 for the 36-character GUID and its closing brace.
  EXPECT_EQ(view.log[2].size(), 11u + 37u);
  // From the harness: "shellhost.example" is shown as SHELLHOST. 2097152 kB total with 1048576 kB
  // available shows as 1.00 GB / 2.00 GB. Effective user 0 shows YES.
  for (const std::string& line : std::vector<std::string>{
           "Computer:           SHELLHOST", "ProcessID:          4242",
           "Memory:             1.00 GB / 2.00 GB", "Administrator Access: YES",
           "Private Key Authentication Required",
           "Public Key:         " + h.folder().string() +
               "/public_key.pem refused: it holds no RSA public key in PEM; no "
               "drive is described or opened until it is fixed"}) {
    EXPECT_TRUE(view.Logged(line)) << line;
  }
  // The operating system's name depends on the host, so only the padded label is compared.
  EXPECT_EQ(view.log[3].substr(0, 20), "Operating System:   ");
  EXPECT_EQ(view.speed, "");
  EXPECT_EQ(view.address, "127.0.0.1");
  // "Idle" arrives only after the server thread's load has finished and its events were delivered
  // through the queue.
  DrainUntil([&] { return view.status == "Idle"; });
  EXPECT_TRUE(view.Logged("Ready"));
  EXPECT_TRUE(view.Logged("  Drives Found: 2"));
  // The port shown is the one the system picked, not the 0 that was asked for.
  EXPECT_EQ(view.port, std::to_string(form.Server()->Port()));
  EXPECT_FALSE(view.closed);
}

TEST(ServerWindowPresenter, AClientsStopRequestClosesTheWindowAndTheServerIsFreedWhileItLogs) {
  ShellHarness h;
  RecordingView view;
  TfrmNXSServer form(view, h.environment());
  form.SetPort(0);
  form.FormShow();
  DrainUntil([&] { return view.status == "Idle"; });
  // `stopped` tells the main thread that the client has sent its stop request; `speed_shown` tells
  // the client to stop its reading loop.
  std::atomic<bool> stopped{false}, speed_shown{false};
  std::thread client([&, port = form.Server()->Port()] {
    RawClient c(port);
    EXPECT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);
    EXPECT_TRUE(c.Handshake());
    const int32_t instance = c.Open(0);
    EXPECT_NE(instance, 0);
    EXPECT_TRUE(c.Read(instance, 0, 65536));
    // Reads go on until the speed, measured on the server's timer thread, is on the view.
    while (!speed_shown) EXPECT_TRUE(c.Read(instance, 0, 65536));
    // A speed test reads and leaves the server idle again before it is answered.
    TRequest speed;
    speed.ReqType = rtTestDriveSpeed;
    EncodeSpeedTestRequest({instance, 30}, speed);
    const auto tested = c.Send(speed);
    EXPECT_TRUE(tested && tested->ok);
    EXPECT_TRUE(c.Send(RawClient::Make(rtStopServer))->ok);
    stopped = true;
  });
  // The main thread drains while the client keeps reading, since the speed text appears only
  // through queued work.
  DrainUntil([&] { return view.speed.find(" MB/s") != std::string::npos; });
  speed_shown = true;
  EXPECT_TRUE(std::regex_match(view.speed, std::regex(R"([0-9]+\.[0-9]{2} MB/s)"))) << view.speed;
  // The wait needs both: the stop request closing the window, and the client thread having sent
  // it.
  DrainUntil([&] { return view.closed && stopped.load(); });
  client.join();
  form.FormDestroy();  // the log lines of the shutdown still reach the view
  // `FormDestroy` has freed the server.
  EXPECT_EQ(form.Server(), nullptr);
  // Idle again after the speed test: the log says "Ready" once.
  EXPECT_EQ(std::count(view.log.begin(), view.log.end(), "Ready"), 1);
  // A client's stop request ends the program with success.
  EXPECT_EQ(form.ExitCode(), 0);
}

TEST(ServerWindowPresenter, AFailedBindSaysSoAndShowsTheAskedPort) {
  ShellHarness h;
  std::vector<std::unique_ptr<UdpSocket>> held;
  int32_t base = 0;
  // Candidate bases 997 apart are tried until every port `PortsTried` gives for one can be held at
  // once. `held.clear()` releases the previous attempt's sockets first.
  for (int32_t candidate = 21000; candidate < 61000 && base == 0; candidate += 997) {
    held.clear();
    for (const int32_t p : PortsTried(candidate)) {
      UdpSocketOptions options;
      options.port = static_cast<uint16_t>(p);
      auto opened = DefaultUdpNetwork().Open(options);
      // A port held by another program ends this candidate.
      if (!opened.socket) break;
      held.push_back(std::move(opened.socket));
    }
    // A base counts only when 11 sockets are held together.
    if (held.size() == 11) base = candidate;
  }
  ASSERT_NE(base, 0);
  RecordingView view;
  TfrmNXSServer form(view, h.environment());
  form.SetPort(base);
  form.FormShow();
  DrainUntil([&] { return view.status == "Idle"; });
  // The window's line has no port number in it.
  EXPECT_TRUE(view.Logged("Server Failed - Port in use?"));
  EXPECT_EQ(view.port, std::to_string(base));
  const auto it = std::find(view.log.begin(), view.log.end(), "Server Failed - Port in use?");
  ASSERT_NE(it + 1, view.log.end());
  // The line after it names the asked port first among those that could not be bound.
  EXPECT_EQ((it + 1)->rfind("Cannot bind UDP port " + std::to_string(base) + ", ", 0), 0u);
  // The window stays to be read; closed, the program ends with a failure.
  EXPECT_EQ(form.ExitCode(), 1);
}

// Every port refused for lack of root: the log says permission first, with the asked port.
TEST(ServerWindowPresenter, APortNotPermittedSaysPermissionFirst) {
  // Every open is refused with access denied, and no name resolves.
  struct NoPermissionNetwork final : UdpNetwork {
    UdpOpenResult Open(const UdpSocketOptions&) override {
      return {nullptr, UdpBindError::kCannotBind, Status(kErrorAccessDenied, "denied")};
    }
    std::optional<uint32_t> Resolve(const std::string&) override { return std::nullopt; }
  } network;
  ShellHarness h;
  h.environment().server.network = &network;
  RecordingView view;
  TfrmNXSServer form(view, h.environment());
  // No `SetPort` here, so the asked port is the default 443.
  form.FormShow();
  DrainUntil([&] { return view.status == "Idle"; });
  const std::string line =
      "Server Failed - Permission denied for Port 443 (ports below 1024 need root or "
      "CAP_NET_BIND_SERVICE)";
  const auto it = std::find(view.log.begin(), view.log.end(), line);
  ASSERT_NE(it, view.log.end());
  ASSERT_NE(it + 1, view.log.end());
  // After 443 comes 453, both refused.
  EXPECT_EQ((it + 1)->rfind("Cannot bind UDP port 443, 453, ", 0), 0u);
  EXPECT_FALSE(view.Logged("Server Failed - Port in use?"));
  EXPECT_EQ(view.port, "443");
  EXPECT_EQ(form.ExitCode(), 1);
}

// A key folder that others can write: the window shows why the server does not start and
// the program ends with a failure.
TEST(ServerWindowPresenter, ShowsWhyTheServerDoesNotStartAndEndsWithAFailure) {
  ShellHarness h;
  const auto open = std::filesystem::canonical(h.folder()) / "open";
  std::filesystem::create_directory(open);
  // `chmod` sets 0777 explicitly, since the umask can strip write bits that `create_directory`
  // asks for.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  h.environment().server.public_key_file = (open / "public_key.pem").string();
  RecordingView view;
  TfrmNXSServer form(view, h.environment());
  form.SetPort(0);
  form.FormShow();
  // The failure is known as soon as `FormShow` returns, with no draining.
  EXPECT_EQ(form.ExitCode(), 1);
  EXPECT_EQ(view.status, "Not Started");
  ASSERT_NE(form.Server(), nullptr);
  EXPECT_TRUE(view.Logged("Server Not Started - " + form.Server()->StartProblem()));
  // The server never bound a port.
  EXPECT_EQ(form.Server()->Port(), 0);
}

}  // namespace
}  // namespace ds
