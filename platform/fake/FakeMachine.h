#pragma once
// FakeMachine: machine facts set by the test. Every answer is a public field; a non-ok
// interfaces_status or processes_status makes that listing fail with it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Machine.h"

namespace ds {

class FakeMachine : public Machine {
 public:
  FakeMachine() { operating_system.kernel_name = "Linux"; }

  Status ListInterfaces(std::vector<NetworkInterface>& out) override;
  std::string HostName() override { return host_name; }
  uint32_t EffectiveUserId() override { return effective_user_id; }
  std::vector<std::string> GroupNames() override { return group_names; }
  uint32_t ProcessId() override { return process_id; }
  std::optional<std::string> Environment(std::string_view name) override;
  Status ListProcesses(std::vector<ProcessInfo>& out) override;
  std::string ProgramPath() override { return program_path; }
  std::string InvocationName() override { return invocation_name; }
  bool DebuggerAttached() override { return debugger_attached; }
  std::optional<std::string> MemoryStatus(int& error) override;
  OperatingSystemInfo OperatingSystem() override { return operating_system; }

  std::vector<NetworkInterface> interfaces;
  Status interfaces_status;
  std::string host_name = "fakehost";
  uint32_t effective_user_id = 1000;
  std::vector<std::string> group_names;
  uint32_t process_id = 100;
  std::map<std::string, std::string, std::less<>> environment;
  std::vector<ProcessInfo> processes;
  Status processes_status;
  std::string program_path = "/opt/fake/bin/fakeprogram";
  std::string invocation_name = "fakeprogram";
  bool debugger_attached = false;
  std::optional<std::string> memory_status;  // nullopt: the table cannot be read
  int memory_error = 2;                      // the error number given then (ENOENT)
  OperatingSystemInfo operating_system;      // kernel "Linux", nothing else known
};

}  // namespace ds
