/*
 * Gathers facts about the running Linux machine for the Machine interface: network interfaces,
 * host and user identity, group names, processes, the operating system release, the program path
 * and tracer state. ListInterfaces merges getifaddrs entries by interface name, then adds the
 * kernel index, sysfs link details and the first default gateway parsed from procfs, and returns
 * them ordered by index. ListProcesses walks the numeric /proc entries, parses each stat file and
 * prefers the executable's file name over the command name. Apart from getifaddrs or opendir
 * failures, which become a Status, an unreadable kernel file only leaves fields unset or skips an
 * entry.
 */
#include "platform/linux/LinuxMachine.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/Files.h"
#include "platform/UniqueFd.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// InterfaceAddress.family is filled straight from sa_family, so the project's family constants
// must equal the platform's.
static_assert(kAddressFamilyIPv4 == AF_INET && kAddressFamilyIPv6 == AF_INET6);

// The kernel's small text files (stat, address, route table, os-release) stay far below this.
constexpr size_t kMaxSmallFileBytes = 1 << 20;
// Longest hardware address we accept from sysfs (InfiniBand has 20 bytes).
constexpr size_t kMaxHardwareAddressBytes = 32;
// Group-entry buffers grow on ERANGE up to this size.
constexpr size_t kMaxGroupBufferBytes = 1 << 20;

// The whole content of a small file, cut after kMaxSmallFileBytes; nullopt when it cannot be
// opened or read.
std::optional<std::string> ReadKernelText(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program this process later executes.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    // A read interrupted by a signal is retried instead of being taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // A chunk that would pass the bound is dropped whole, so the text may stop short of it: with
    // 1,048,000 bytes held, the next 4096 bytes would make 1,052,096 > 1,048,576, so 1,048,000
    // bytes are returned.
    if (n == 0 || text.size() + static_cast<size_t>(n) > kMaxSmallFileBytes) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// Leading newlines are kept but trailing ones removed: "\n 7 \n" becomes "\n 7". Callers split on
// newlines first, so only the trailing case arises.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits at runs of blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  // Blank runs never yield empty fields; an empty or all-blank line gives no fields. Newlines are
  // not separators.
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
  // The whole text must be one number: "12x", "", " 5", a "0x" prefix or a value out of range for
  // T, such as "300" for uint8_t, all give nullopt.
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  // Null addresses and families other than IPv4 and IPv6 give an empty string, so a missing
  // netmask shows as empty.
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) return {};
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) == nullptr) return {};
  } else {
    return {};
  }
  return text;
}

// A name that can be used as one sysfs path component.
bool IsPlainName(std::string_view name) {
  // The name is pasted into a sysfs path, so dot entries and slashes would point outside that
  // interface's directory.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so an entry counts even when it is a link whose target is
  // missing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Completes an interface from sysfs, but only when sysfs shows this namespace's interface of
// that name (a sysfs mounted for another namespace may hold a different one under the name).
void CompleteFromSysfs(NetworkInterface& netif) {
  if (!IsPlainName(netif.name) || netif.index == 0) return;
  const std::string dir = "/sys/class/net/" + netif.name + "/";
  const auto index_text = ReadKernelText(dir + "ifindex");
  // A missing, malformed or different ifindex leaves the interface as getifaddrs described it; a
  // nullopt parse also compares unequal.
  if (!index_text || ParseNumber<uint32_t>(Trim(*index_text)) != netif.index) return;
  if (const auto type_text = ReadKernelText(dir + "type")) {
    if (const auto type = ParseNumber<uint16_t>(Trim(*type_text))) netif.hardware_type = *type;
  }
  if (const auto address_text = ReadKernelText(dir + "address")) {
    // A malformed address file keeps the address taken from the AF_PACKET entry.
    if (auto address = ParseHardwareAddress(*address_text)) netif.hardware_address = *address;
  }
  netif.wireless = PathExists(dir + "wireless") || PathExists(dir + "phy80211");
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // With no slash the whole text is the name; a trailing slash gives an empty name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The file name of a process's executable; empty when the link cannot be read (another user's
// process, a kernel thread).
std::string ExecutableName(const std::string& pid_dir) {
  char target[4096];
  const ssize_t n = ::readlink((pid_dir + "/exe").c_str(), target, sizeof(target));
  // readlink does not terminate the text, and a result filling the buffer may be cut, so both give
  // an empty name.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) return {};
  std::string_view path(target, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends this suffix when the executable has been unlinked; it is dropped so the
  // file name alone remains.
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return BaseName(path);
}

}  // namespace

std::optional<ProcessInfo> ParseProcStat(std::string_view stat) {
  // The first '(' and the last ')' bound the command name, so parentheses inside it do not shift
  // the fields.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  const auto pid = ParseNumber<uint32_t>(Trim(stat.substr(0, open)));
  // Fields after the command name, numbered from 3 (state) as the kernel documents them.
  const auto rest = Fields(Trim(stat.substr(close + 1)));
  constexpr size_t kState = 3, kParent = 4, kPriority = 18, kThreads = 20;
  // rest[0] is field 3, so parent is rest[1], priority rest[15] and threads rest[17]; fewer than
  // 18 fields, or no number before '(', is malformed.
  if (!pid || rest.size() <= kThreads - kState) return std::nullopt;
  const auto parent = ParseNumber<uint32_t>(rest[kParent - kState]);
  const auto priority = ParseNumber<int32_t>(rest[kPriority - kState]);
  const auto threads = ParseNumber<uint32_t>(rest[kThreads - kState]);
  if (!parent || !priority || !threads) return std::nullopt;
  ProcessInfo info;
  info.pid = *pid;
  info.parent_pid = *parent;
  info.base_priority = *priority;
  info.thread_count = *threads;
  // ListProcesses replaces this command name when the executable link is readable.
  info.exe_name = std::string(stat.substr(open + 1, close - open - 1));
  return info;
}

std::optional<std::vector<uint8_t>> ParseHardwareAddress(std::string_view text) {
  text = Trim(text);
  std::vector<uint8_t> bytes;
  // Empty or blank text is a valid empty address, not a failure.
  if (text.empty()) return bytes;
  size_t pos = 0;
  for (;;) {
    const size_t colon = text.find(':', pos);
    const std::string_view group =
        text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    // Each group must be exactly two hex digits: "2:11" and a trailing colon, which leaves an
    // empty last group, both fail.
    const auto byte = group.size() == 2 ? ParseNumber<uint8_t>(group, 16) : std::nullopt;
    // The count is checked before appending, so 32 groups pass and a 33rd fails.
    if (!byte || bytes.size() == kMaxHardwareAddressBytes) return std::nullopt;
    bytes.push_back(*byte);
    if (colon == std::string_view::npos) return bytes;
    pos = colon + 1;
  }
}

std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(std::string_view table) {
  std::vector<std::pair<std::string, std::string>> gateways;
  while (!table.empty()) {
    const size_t eol = table.find('\n');
    const std::string_view line = table.substr(0, eol);
    // The last line may have no newline; the whole remainder is then consumed.
    table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the header line fails the
    // number checks.
    const auto f = Fields(line);
    if (f.size() < 8) continue;
    const auto destination = ParseNumber<uint32_t>(f[1], 16);
    const auto gateway = ParseNumber<uint32_t>(f[2], 16);
    const auto flags = ParseNumber<uint32_t>(f[3], 16);
    const auto mask = ParseNumber<uint32_t>(f[7], 16);
    if (!destination || !gateway || !flags || !mask) continue;
    // Only default routes pass: destination and mask both zero.
    if (*destination != 0 || *mask != 0) continue;
    if ((*flags & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY)) continue;
    // The kernel prints the network-order address as a host-order number: its bytes in
    // memory are the address bytes.
    in_addr address;
    std::memcpy(&address.s_addr, &*gateway, sizeof(address.s_addr));
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) continue;
    // Several default routes are all kept in table order; ListInterfaces uses the first for each
    // interface.
    gateways.emplace_back(std::string(f[0]), text);
  }
  return gateways;
}

void ParseOsRelease(std::string_view text, OperatingSystemInfo& info) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = Trim(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const size_t eq = line.find('=');
    // Blank lines, comments and lines without '=' are skipped. The key is not trimmed, so "NAME
    // =x" matches nothing.
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    // Quotes are removed only when both ends carry the same one; otherwise the raw text, quotes
    // included, is the value.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        // Inside double quotes a backslash is dropped and the next character kept, so "A \"B\""
        // gives A "B"; a final lone backslash is kept. Single quotes keep backslashes.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    // A later line with the same key overwrites an earlier one; absent keys leave info unchanged.
    if (key == "NAME") info.name = value;
    if (key == "VERSION_ID") info.version = value;
    if (key == "PRETTY_NAME") info.pretty_name = value;
  }
}

Status LinuxMachine::ListInterfaces(std::vector<NetworkInterface>& interfaces) {
  // Cleared first, so a failure returns an empty list.
  interfaces.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int error = errno;
    return Status(WinErrorFromErrno(error),
                  std::string("the network interfaces cannot be listed: ") + std::strerror(error));
  }
  // Frees the list on every return path.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  // Keyed by name, so interfaces enter the result in name order before the index sort.
  std::map<std::string, NetworkInterface> by_name;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // An address with a label ("eth0:1") belongs to the interface before the colon; the
    // kernel allows no colon in interface names.
    std::string name = ifa->ifa_name;
    // A name without a colon stays whole.
    name = name.substr(0, name.find(':'));
    NetworkInterface& netif = by_name[name];
    netif.name = name;
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) netif.loopback = true;
    // Entries without an address still create their interface, so address-less interfaces are
    // listed.
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      netif.hardware_type = link->sll_hatype;
      // sll_halen is clamped to the size of the sll_addr array.
      const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
      netif.hardware_address.assign(link->sll_addr, link->sll_addr + length);
    } else if (family == AF_INET || family == AF_INET6) {
      netif.addresses.push_back(InterfaceAddress{.family = family,
                                                 .address = AddressText(ifa->ifa_addr),
                                                 .netmask = AddressText(ifa->ifa_netmask)});
    }
  }
  std::vector<std::pair<std::string, std::string>> gateways;
  // An unreadable route table leaves every gateway empty.
  if (const auto table = ReadKernelText("/proc/self/net/route")) {
    gateways = ParseDefaultGateways(*table);
  }
  for (auto& [name, netif] : by_name) {
    // if_nametoindex gives 0 for a name no longer known, which also stops CompleteFromSysfs.
    netif.index = ::if_nametoindex(name.c_str());
    CompleteFromSysfs(netif);
    for (const auto& [gateway_if, gateway] : gateways) {
      if (gateway_if == name) {
        netif.gateway = gateway;
        break;
      }
    }
    // The map entry is moved out; the map is not read again.
    interfaces.push_back(std::move(netif));
  }
  // Stable, so interfaces with equal indexes, such as several 0s, keep name order.
  std::stable_sort(
      interfaces.begin(), interfaces.end(),
      [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
  return Status::Ok();
}

std::string LinuxMachine::HostName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even when the name is cut; a
  // failure gives an empty name.
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

uint32_t LinuxMachine::EffectiveUserId() { return ::geteuid(); }

std::vector<std::string> LinuxMachine::GroupNames() {
  std::vector<gid_t> ids;
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    ids.resize(static_cast<size_t>(count));
    // The group set can change between the two calls; a failed second call leaves no supplementary
    // groups.
    const int got = ::getgroups(count, ids.data());
    ids.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  // The effective group may be missing from the supplementary list; sort and unique drop the
  // duplicate when it is not.
  ids.push_back(::getegid());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::vector<std::string> names;
  const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  // sysconf may give -1 when there is no suggestion; 4096 bytes are used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  for (const gid_t id : ids) {
    group entry;
    group* found = nullptr;
    int error;
    // Doubling from 4096 reaches 1 MiB after 8 steps; an ERANGE at that size ends the loop and the
    // group is skipped.
    while ((error = ::getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < kMaxGroupBufferBytes) {
      buffer.resize(buffer.size() * 2);
    }
    // Groups with no entry are skipped, so names may be fewer than ids; the rest follow ascending
    // group id.
    if (error == 0 && found != nullptr && found->gr_name != nullptr) {
      names.emplace_back(found->gr_name);
    }
  }
  return names;
}

uint32_t LinuxMachine::ProcessId() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::string> LinuxMachine::Environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status LinuxMachine::ListProcesses(std::vector<ProcessInfo>& processes) {
  processes.clear();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    const int error = errno;
    return Status(WinErrorFromErrno(error),
                  std::string("the process list cannot be read: ") + std::strerror(error));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    // Only numeric entries are process directories; "self" and the rest fail the number check.
    if (!ParseNumber<uint32_t>(entry->d_name)) continue;
    const std::string pid_dir = std::string("/proc/") + entry->d_name;
    const auto stat = ReadKernelText(pid_dir + "/stat");
    if (!stat) continue;  // ended meanwhile
    auto info = ParseProcStat(*stat);
    if (!info) continue;
    if (std::string exe = ExecutableName(pid_dir); !exe.empty()) info->exe_name = std::move(exe);
    processes.push_back(std::move(*info));
  }
  // Ok is returned even when entries were skipped; order is readdir's.
  return Status::Ok();
}

OperatingSystemInfo LinuxMachine::OperatingSystem() {
  OperatingSystemInfo info;
  utsname uts;
  if (::uname(&uts) == 0) {
    info.kernel_name = uts.sysname;
    info.kernel_release = uts.release;
  }
  auto text = ReadKernelText("/etc/os-release");
  // /usr/lib/os-release is read only when /etc/os-release cannot be read.
  if (!text) text = ReadKernelText("/usr/lib/os-release");
  if (text) ParseOsRelease(*text, info);
  return info;
}

std::string LinuxMachine::ProgramPath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // A link filling the buffer may be cut, so it is rejected like a failed read; readlink writes no
  // terminator, hence the resize.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  return path;
}

// glibc's program_invocation_short_name: argv[0] without its directory part.
std::string LinuxMachine::InvocationName() { return program_invocation_short_name; }

bool ParseTracerAttached(std::string_view status) {
  constexpr std::string_view kTracer = "TracerPid:";
  const size_t at = status.find(kTracer);
  if (at == std::string_view::npos) return false;
  size_t digit = at + kTracer.size();
  while (digit < status.size() && (status[digit] == ' ' || status[digit] == '\t')) ++digit;
  // Only the first TracerPid line counts; "TracerPid:\t0" gives false, "TracerPid:\t1234" true,
  // and a missing line false.
  return digit < status.size() && status[digit] >= '1' && status[digit] <= '9';
}

bool LinuxMachine::DebuggerAttached() {
  const auto status = ReadKernelText("/proc/self/status");
  // An unreadable status file reports no debugger.
  return status && ParseTracerAttached(*status);
}

std::optional<std::string> LinuxMachine::MemoryStatus(int& error) {
  // Uses the same byte bound as ReadKernelText and the caller's error slot.
  return ReadSmallFile("/proc/meminfo", kMaxSmallFileBytes, &error);
}

Machine& DefaultMachine() {
  // A function-local static is built once on first call, thread-safely, and shared by every caller
  // until exit.
  static LinuxMachine machine;
  return machine;
}

}  // namespace ds
