/*
 * Tests the helpers for network adapters, user rights, system version, host name and service
 * detection. Most helpers are given a FakeMachine whose interfaces, user, groups, system fields,
 * processes, environment and error statuses are set for each case. The first test instead runs the
 * machine-less calls inside a scratch network built from links, and skips when that network cannot
 * be set up. Each test is driven by a table of cases, with SCOPED_TRACE naming the case that
 * fails.
 */
#include "foundation/system/UtilsEx.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "foundation/core/Exceptions.h"
#include "platform/WinError.h"
#include "platform/fake/FakeMachine.h"
#include "tests/support/ScratchNetwork.h"

namespace ds {
namespace {

// Joins the items with commas and no trailing separator; empty input gives an empty string.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// The machine's adapter answers as key/value pairs, or the error raised.
std::map<std::string, std::string> AdapterAnswers() {
  std::map<std::string, std::string> out;
  // A single raise skips every later question, so a failing machine yields only the "raised"
  // entry.
  try {
    out["local"] = Joined(GetLocalIPAddresses());
    out["default"] = GetDefaultIPAddress();
    out["mac of 10.9.8.7"] = GetMACAddressByIP("10.9.8.7");
    out["mac of 25.1.2.3"] = GetMACAddressByIP("25.1.2.3");
    out["mac of 10.9.8.8"] = GetMACAddressByIP("10.9.8.8");
    out["ip of 8 groups"] = GetIPAddressByMAC("02:11:22:33:44:55:00:00");
    out["ip of 6 groups"] = GetIPAddressByMAC("02:11:22:33:44:55");
    out["ip of lower case"] = GetIPAddressByMAC("02:aa:bb:cc:dd:ee:00:00");
    out["ip of upper case"] = GetIPAddressByMAC("02:AA:BB:CC:DD:EE:00:00");
    std::string names;
    for (const TAdapterInfo& a : GetAdapterInfoList()) {
      // Each adapter is written as name(type,gateway,mask) with a trailing space.
      names +=
          a.adapter_name + "(" + std::to_string(a.type) + "," + a.gateway + "," + a.ip_mask + ") ";
    }
    out["adapters"] = names;
  } catch (const Exception& e) {
    out["raised"] = e.what();
  }
  return out;
}

struct NetworkCase {
  const char* what;
  std::vector<test::ScratchLink> links;
  std::map<std::string, std::string> expected;  // keys not named here are not checked
};

TEST(UtilsEx, AnswersAdapterQuestionsFromTheRealInterfaces) {
  const test::ScratchLink vpn{.name = "e0",
                              .mac = "02:00:00:00:00:e0",
                              .ipv4 = {"25.1.2.3/8"},
                              .ipv6 = {},
                              .gateway = "25.255.255.254",
                              .metric = 5};
  const test::ScratchLink no_ipv4{.name = "d1",
                                  .mac = "02:aa:bb:cc:dd:ee",
                                  .ipv4 = {},
                                  .ipv6 = {"fd00::8/64"},
                                  .gateway = "",
                                  .metric = 0};
  const test::ScratchLink routed{.name = "d0",
                                 .mac = "02:11:22:33:44:55",
                                 .ipv4 = {"10.9.8.7/24", "10.9.9.7/24"},
                                 .ipv6 = {"fd00::7/64"},
                                 .gateway = "10.9.8.1",
                                 .metric = 10};
  const NetworkCase cases[] = {
      {"a VPN-style adapter first, one without IPv4, then the routed one",
       {vpn, no_ipv4, routed},
       {{"local", "25.1.2.3,10.9.8.7"},
        {"default", "10.9.8.7"},
        {"mac of 10.9.8.7", "02:11:22:33:44:55:00:00"},
        {"mac of 25.1.2.3", "02:00:00:00:00:E0:00:00"},
        {"mac of 10.9.8.8", ""},
        {"ip of 8 groups", "10.9.8.7"},
        {"ip of 6 groups", ""},
        {"ip of lower case", ""},
        {"ip of upper case", "0.0.0.0"},
        {"adapters",
         "e0(6,25.255.255.254,255.0.0.0) d1(6,0.0.0.0,0.0.0.0) "
         "d0(6,10.9.8.1,255.255.255.0) "}}},
      {"only an adapter without IPv4",
       {no_ipv4},
       {{"local", ""}, {"default", ""}, {"ip of upper case", "0.0.0.0"}}},
      {"an addressed adapter without a gateway",
       {{.name = "d0",
         .mac = "02:11:22:33:44:55",
         .ipv4 = {"10.9.8.7/24"},
         .ipv6 = {},
         .gateway = "",
         .metric = 0}},
       {{"local", "10.9.8.7"}, {"default", ""}, {"ip of 8 groups", "10.9.8.7"}}},
      {"the loopback alone", {}, {{"raised", kNoAdapterMessage}}},
  };
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = test::RunInScratchNetwork(c.links, true, AdapterAnswers);
    // GTEST_SKIP ends the whole test, not just this case.
    if (!result.skip_reason.empty()) GTEST_SKIP() << result.skip_reason;
    ASSERT_EQ(result.error, "");
    for (const auto& [key, value] : c.expected) {
      SCOPED_TRACE(key);
      // When a key is missing, the message shows what was raised instead.
      ASSERT_TRUE(result.values.count(key))
          << "raised: " << (result.values.count("raised") ? result.values.at("raised") : "");
      EXPECT_EQ(result.values.at(key), value);
    }
  }
}

// Builds an interface at index 2 with a fixed six-byte hardware address and at most one IPv4
// address, none when ip is empty; link_type becomes the hardware type.
NetworkInterface Interface(std::string name, uint16_t link_type, std::string ip,
                           std::string gateway) {
  NetworkInterface n;
  n.name = std::move(name);
  n.index = 2;
  n.hardware_type = link_type;
  n.hardware_address = {0x02, 1, 2, 3, 4, 5};
  if (!ip.empty()) n.addresses.push_back({.family = AF_INET, .address = ip, .netmask = ""});
  n.gateway = std::move(gateway);
  return n;
}

// An interface qualifies only with hardware type 1 or 512, a gateway that is neither empty nor the
// placeholder, and an IPv4 address. The first qualifying interface in list order wins, so e1 is
// chosen over e2 even though earlier entries fail the checks.
TEST(UtilsEx, ChoosesTheDefaultAddressByTypeGatewayAndAddress) {
  struct Case {
    const char* what;
    std::vector<NetworkInterface> interfaces;
    std::string expected;
  };
  NetworkInterface wireless = Interface("w0", 1, "10.0.0.9", "10.0.0.1");
  wireless.wireless = true;
  NetworkInterface ipv6_only = Interface("v0", 1, "", "10.0.0.1");
  ipv6_only.addresses.push_back({.family = AF_INET6, .address = "fd00::1", .netmask = ""});
  const Case cases[] = {
      {"Ethernet", {Interface("e0", 1, "10.0.0.2", "10.0.0.1")}, "10.0.0.2"},
      {"PPP", {Interface("p0", 512, "10.0.0.3", "10.0.0.1")}, "10.0.0.3"},
      {"wireless", {wireless}, "10.0.0.9"},
      {"another link type", {Interface("t0", 65534, "10.0.0.4", "10.0.0.1")}, ""},
      {"no gateway", {Interface("e0", 1, "10.0.0.2", "")}, ""},
      {"the VPN placeholder gateway", {Interface("e0", 1, "10.0.0.2", "25.255.255.254")}, ""},
      {"no IPv4 address", {ipv6_only}, ""},
      {"the first that qualifies",
       {Interface("e0", 1, "10.0.0.2", ""), Interface("t0", 65534, "10.0.0.4", "10.0.0.1"),
        Interface("e1", 1, "10.0.0.5", "10.0.0.1"), Interface("e2", 1, "10.0.0.6", "10.0.0.1")},
       "10.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine machine;
    machine.interfaces = c.interfaces;
    EXPECT_EQ(GetDefaultIPAddress(machine), c.expected);
  }
}

// Loopbacks are dropped, and the other interfaces keep their order. Type 1, wireless, type 512 and
// anything else map to the four kIfType codes shown. Hardware addresses are held as 8 bytes: six
// bytes are padded with two zero bytes in the text, and twenty bytes are cut to 8. With no IPv4
// address or gateway, both read 0.0.0.0.
TEST(UtilsEx, AdapterListMapsLinkTypesAndLeavesOutTheLoopback) {
  FakeMachine machine;
  NetworkInterface loopback = Interface("lo", 772, "127.0.0.1", "");
  loopback.loopback = true;
  NetworkInterface wireless = Interface("w0", 1, "", "");
  wireless.wireless = true;
  NetworkInterface long_address = Interface("ib0", 32, "", "");
  long_address.hardware_address.assign(20, 0xAB);
  machine.interfaces = {loopback, Interface("e0", 1, "", ""), wireless,
                        Interface("p0", 512, "", ""), long_address};
  const auto adapters = GetAdapterInfoList(machine);
  ASSERT_EQ(adapters.size(), 4u);
  const uint32_t types[] = {kIfTypeEthernet, kIfTypeIeee80211, kIfTypePpp, kIfTypeOther};
  for (size_t i = 0; i < adapters.size(); ++i) EXPECT_EQ(adapters[i].type, types[i]);
  EXPECT_EQ(adapters[0].address_length, 6u);
  EXPECT_EQ(HardwareAddressText(adapters[0]), "02:01:02:03:04:05:00:00");
  EXPECT_EQ(adapters[3].address_length, 8u);
  EXPECT_EQ(HardwareAddressText(adapters[3]), "AB:AB:AB:AB:AB:AB:AB:AB");
  EXPECT_EQ(adapters[0].ip_address, "0.0.0.0");
  EXPECT_EQ(adapters[0].gateway, "0.0.0.0");
}

// A not-supported status raises its fixed message, and another failing status raises its own text
// with the code appended as "(error N)". An empty list, or one holding only loopbacks, raises
// kNoAdapterMessage.
TEST(UtilsEx, AdapterListFailuresRaiseTheirTexts) {
  struct Case {
    Status status;
    std::vector<NetworkInterface> interfaces;
    std::string message;
  };
  NetworkInterface loopback = Interface("lo", 772, "127.0.0.1", "");
  loopback.loopback = true;
  const Case cases[] = {
      {Status(kErrorNotSupported, "no"), {}, kAdaptersNotSupportedMessage},
      {Status(kErrorAccessDenied, "the network interfaces cannot be listed: denied"),
       {},
       "the network interfaces cannot be listed: denied (error 5)"},
      {Status(), {}, kNoAdapterMessage},
      {Status(), {loopback}, kNoAdapterMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeMachine machine;
    machine.interfaces_status = c.status;
    machine.interfaces = c.interfaces;
    try {
      GetLocalIPAddresses(machine);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Effective user 0 is an administrator with full elevation, whatever the groups or the system. Any
// other user needs a group named exactly sudo, wheel or admin, which gives limited elevation, so a
// group such as sudoers does not count. Groups that cannot be read, shown as an empty list, give
// default elevation.
TEST(UtilsEx, RightsFollowTheEffectiveUserAndTheAdministratorGroups) {
  struct Case {
    const char* what;
    uint32_t euid;
    std::vector<std::string> groups;
    std::string kernel;
    bool admin, in_group;
    int32_t elevation;
  };
  const Case cases[] = {
      {"root", 0, {"root"}, "Linux", true, true, kElevationTypeFull},
      {"root on an unknown system", 0, {}, "", true, true, kElevationTypeFull},
      {"a sudo member", 1000, {"users", "sudo"}, "Linux", true, true, kElevationTypeLimited},
      {"a wheel member", 1000, {"wheel"}, "Linux", true, true, kElevationTypeLimited},
      {"an admin member", 1000, {"admin"}, "Linux", true, true, kElevationTypeLimited},
      {"a plain user", 1000, {"users", "sudoers"}, "Linux", false, false, kElevationTypeDefault},
      {"a user whose groups cannot be read",
       1000,
       {},
       "Linux",
       false,
       false,
       kElevationTypeDefault},
      // An unknown system version never grants administrator by itself.
      {"a plain user on an unknown system",
       1000,
       {"users"},
       "",
       false,
       false,
       kElevationTypeDefault},
      {"a plain user on another system",
       1000,
       {"users"},
       "SunOS",
       false,
       false,
       kElevationTypeDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine machine;
    machine.effective_user_id = c.euid;
    machine.group_names = c.groups;
    machine.operating_system.kernel_name = c.kernel;
    EXPECT_EQ(IsAdmin(machine), c.admin);
    EXPECT_EQ(IsUserInAdminGroup(machine), c.in_group);
    EXPECT_EQ(GetElevationType(machine), c.elevation);
  }
}

// A default-built info gives wvUnknown. On the 9x platform, 4.0 splits by build, with 1080 still
// the first code. On NT, 10.0 changes code after build 20000, product type kServer selects the
// server codes, the suite flag marks one 5.2 server code, and major 11 falls back to wvWinNT.
// Codes outside the named ones, such as 17 and 200, are named "Unknown".
TEST(UtilsEx, WindowsVersionRules) {
  constexpr uint8_t kServer = 3;
  struct Case {
    WindowsVersionInfo info;
    TWindowsVersion code;
    const char* name;
  };
  const auto nt = [](uint32_t major, uint32_t minor, uint32_t build, uint8_t product,
                     uint16_t suite = 0) {
    return WindowsVersionInfo{true, kVerPlatformWin32NT, major, minor, build, product, suite};
  };
  const auto win9x = [](uint32_t major, uint32_t minor, uint32_t build) {
    return WindowsVersionInfo{true, kVerPlatformWin32Windows, major, minor, build, 0, 0};
  };
  const Case cases[] = {
      {WindowsVersionInfo{}, wvUnknown, "Unknown"},
      {win9x(4, 0, 950), wvWin95, "Windows 95"},
      {win9x(4, 0, 1080), wvWin95, "Windows 95"},
      {win9x(4, 0, 1111), wvWin98, "Windows 98"},
      {win9x(4, 10, 2222), wvWin98, "Windows 98"},
      {win9x(4, 90, 3000), wvWinME, "Windows ME"},
      {win9x(5, 0, 0), wvUnknown, "Unknown"},
      {nt(4, 0, 1381, kVerNtWorkstation), wvWinNT, "Windows NT"},
      {nt(3, 51, 1057, kServer), wvWinNT, "Windows NT"},
      {nt(5, 0, 2195, kVerNtWorkstation), wvWin2000, "Windows 2000"},
      {nt(5, 1, 2600, kVerNtWorkstation), wvWinXP, "Windows XP"},
      {nt(5, 2, 3790, kVerNtWorkstation), wvWinXP, "Windows XP"},
      {nt(5, 2, 3790, kServer, kVerSuiteWhsServer), wvWinHomeServer, "Win Home Server"},
      {nt(5, 2, 3790, kServer), wvWin2003Server, "Win 2003 Server"},
      {nt(6, 0, 6000, kVerNtWorkstation), wvWinVista, "Win Vista"},
      {nt(6, 0, 6001, kServer), wvWin2008Server, "Win2008 Server"},
      {nt(6, 1, 7601, kVerNtWorkstation), wvWin7, "Windows 7"},
      {nt(6, 1, 7601, kServer), wvWin2008Server, "Win2008 Server"},
      {nt(6, 2, 9200, kVerNtWorkstation), wvWin8, "Windows 8"},
      {nt(6, 3, 9600, kVerNtWorkstation), wvWin8, "Windows 8"},
      {nt(6, 2, 9200, kServer), wvWin2012Server, "Win2012 Server"},
      {nt(10, 0, 19045, kVerNtWorkstation), wvWin10, "Windows 10"},
      {nt(10, 0, 20000, kVerNtWorkstation), wvWin10, "Windows 10"},
      {nt(10, 0, 20001, kVerNtWorkstation), wvWin11, "Windows 11"},
      {nt(10, 0, 22000, kVerNtWorkstation), wvWin11, "Windows 11"},
      {nt(10, 0, 20348, kServer), wvWin2016Server, "Win2016 Server"},
      {nt(11, 0, 30000, kVerNtWorkstation), wvWinNT, "Windows NT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.info.major << "." << c.info.minor << "." << c.info.build);
    EXPECT_EQ(WindowsVersionFromInfo(c.info), c.code);
    EXPECT_EQ(WindowsVersionName(c.code), c.name);
  }
  EXPECT_EQ(WindowsVersionName(wvAppleMac), "Apple Mac");
  EXPECT_EQ(WindowsVersionName(wvLinux), "Linux");
  EXPECT_EQ(WindowsVersionName(static_cast<TWindowsVersion>(17)), "Unknown");
  EXPECT_EQ(WindowsVersionName(static_cast<TWindowsVersion>(200)), "Unknown");
}

// The kernel name picks wvLinux or wvAppleMac, and an empty one gives wvUnknown. The description
// prefers the pretty name, then the distribution name with its version, and appends ", kernel" and
// the release when a kernel is known. Without a distribution it reads "<kernel> kernel <release>",
// and with nothing known it reads "Unknown".
TEST(UtilsEx, NamesTheRunningSystem) {
  struct Case {
    OperatingSystemInfo os;
    TWindowsVersion code;
    std::string version_name, description;
  };
  const Case cases[] = {
      {{"Linux", "6.1.0-18-amd64", "Debian GNU/Linux", "12", "Debian GNU/Linux 12 (bookworm)"},
       wvLinux,
       "Linux",
       "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"},
      {{"Linux", "6.1.0", "Alpine Linux", "3.19", ""},
       wvLinux,
       "Linux",
       "Alpine Linux 3.19, kernel 6.1.0"},
      {{"Linux", "6.1.0", "Gentoo", "", ""}, wvLinux, "Linux", "Gentoo, kernel 6.1.0"},
      {{"Linux", "6.1.0", "", "", ""}, wvLinux, "Linux", "Linux kernel 6.1.0"},
      {{"Darwin", "23.0", "", "", ""}, wvAppleMac, "Apple Mac", "Darwin kernel 23.0"},
      {{"", "", "", "", ""}, wvUnknown, "Unknown", "Unknown"},
      {{"", "", "Debian GNU/Linux", "12", ""}, wvUnknown, "Unknown", "Debian GNU/Linux 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    FakeMachine machine;
    machine.operating_system = c.os;
    EXPECT_EQ(GetWindowsVersion(machine), c.code);
    EXPECT_EQ(GetWindowsVersionName(machine), c.version_name);
    EXPECT_EQ(GetOperatingSystemDescription(machine), c.description);
  }
  // Without a machine the running system is read, and the test expects it to be Linux.
  EXPECT_EQ(GetWindowsVersion(), wvLinux);
}

// The computer name is the text before the first dot, upper-cased and cut to 15, so a leading dot
// gives an empty name; the host name comes back unchanged. The non-ASCII case keeps all its bytes
// although they number more than 15, so the limit is not counted in bytes.
TEST(UtilsEx, ComputerNameIsTheFirstLabelInUpperCaseCutTo15) {
  struct Case {
    std::string host, computer;
  };
  for (const Case& c : {Case{"build-07.example.org", "BUILD-07"},
                        Case{"averyveryverylonghostname", "AVERYVERYVERYLO"},
                        Case{"exactly15chars1.lan", "EXACTLY15CHARS1"},
                        Case{"host\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x",
                             "HOST\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9X"},
                        Case{".leading", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.host);
    FakeMachine machine;
    machine.host_name = c.host;
    EXPECT_EQ(GetLocalComputerName(machine), c.computer);
    EXPECT_EQ(GetLocalHostName(machine), c.host);
  }
}

// A process record in which only the pid, the parent and the name vary.
ProcessInfo Process(uint32_t pid, uint32_t parent, std::string name) {
  return ProcessInfo{.pid = pid,
                     .parent_pid = parent,
                     .thread_count = 1,
                     .base_priority = 20,
                     .exe_name = std::move(name)};
}

// A service needs the process named systemd, as process 1, to be this process's direct parent, and
// INVOCATION_ID to be set and not empty. Any other parent, a systemd that is not process 1, or a
// missing own or parent entry all give false.
TEST(UtilsEx, ServiceDetectionNeedsSystemdAsParentAndAnInvocationId) {
  struct Case {
    const char* what;
    std::vector<ProcessInfo> processes;
    std::optional<std::string> invocation_id;
    Status listing;
    bool service;
  };
  const ProcessInfo systemd = Process(1, 0, "systemd");
  const ProcessInfo self_under_systemd = Process(100, 1, "driveserver");
  const Case cases[] = {
      {"a unit started by systemd", {systemd, self_under_systemd}, "5f0c3e", {}, true},
      {"adopted by systemd, no unit", {systemd, self_under_systemd}, std::nullopt, {}, false},
      {"an empty invocation id", {systemd, self_under_systemd}, "", {}, false},
      {"started from a shell",
       {systemd, Process(50, 1, "bash"), Process(100, 50, "driveserver")},
       "5f0c3e",
       {},
       false},
      {"a user manager, not process 1",
       {systemd, Process(60, 1, "systemd"), Process(100, 60, "driveserver")},
       "5f0c3e",
       {},
       false},
      {"process 1 is another init",
       {Process(1, 0, "init"), self_under_systemd},
       "5f0c3e",
       {},
       false},
      {"own process missing", {systemd}, "5f0c3e", {}, false},
      {"parent missing", {self_under_systemd}, "5f0c3e", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine machine;
    machine.process_id = 100;
    machine.processes = c.processes;
    // With nullopt the variable is not set at all, unlike the case with an empty string.
    if (c.invocation_id) machine.environment["INVOCATION_ID"] = *c.invocation_id;
    EXPECT_EQ(IsStartedByServiceManager(machine), c.service);
    EXPECT_EQ(IsServiceProcess(machine), c.service);
  }
}

// When the process list fails, IsStartedByServiceManager throws, while IsServiceProcess turns the
// error into false.
TEST(UtilsEx, AnErrorWhileDetectingTheServiceMeansNoService) {
  FakeMachine machine;
  machine.process_id = 100;
  machine.processes = {Process(1, 0, "systemd"), Process(100, 1, "driveserver")};
  machine.environment["INVOCATION_ID"] = "5f0c3e";
  machine.processes_status = Status(kErrorAccessDenied, "the process list cannot be read");
  EXPECT_THROW(IsStartedByServiceManager(machine), Exception);
  EXPECT_FALSE(IsServiceProcess(machine));
}

TEST(UtilsEx, ThisTestIsNotAService) {
  // The test runner, not systemd, started this process; the answer is kept.
  EXPECT_FALSE(IsRunningAsService());
  EXPECT_FALSE(IsRunningAsService());
}

}  // namespace
}  // namespace ds
