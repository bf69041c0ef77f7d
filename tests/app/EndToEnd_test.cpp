// The console program itself: started with a device map of regular files, read by a client
// over loopback, stopped with SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/app/ShellHarness.h"
#include "tests/app/StallingFiles.h"
#include "tests/server/ServerHarness.h"

extern char** environ;

namespace ds {
namespace {

using testing::Bytes;
using testing::RawClient;
using testing::ShellHarness;
using testing::StallingFiles;

// The program, running, with its standard output and error on one pipe.
class Program {
 public:
  // cwd: the program's working folder; empty: the test's. launcher: a program and its
  // arguments that start the program (its path first); empty: the program is started itself.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
          const std::string& cwd = {}, const std::vector<std::string>& launcher = {}) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> all = launcher;
    all.emplace_back(DS_DRIVESERVER);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FOut = fds[0];
  }
  ~Program() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
  }

  // Reads output until it holds text (and then then after it); false at the end of the output.
  bool ReadUntil(const std::string& text, const std::string& then = {}) {
    const auto found = [&] {
      const size_t at = FOutput.find(text);
      return at != std::string::npos &&
             (then.empty() || FOutput.find(then, at + text.size()) != std::string::npos);
    };
    while (!found()) {
      char buffer[4096];
      const ssize_t n = read(FOut, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      FOutput.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Sends the signal and waits for the program: its wait status.
  int StopWith(int signal_number) {
    kill(FPid, signal_number);
    ReadUntil(std::string(1, '\0'));  // the rest of the output, to its end
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    return status;
  }
  // Waits for the program to end by itself, reading its output to the end: its wait status.
  // (A program that never ends never closes its output: the test's own time-out catches that.)
  int Wait() {
    ReadUntil(std::string(1, '\0'));
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    return status;
  }
  const std::string& Output() const { return FOutput; }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  std::string FOutput;
};

// A UDP port nobody holds now (the program moves on by 10 when it is taken meanwhile).
uint16_t FreePort() {
  auto probe = DefaultUdpNetwork().Open(UdpSocketOptions{});
  return probe.socket ? probe.socket->Port() : uint16_t{40000};
}

TEST(EndToEnd, TheConsoleProgramServesEveryMappedDriveAndEndsCleanlyOnSigterm) {
  ShellHarness h;  // the drive files and their map
  const auto config = h.folder() / "config";
  std::filesystem::create_directories(config);
  Program program(
      {"/C", "/P:" + std::to_string(FreePort())},
      {"DS_DEVICE_MAP=" + h.map_file().string(), "DS_CONFIG_ROOT_USER=" + config.string(),
       "DS_CONFIG_ROOT_MACHINE=" + config.string()});
  ASSERT_TRUE(program.ReadUntil("Ready on Port ")) << program.Output();
  ASSERT_TRUE(program.ReadUntil("Ready on Port ", "\r\n")) << program.Output();
  const std::string& out = program.Output();
  const uint16_t port =
      static_cast<uint16_t>(std::stoi(out.substr(out.find("Ready on Port ") + 14)));
  EXPECT_NE(out.find("  Drive: \\\\.\\PHYSICALDRIVE1"), std::string::npos) << out;

  RawClient c(port);
  ASSERT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);
  ASSERT_TRUE(c.Handshake());
  const auto count = c.Send(RawClient::Make(rtDriveCount));
  ASSERT_TRUE(count && count->ok);
  ASSERT_EQ(DecodeI32Answer(count->payload), 2);
  for (size_t i = 0; i < h.disks().size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& disk = h.disks()[i];
    const int32_t instance = c.Open(static_cast<int32_t>(i));
    ASSERT_NE(instance, 0);
    Bytes read;
    constexpr uint32_t kChunk = 32768;
    while (read.size() < disk.size()) {
      const auto part = c.Read(instance, static_cast<int64_t>(read.size()), kChunk);
      ASSERT_TRUE(part && !part->empty());
      read.insert(read.end(), part->begin(), part->end());
    }
    EXPECT_TRUE(read == disk);
    EXPECT_FALSE(c.Read(instance, static_cast<int64_t>(disk.size()), 512));  // past the end
    EXPECT_TRUE(c.Close(instance));
  }

  const int status = program.StopWith(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << program.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << program.Output();
  EXPECT_EQ(program.Output().find("AddressSanitizer"), std::string::npos) << program.Output();
  EXPECT_EQ(program.Output().find("runtime error"), std::string::npos) << program.Output();
}

// Mistyped arguments: the program names the first one it does not take, with the usage, and
// ends with exit code 2 before it opens anything (the map would keep a program that served
// from exposing this machine's disks).
TEST(EndToEnd, ARefusedArgumentEndsTheProgramWithItsUsage) {
  ShellHarness h;
  const std::string port = "/P:" + std::to_string(FreePort());
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"/C", "--help"}, "unknown argument \"--help\""},
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"/C", "-P:8443"}, "unknown argument \"-P:8443\""},
      {{"/c", port, "-q"}, "unknown argument \"-q\""},
      {{"/C", "/P:abc"}, "the port of \"/P:abc\" is not a number from 1 to 65535"},
      {{"/C", "/P:99999"}, "the port of \"/P:99999\" is not a number from 1 to 65535"},
      {{"/Q", "/p:0"}, "the port of \"/p:0\" is not a number from 1 to 65535"},
      {{"-INSTALL", "/P:"}, "the port of \"/P:\" is not a number from 1 to 65535"},
      {{"UNINSTALL"}, "unknown argument \"UNINSTALL\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    Program program(c.args, {"DS_DEVICE_MAP=" + h.map_file().string()});
    const int status = program.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << program.Output();
    EXPECT_EQ(WEXITSTATUS(status), 2) << program.Output();
    EXPECT_EQ(program.Output(), "driveserver: " + c.named +
                                    "; usage: driveserver [/C | /Q] [/P:<port 1-65535>], or "
                                    "driveserver -INSTALL | -UNINSTALL\r\n");
  }
}

// The sanitizer options of this test's environment as a program run by another user needs
// them: that user may not read this checkout (a clone in a folder only its owner may enter),
// and a sanitizer that cannot read its suppressions file stops the program before it starts.
// Each file a "suppressions=" option names is copied into folder, which that user may read,
// and named there instead; the variables returned go first in the program's environment.
std::vector<std::string> SanitizerOptionsReadableIn(const std::filesystem::path& folder) {
  constexpr std::string_view kKey = "suppressions=";
  constexpr const char* kSeparators = " ,:\t\n";
  std::vector<std::string> readable;
  int copies = 0;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string options = value;
    for (size_t at = options.find(kKey); at != std::string::npos; at = options.find(kKey, at)) {
      const size_t begin = at + kKey.size();
      if (at != 0 && std::strchr(kSeparators, options[at - 1]) == nullptr) {
        at = begin;  // the end of another option's name
        continue;
      }
      const size_t end = std::min(options.find_first_of(kSeparators, begin), options.size());
      if (end == begin) {
        at = begin;  // no file
        continue;
      }
      const std::filesystem::path copy =
          folder / ("sanitizer-" + std::to_string(++copies) + ".supp");
      std::filesystem::copy_file(options.substr(begin, end - begin), copy);
      std::filesystem::permissions(copy, std::filesystem::perms(0644));
      options.replace(begin, end - begin, copy.string());
      at = begin + copy.string().size();
    }
    if (options != value) readable.push_back(std::string(name) + "=" + options);
  }
  return readable;
}

// Run without root, the program meets the system's refusal of port 443 and of every port it
// moves to: the console says permission first, not "in use?", and the run fails.
TEST(EndToEnd, APortRefusedForLackOfRootSaysPermissionFirst) {
  std::ifstream unprivileged("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int first_unprivileged = 1024;
  unprivileged >> first_unprivileged;
  if (first_unprivileged <= 443) GTEST_SKIP() << "port 443 needs no root here";
  std::vector<std::string> launcher;
  if (geteuid() == 0) {
    // Root drops to nobody, which leaves it no capability.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to leave root with";
    launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // A folder the program's user may enter and no one else may change.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ds-no-root-" + std::to_string(getpid()));
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  {
    std::vector<std::string> env = {"DS_CONFIG_ROOT_USER=" + folder.string(),
                                    "DS_CONFIG_ROOT_MACHINE=" + folder.string()};
    // nobody may not read the checkout: what it needs from there is copied into the folder.
    // (setpriv still has root's rights when it starts the program, so the program itself is
    // reached wherever the checkout lies.)
    if (!launcher.empty()) {
      for (const std::string& option : SanitizerOptionsReadableIn(folder)) env.push_back(option);
    }
    Program program({"/C", "/P:443"}, env, folder.string(), launcher);
    const int status = program.Wait();
    const std::string& out = program.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("\r\nServer Failed - Permission denied for Port 443 (ports below 1024 need "
                       "root or CAP_NET_BIND_SERVICE)\r\nCannot bind UDP port 443, 453, "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("in use"), std::string::npos) << out;
  }
  std::filesystem::remove_all(folder);
}

TEST(EndToEnd, CtrlCEndsTheConsoleProgramCleanly) {
  ShellHarness h;
  Program program({"/c", "/p:" + std::to_string(FreePort())},
                  {"DS_DEVICE_MAP=" + h.map_file().string()});
  ASSERT_TRUE(program.ReadUntil("Loading Drives...")) << program.Output();
  const int status = program.StopWith(SIGINT);
  ASSERT_TRUE(WIFEXITED(status)) << program.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << program.Output();
}

// A FIFO laid as the key file, held open by a writer, where the program looks for its key:
// the program neither waits on it nor serves in clear, says so, and ends on SIGTERM.
TEST(EndToEnd, AFifoForTheKeyFileHoldsNothingAndTheBannerSaysWhy) {
  ShellHarness h;
  const std::string fifo = (h.folder() / "public_key.pem").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  Program program({"/C", "/P:" + std::to_string(FreePort())},
                  {"DS_DEVICE_MAP=" + h.map_file().string()}, h.folder().string());
  ASSERT_TRUE(program.ReadUntil("Ready on Port ", "\r\n")) << program.Output();
  const std::string& out = program.Output();
  EXPECT_NE(out.find("Public Key:              " + fifo +
                     " refused: it is not a regular file; no drive is described or opened until "
                     "it is fixed\r\n"),
            std::string::npos)
      << out;
  const uint16_t port =
      static_cast<uint16_t>(std::stoi(out.substr(out.find("Ready on Port ") + 14)));
  RawClient c(port);
  ASSERT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);
  EXPECT_FALSE(c.Handshake());
  EXPECT_TRUE(c.Send(RawClient::Make(rtConnect))->ok);  // still answering

  const int status = program.StopWith(SIGTERM);
  close(writer);
  ASSERT_TRUE(WIFEXITED(status)) << program.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << program.Output();
}

// A stop is honoured wherever the program is, however its devices behave: with a drive whose
// open never returns held in the device check (the device map's files are opened there, once,
// so the load opens none of them again), the program answers connects meanwhile and ends with
// exit code 0; while serving, an image file the map named is read
// through the descriptor opened with the map, so a client's open and read of it are served
// although a new open of the file would never return, and the stop ends the program with that
// instance open. (A program that hung would never close its output: the test's own time-out
// catches that.)
TEST(EndToEnd, AStopEndsTheProgramWhereverItIsWhateverItsDevicesDo) {
  if (const std::string why = StallingFiles::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  enum When { kCheck, kLoad, kServing };
  struct Case {
    const char* text;
    When when;
    int signal_number;
  };
  for (const Case& c : {Case{"during the device check", kCheck, SIGTERM},
                        Case{"while serving", kServing, SIGINT}}) {
    SCOPED_TRACE(c.text);
    ShellHarness h;
    const auto mount = h.folder() / "stalling";
    std::filesystem::create_directories(mount);
    StallingFiles files(mount);
    ASSERT_TRUE(files.mounted());
    // The device check opens each drive once, before the load.
    constexpr int32_t kAll = 1 << 30;
    files.AddFile("hangs.img", 1 << 20, c.when == kCheck ? 0 : c.when == kLoad ? 1 : kAll);
    // A drive that opens, drives whose files are missing, and the one that hangs.
    std::string map = "mode = exclusive\nPHYSICALDRIVE0 = disk0.img\n";
    for (int i = 1; i <= 20; ++i)
      map += "PHYSICALDRIVE" + std::to_string(i) + " = missing" + std::to_string(i) + ".img\n";
    map += "PHYSICALDRIVE21 = stalling/hangs.img\n";
    std::ofstream(h.map_file()) << map;
    const auto config = h.folder() / "config";
    std::filesystem::create_directories(config);
    const uint16_t port = FreePort();
    // A thread held in a device open is never joined: the program ends without it, by design.
    // Under ThreadSanitizer that is not reported as a leak (the first TSAN_OPTIONS wins).
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::string tsan_options =
        "TSAN_OPTIONS=" + std::string(tsan != nullptr ? tsan : "") + ":report_thread_leaks=0";
    Program program(
        {"/C", "/P:" + std::to_string(port)},
        {"DS_DEVICE_MAP=" + h.map_file().string(), "DS_CONFIG_ROOT_USER=" + config.string(),
         "DS_CONFIG_ROOT_MACHINE=" + config.string(), tsan_options});
    RawClient client(port);
    if (c.when != kServing) {
      files.WaitForOpens("hangs.img", c.when == kCheck ? 1 : 2);
      if (c.when == kLoad) {
        ASSERT_TRUE(program.ReadUntil("Loading Drives...")) << program.Output();
      } else {
        ASSERT_TRUE(program.ReadUntil("Administrator Access: ", "\r\n")) << program.Output();
        EXPECT_EQ(program.Output().find("Loading Drives..."), std::string::npos);
      }
      // Held in a device open, the program still answers.
      const auto connected = client.Send(RawClient::Make(rtConnect));
      ASSERT_TRUE(connected && connected->ok) << program.Output();
    } else {
      ASSERT_TRUE(program.ReadUntil("Ready on Port ", "\r\n")) << program.Output();
      ASSERT_NE(program.Output().find("Ready on Port " + std::to_string(port)), std::string::npos)
          << program.Output();
      const int32_t opened = files.HoldLaterOpens("hangs.img");
      ASSERT_TRUE(client.Send(RawClient::Make(rtConnect))->ok);
      ASSERT_TRUE(client.Handshake());
      const auto count = client.Send(RawClient::Make(rtDriveCount));
      ASSERT_TRUE(count && count->ok);
      ASSERT_EQ(DecodeI32Answer(count->payload), 2);
      const int32_t instance = client.Open(1);
      ASSERT_NE(instance, 0) << program.Output();
      const auto bytes = client.Read(instance, 4096, 4096);
      ASSERT_TRUE(bytes) << program.Output();
      EXPECT_EQ(*bytes, Bytes(4096, 0));
      EXPECT_EQ(files.HoldLaterOpens("hangs.img"), opened) << "the file was opened again";
    }
    const int status = program.StopWith(c.signal_number);
    ASSERT_TRUE(WIFEXITED(status)) << program.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << program.Output();
    EXPECT_EQ(program.Output().find("AddressSanitizer"), std::string::npos) << program.Output();
    EXPECT_EQ(program.Output().find("runtime error"), std::string::npos) << program.Output();
  }
}

TEST(EndToEnd, AMissingImageIsNamedOnceWithTheSystemsReason) {
  ShellHarness h;
  std::ofstream(h.map_file()) << "mode = exclusive\nPHYSICALDRIVE0 = disk0.img\n"
                                 "PHYSICALDRIVE1 = gone.img\n";
  Program program({"/C", "/P:" + std::to_string(FreePort())},
                  {"DS_DEVICE_MAP=" + h.map_file().string()});
  ASSERT_TRUE(program.ReadUntil("Ready on Port ")) << program.Output();
  const int status = program.StopWith(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << program.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << program.Output();
  const std::string& out = program.Output();
  const size_t line = out.find("Cannot open \\\\.\\PHYSICALDRIVE1 (");
  ASSERT_NE(line, std::string::npos) << out;
  const std::string text = out.substr(line, out.find("\r\n", line) - line);
  EXPECT_NE(text.find("gone.img): No such file or directory; "), std::string::npos) << text;
  EXPECT_EQ(text.find("PHYSICALDRIVE1", 20), std::string::npos) << text;
  EXPECT_EQ(text.find("errno"), std::string::npos) << text;
}

}  // namespace
}  // namespace ds
