// Fuzz target of concatenated image sets: arbitrary bytes decoded as a .PLC description must
// give a description within the caps that encodes back to an equal one, or a refusal with a
// message; the same bytes loaded as a set file beside a small raw member (and beside the set
// itself, so that sets naming themselves come up) must open or fail cleanly and read within
// the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/concat/ConcatDescription.h"
#include "images/concat/ConcatImageStream.h"

namespace {

void PutLE32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(ds::EncodeConcatDescription({{"m.dd"}, {{0, 0, 2}, {1, 0, 3}, {0, 1, 2}}}));
  seeds.push_back(ds::EncodeConcatDescription({{"set.PLC", "m.dd"}, {{1, 0, 1}, {0, 0, 1}}}));
  seeds.push_back(ds::EncodeConcatDescription({{"..\\x\\m.dd", "/etc/passwd"}, {{1, 0, 1}}}));
  std::vector<uint8_t> odd = {'P', 'L', 'c', 's', 0, 0, 0, 0};
  PutLE32(odd, 1);
  PutLE32(odd, 0xFFFFFFFF);
  PutLE32(odd, 1);
  seeds.push_back(odd);
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Failures are logged to the trace, which needs the process-wide objects.
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;
  static const bool kMember = [] {
    folder.Write("m.dd", std::vector<uint8_t>(512 * 4, 'x'));
    return true;
  }();
  (void)kMember;

  const std::vector<uint8_t> bytes(data, data + size);
  ds::Status status;
  const auto description = ds::DecodeConcatDescription(bytes, status);
  if (description) {
    if (description->names.size() > ds::kMaxConcatNames ||
        description->items.size() > ds::kMaxConcatItems) {
      std::abort();
    }
    ds::Status again;
    const auto round =
        ds::DecodeConcatDescription(ds::EncodeConcatDescription(*description), again);
    if (!round || round->names != description->names || round->items != description->items) {
      std::abort();
    }
    for (const std::string& name : description->names) {
      (void)ds::ResolveConcatMemberName(name, folder.Path().string());
    }
  } else if (status.ok() || status.message().empty()) {
    std::abort();
  }

  const std::string set_path = folder.Write("set.PLC", data, size);
  auto set = ds::CreateDataStream<ds::TConcatImageStream>();
  const bool opened = set->Open2(set_path, nullptr, true, true, false, nullptr);
  if (opened != (set->GetInitStatus() == 0)) std::abort();
  if (opened && set->Size() > 0) {
    std::vector<uint8_t> buffer(4096);
    ds::fuzzing::CheckReadWithin(*set, static_cast<int64_t>(size) * 509 % set->Size(), buffer);
  }
  return 0;
}
