#include "tests/support/ScratchNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace ds::test {
namespace {

const char* FindIp() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Runs the ip tool with these arguments, its output discarded; true when it succeeded.
bool RunIp(const char* ip, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ip"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(ip, argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Join(const std::vector<std::string>& args) {
  std::string text = "ip";
  for (const std::string& a : args) text += " " + a;
  return text;
}

// The child's side: makes the namespace and the links, runs the body. Returns the report.
std::string ChildReport(const std::vector<ScratchLink>& links, bool own_sysfs,
                        const std::function<std::map<std::string, std::string>()>& body) {
  if (::geteuid() != 0) return "SKIP network namespaces need root; this test runs as a user";
  if (::unshare(CLONE_NEWNET | (own_sysfs ? CLONE_NEWNS : 0)) != 0) {
    return std::string("SKIP a network namespace cannot be made here: unshare: ") +
           std::strerror(errno);
  }
  if (own_sysfs) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/sys", MNT_DETACH) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
            0) {
      return std::string("SKIP a sysfs for the namespace cannot be mounted: ") +
             std::strerror(errno);
    }
  }
  const char* ip = FindIp();
  if (ip == nullptr) return "SKIP the ip tool (iproute2) is not installed";
  for (const ScratchLink& link : links) {
    if (!RunIp(ip, {"link", "add", link.name, "type", "dummy"}) &&
        !RunIp(ip, {"tuntap", "add", "dev", link.name, "mode", "tap"})) {
      return "SKIP neither a dummy nor a tap link can be made in the namespace";
    }
    std::vector<std::vector<std::string>> commands;
    if (!link.mac.empty()) commands.push_back({"link", "set", link.name, "address", link.mac});
    for (const std::string& a : link.ipv4) commands.push_back({"addr", "add", a, "dev", link.name});
    for (const std::string& a : link.ipv6) {
      commands.push_back({"-6", "addr", "add", a, "dev", link.name, "nodad"});
    }
    commands.push_back({"link", "set", link.name, "up"});
    if (!link.gateway.empty()) {
      commands.push_back({"route", "add", "default", "via", link.gateway, "dev", link.name,
                          "onlink", "metric", std::to_string(link.metric)});
    }
    for (const auto& args : commands) {
      if (!RunIp(ip, args)) return "ERROR set-up command failed: " + Join(args);
    }
  }
  try {
    std::string report = "OK";
    for (const auto& [key, value] : body()) report += "\n" + key + "\t" + value;
    return report;
  } catch (const std::exception& e) {
    return std::string("ERROR the body raised: ") + e.what();
  }
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

ScratchNetworkResult RunInScratchNetwork(
    const std::vector<ScratchLink>& links, bool own_sysfs,
    const std::function<std::map<std::string, std::string>()>& body) {
  ScratchNetworkResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    WriteAll(fds[1], ChildReport(links, own_sysfs, body));
    ::_exit(0);
  }
  ::close(fds[1]);
  // The report ends when the child closes its end: however long a loaded machine takes to
  // make the namespace, the child's report is what is waited for. A child that hangs is left
  // to the test runner's time-out.
  std::string report;
  for (;;) {
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const size_t eol = report.find('\n');
  const std::string head = report.substr(0, eol);
  if (head.rfind("SKIP ", 0) == 0) {
    result.skip_reason = head.substr(5);
  } else if (head != "OK") {
    result.error = head.empty() ? "the child reported nothing" : head;
  } else if (eol != std::string::npos) {
    size_t pos = eol + 1;
    while (pos <= report.size()) {
      const size_t end = std::min(report.find('\n', pos), report.size());
      const std::string line = report.substr(pos, end - pos);
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) result.values[line.substr(0, tab)] = line.substr(tab + 1);
      pos = end + 1;
    }
  }
  return result;
}

}  // namespace ds::test
