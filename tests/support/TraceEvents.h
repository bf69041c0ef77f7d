#pragma once
// The event and detail texts of the trace records a TraceListener received, for tests that
// only care what was traced, not how it was framed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/trace/UDebug.h"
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

// The trace unmuted and sent to a stand-in viewer while it lives, for a test that checks what
// an operation traced:
//
//   TraceRecorder trace;          // before the operation
//   stream->Open2(...);
//   for (const TraceEvent& e : trace.Events()) ...   // what it traced; the next call the
//                                                    // events sent after this one
class TraceRecorder {
 public:
  TraceRecorder() : FWasMuted(DebuggerMuted.exchange(false)) {
    // A viewer known from an earlier test has gone: a record may be dropped while the trace
    // finds this one, so the start marker is sent again until one arrives.
    for (int attempt = 0; attempt < 5; ++attempt) {
      Debugger().SendEvent(Marker(0));
      if (Arrived(Marker(0))) break;
    }
  }
  ~TraceRecorder() { DebuggerMuted = FWasMuted; }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // The events sent since the start marker or the last call, up to a marker this sends.
  std::vector<TraceEvent> Events() {
    const std::string end = Marker(++FCalls);
    Debugger().SendEvent(end);
    Arrived(end);
    const std::vector<TraceEvent> events = TraceEvents(FListener.Messages());
    const auto to = std::find_if(events.begin(), events.end(),
                                 [&end](const TraceEvent& e) { return e.event == end; });
    auto from = to;
    while (from != events.begin() && !(from - 1)->event.starts_with(kMarker)) --from;
    return {from, to};
  }

 private:
  static constexpr const char* kMarker = "trace recorder mark ";
  static std::string Marker(int number) { return kMarker + std::to_string(number); }

  // Waits until the marker has arrived; false when it never came.
  bool Arrived(const std::string& marker) {
    for (size_t count = FListener.Messages().size();; ++count) {
      const std::vector<TraceListener::Message> messages =
          FListener.WaitForMessages(count, std::chrono::seconds(2));
      const std::vector<TraceEvent> events = TraceEvents(messages);
      if (std::any_of(events.begin(), events.end(),
                      [&marker](const TraceEvent& e) { return e.event == marker; })) {
        return true;
      }
      if (messages.size() < count) return false;
    }
  }

  ScopedRuntimeDir FRuntime;
  TraceListener FListener{FRuntime.path(), TraceListener::Mode::kServe, true, false};
  const bool FWasMuted;
  int FCalls = 0;
};

}  // namespace ds::testing
