/*
 * Answers machine queries from public fields that the test fills in; each listing fails with its
 * status when that status is not ok.
 */
#include "platform/fake/FakeMachine.h"

namespace ds {

Status FakeMachine::ListInterfaces(std::vector<NetworkInterface>& out) {
  // out is cleared first, so a failed listing leaves it empty.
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

std::optional<std::string> FakeMachine::MemoryStatus(int& error) {
  // error is 0 whenever a table is set; memory_error is used only when memory_status is nullopt.
  error = memory_status ? 0 : memory_error;
  return memory_status;
}

}  // namespace ds
