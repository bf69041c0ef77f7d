#include "platform/fake/FakeMachine.h"

namespace ds {

Status FakeMachine::ListInterfaces(std::vector<NetworkInterface>& out) {
  out.clear();
  if (!interfaces_status.ok()) return interfaces_status;
  out = interfaces;
  return Status::Ok();
}

std::optional<std::string> FakeMachine::Environment(std::string_view name) {
  const auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

Status FakeMachine::ListProcesses(std::vector<ProcessInfo>& out) {
  out.clear();
  if (!processes_status.ok()) return processes_status;
  out = processes;
  return Status::Ok();
}

}  // namespace ds
