/*
 * Tests the Linux machine layer in two ways. Parsers for text in the formats of /proc files and
 * os-release are fed fixed strings, including malformed ones. LinuxMachine itself is checked
 * against what this process learns from uname, getpid, getppid, geteuid and /proc/self/exe.
 * Interface listing runs inside a scratch network namespace, once with the namespace's own sysfs
 * and once with the host's, and both passes must give identical lines.
 */
#include "platform/linux/LinuxMachine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "tests/support/ScratchNetwork.h"

namespace ds {
namespace {

TEST(ParseProcStat, ReadsTheFieldsAroundTheCommandName) {
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice num_threads ...
  const std::string tail = " S 17 1 1 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 3 0 99 1000";
  struct Case {
    std::string stat;
    bool ok;
    uint32_t pid, parent;
    std::string name;
  };
  for (const Case& c : {
           // The name runs up to the last closing parenthesis, so "42 (a b) (c))" yields "a b)
           // (c)", and an empty name is allowed. The parser rejects a missing parenthesis, a
           // cut-off tail, a non-numeric pid or parent, and empty text.
           Case{"1234 (sshd)" + tail, true, 1234, 17, "sshd"},
           Case{"42 (a b) (c))" + tail, true, 42, 17, "a b) (c)"},
           Case{"7 ()" + tail, true, 7, 17, ""},
           Case{"1234 sshd" + tail, false, 0, 0, ""},
           Case{"1234 (sshd) S 17 1", false, 0, 0, ""},
           Case{"x (sshd)" + tail, false, 0, 0, ""},
           Case{"1234 (sshd) S x 1 1 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 3", false, 0, 0, ""},
           Case{"", false, 0, 0, ""},
       }) {
    SCOPED_TRACE(c.stat);
    const auto info = ParseProcStat(c.stat);
    ASSERT_EQ(info.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info->pid, c.pid);
    EXPECT_EQ(info->parent_pid, c.parent);
    EXPECT_EQ(info->exe_name, c.name);
    EXPECT_EQ(info->base_priority, 20);
    EXPECT_EQ(info->thread_count, 3u);
  }
}

TEST(ParseHardwareAddress, AcceptsColonSeparatedHexPairsOnly) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> bytes;
  };
  using Bytes = std::vector<uint8_t>;
  for (const Case& c : {
           // Hex digits of either case are accepted, and a bare newline gives an empty address. A
           // short pair, an empty pair, a trailing colon, a non-hex digit and missing colons are
           // all rejected.
           Case{"02:11:22:33:44:55\n", Bytes{2, 0x11, 0x22, 0x33, 0x44, 0x55}},
           Case{"aa:BB:0c\n", Bytes{0xAA, 0xBB, 0x0C}},
           Case{"\n", Bytes{}},
           Case{"02:11:2", std::nullopt},
           Case{"02::11", std::nullopt},
           Case{"02:11:", std::nullopt},
           Case{"0g:11", std::nullopt},
           Case{"021122", std::nullopt},
           Case{std::string(32 * 3 + 2, 'a'), std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHardwareAddress(c.text), c.bytes);
  }
  // Thirty-two "00" pairs is the longest accepted address, and adding a thirty-third pair is
  // refused.
  std::string longest = "00";
  for (int i = 1; i < 32; ++i) longest += ":00";
  EXPECT_EQ(ParseHardwareAddress(longest)->size(), 32u);
  EXPECT_FALSE(ParseHardwareAddress(longest + ":00"));
}

TEST(ParseDefaultGateways, KeepsOnlyDefaultRoutesThroughAGateway) {
  // Only rows with destination 00000000 and flags 0003 count, which means both the bit marked
  // below as the gateway flag and the one marked as up. The gateway column is hex in reversed byte
  // order, so FEFFFF19 becomes 25.255.255.254.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "e0\t00000000\tFEFFFF19\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
      "d0\t00000000\t0108090A\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
      "d0\t0008090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "x0\t00000000\t0100A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // no gateway flag
      "y0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // not up
      "z0\t00000000\tnothex\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "short\t00000000\n";
  // Results follow table order. The d0 route with gateway 00000000 is dropped because its
  // destination is not the default, and the non-hex and short rows are skipped without spoiling
  // the others.
  const std::vector<std::pair<std::string, std::string>> expected = {{"e0", "25.255.255.254"},
                                                                     {"d0", "10.9.8.1"}};
  EXPECT_EQ(ParseDefaultGateways(table), expected);
  // An empty table gives an empty list rather than a failure.
  EXPECT_TRUE(ParseDefaultGateways("").empty());
}

TEST(ParseOsRelease, TakesNameVersionAndPrettyName) {
  OperatingSystemInfo info;
  // Comment lines and lines without "=" are skipped, a trailing \r is trimmed, and double or
  // single quotes are removed. The version comes from VERSION_ID, not VERSION.
  ParseOsRelease(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=12\r\n"
      "ID=debian\n"
      "garbage line\n"
      "VERSION=\"say \\\"12\\\"\"\n",
      info);
  EXPECT_EQ(info.pretty_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.name, "Debian GNU/Linux");
  EXPECT_EQ(info.version, "12");
  OperatingSystemInfo escaped;
  // Inside double quotes, a backslash escapes a quote or a backslash. A lone opening quote has no
  // closing partner and is kept as the value.
  ParseOsRelease("NAME=\"a \\\"b\\\" \\\\c\"\nVERSION_ID=\"\n", escaped);
  EXPECT_EQ(escaped.name, "a \"b\" \\c");
  EXPECT_EQ(escaped.version, "\"");
}

// Two Ethernet links; d1 has no IPv4 address and no gateway.
std::vector<test::ScratchLink> TwoLinks() {
  // d0 has two IPv4 addresses in different /24 networks plus one IPv6 address, so the listing must
  // keep every address of a link in order; d1 covers the empty-address and empty-gateway case.
  return {
      {.name = "d0",
       .mac = "02:11:22:33:44:55",
       .ipv4 = {"10.9.8.7/24", "10.9.9.7/24"},
       .ipv6 = {"fd00::7/64"},
       .gateway = "10.9.8.1",
       .metric = 10},
      {.name = "d1",
       .mac = "02:aa:bb:cc:dd:ee",
       .ipv4 = {},
       .ipv6 = {"fd00::8/64"},
       .gateway = "",
       .metric = 0},
  };
}

// One line per interface: "index type loopback mac gateway | addresses".
std::map<std::string, std::string> DescribeInterfaces() {
  std::vector<NetworkInterface> interfaces;
  const Status status = LinuxMachine().ListInterfaces(interfaces);
  std::map<std::string, std::string> out;
  // The status goes into the map as its numeric code, so a failure shows up in the compared values
  // instead of stopping the callback.
  out["status"] = std::to_string(status.code());
  std::string order;
  for (const NetworkInterface& n : interfaces) {
    order += n.name + " ";
    std::string mac;
    // The hardware address is written as bare lowercase hex pairs, so 02:11:22:33:44:55 becomes
    // 021122334455.
    for (uint8_t b : n.hardware_address) mac += fmt::format("{:02x}", b);
    // Only whether an index was assigned is recorded, since the kernel's index numbers are not
    // fixed.
    std::string line = fmt::format("{} {} {} {} {} |", n.index > 0 ? "indexed" : "no-index",
                                   n.hardware_type, n.loopback, mac, n.gateway);
    for (const InterfaceAddress& a : n.addresses) {
      // The kernel adds these addresses on its own, and their values would make the line
      // unpredictable.
      if (a.family == AF_INET6 && a.address.starts_with("fe80:")) continue;  // link-local
      line += " " + a.address + "/" + a.netmask;
    }
    out[n.name] = line;
  }
  out["order"] = order;
  return out;
}

TEST(LinuxMachine, ListsTheInterfacesOfItsNamespace) {
  // Without a sysfs of its own the namespace's links are not in sysfs, and the link type and
  // address come from the packet entries alone; both ways give the same answer.
  for (const bool own_sysfs : {true, false}) {
    SCOPED_TRACE(own_sysfs ? "with the namespace's sysfs" : "with the host's sysfs");
    // The callback runs inside the namespace and hands its map back as result.values. A non-empty
    // skip_reason means the namespace could not be set up on this machine.
    const auto result = test::RunInScratchNetwork(TwoLinks(), own_sysfs, DescribeInterfaces);
    if (!result.skip_reason.empty()) GTEST_SKIP() << result.skip_reason;
    ASSERT_EQ(result.error, "");
    const auto& v = result.values;
    EXPECT_EQ(v.at("status"), "0");
    // Loopback comes first, then the links in the order they were created, each followed by a
    // space.
    EXPECT_EQ(v.at("order"), "lo d0 d1 ");
    EXPECT_EQ(v.at("lo"), "indexed 772 true 000000000000  |");  // down, so no addresses
    EXPECT_EQ(v.at("d0"),
              "indexed 1 false 021122334455 10.9.8.1 | 10.9.8.7/255.255.255.0 "
              "10.9.9.7/255.255.255.0 fd00::7/ffff:ffff:ffff:ffff::");
    EXPECT_EQ(v.at("d1"), "indexed 1 false 02aabbccddee  | fd00::8/ffff:ffff:ffff:ffff::");
  }
}

TEST(LinuxMachine, ListsThisProcessWithItsParent) {
  std::vector<ProcessInfo> processes;
  ASSERT_TRUE(LinuxMachine().ListProcesses(processes).ok());
  const auto self = std::find_if(processes.begin(), processes.end(), [](const ProcessInfo& p) {
    return p.pid == static_cast<uint32_t>(::getpid());
  });
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->parent_pid, static_cast<uint32_t>(::getppid()));
  EXPECT_GE(self->thread_count, 1u);
  // The reported name matches the file name of the running executable, not its full path.
  EXPECT_EQ(self->exe_name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  const auto parent = std::find_if(processes.begin(), processes.end(), [](const ProcessInfo& p) {
    return p.pid == static_cast<uint32_t>(::getppid());
  });
  // The parent must also appear, so the listing is not limited to this process.
  EXPECT_NE(parent, processes.end());
}

TEST(LinuxMachine, ReportsKernelUserAndEnvironment) {
  LinuxMachine machine;
  utsname uts;
  ASSERT_EQ(::uname(&uts), 0);
  const OperatingSystemInfo os = machine.OperatingSystem();
  EXPECT_EQ(os.kernel_name, "Linux");
  EXPECT_EQ(os.kernel_release, uts.release);
  EXPECT_EQ(machine.EffectiveUserId(), ::geteuid());
  EXPECT_EQ(machine.ProcessId(), static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(machine.HostName().empty());
  ::setenv("DS_MACHINE_TEST_VALUE", "", 1);
  EXPECT_EQ(machine.Environment("DS_MACHINE_TEST_VALUE"), "");
  ::unsetenv("DS_MACHINE_TEST_VALUE");
  EXPECT_EQ(machine.Environment("DS_MACHINE_TEST_VALUE"), std::nullopt);
  // Group names are checked only when running as root with group root, where "root" must appear.
  if (::geteuid() == 0 && ::getegid() == 0) {
    const auto groups = machine.GroupNames();
    EXPECT_NE(std::find(groups.begin(), groups.end(), "root"), groups.end());
  }
}

TEST(ParseTracerAttached, ANonZeroTracerMeansADebugger) {
  struct Case {
    std::string status;
    bool attached;
  };
  for (const Case& c : {
           // Only a positive TracerPid counts, and whitespace around the value is tolerated. An
           // empty value, -1, a missing field and empty text all mean no tracer.
           Case{"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false},
           Case{"Name:\tx\nTracerPid:\t4711\nUid:\t0\n", true},
           Case{"TracerPid: \t 9", true},
           Case{"TracerPid:", false},
           Case{"TracerPid:\t-1\n", false},
           Case{"Name:\tx\n", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ParseTracerAttached(c.status), c.attached);
  }
}

TEST(LinuxMachine, ReportsTheProgramAndItsMemory) {
  LinuxMachine machine;
  EXPECT_EQ(machine.ProgramPath(), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(machine.InvocationName().empty());
  // The invocation name is the bare program name, without any folder part.
  EXPECT_EQ(machine.InvocationName().find('/'), std::string::npos);
  // Expects the test not to be run under a debugger or tracer.
  EXPECT_FALSE(machine.DebuggerAttached());
  // Starting at -1 shows that success sets the error to 0.
  int error = -1;
  const auto memory = machine.MemoryStatus(error);
  ASSERT_TRUE(memory) << error;
  EXPECT_EQ(error, 0);
  // Only the presence of the MemTotal: key is checked in the returned text.
  EXPECT_NE(memory->find("MemTotal:"), std::string::npos);
}

}  // namespace
}  // namespace ds
