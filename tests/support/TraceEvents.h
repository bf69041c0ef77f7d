#pragma once
// The event and detail texts of the trace records a TraceListener received, for tests that
// only care what was traced, not how it was framed.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TraceListener.h"

namespace ds::testing {

struct TraceEvent {
  std::string event;
  std::string detail;
};

inline std::vector<TraceEvent> TraceEvents(const std::vector<TraceListener::Message>& messages) {
  constexpr size_t kWindowHeader = 16;  // message, sender, tag, size
  constexpr size_t kPipeHeader = 12;    // size, command, record size
  constexpr size_t kEventField = 166;
  constexpr size_t kDetailField = 422;
  std::vector<TraceEvent> events;
  for (const TraceListener::Message& message : messages) {
    const size_t start = message.from_pipe ? kPipeHeader : kWindowHeader;
    const std::vector<uint8_t>& bytes = message.bytes;
    if (bytes.size() < start + kDetailField + 256) continue;
    auto field = [&](size_t offset) {
      const uint8_t* text = bytes.data() + start + offset;
      return std::string(text + 1, text + 1 + text[0]);
    };
    events.push_back({field(kEventField), field(kDetailField)});
  }
  return events;
}

}  // namespace ds::testing
