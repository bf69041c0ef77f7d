#pragma once
// TProcessList: a snapshot of the running processes keyed by process id. Short-lived: create,
// take the snapshot, look processes up, free. One thread at a time.
#include <cstdint>
#include <unordered_map>

#include "platform/Machine.h"

namespace ds {

class TProcessList {
 public:
  explicit TProcessList(Machine& machine = DefaultMachine()) : FMachine(machine) {}

  // Replaces the stored entries by a copy of every running process. Raises ds::Exception with
  // the system's reason when the processes cannot be listed.
  void CreateSnapshot();
  // The stored entry of that process; nullptr when the snapshot does not hold it.
  const ProcessInfo* FindProcess(uint32_t process_id) const;

 private:
  Machine& FMachine;
  std::unordered_map<uint32_t, ProcessInfo> FProcessEntryList;
};

}  // namespace ds
