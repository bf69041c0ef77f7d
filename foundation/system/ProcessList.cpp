#include "foundation/system/ProcessList.h"

#include <vector>

#include "foundation/core/Exceptions.h"

namespace ds {

void TProcessList::CreateSnapshot() {
  // A second snapshot replaces the first instead of meeting its process ids again.
  FProcessEntryList.clear();
  std::vector<ProcessInfo> processes;
  const Status status = FMachine.ListProcesses(processes);
  if (!status.ok()) throw Exception(status.message());
  for (ProcessInfo& process : processes) {
    const uint32_t pid = process.pid;
    FProcessEntryList.try_emplace(pid, std::move(process));
  }
}

const ProcessInfo* TProcessList::FindProcess(uint32_t process_id) const {
  const auto it = FProcessEntryList.find(process_id);
  return it == FProcessEntryList.end() ? nullptr : &it->second;
}

}  // namespace ds
