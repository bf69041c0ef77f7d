#pragma once
// TraceTransport: how debug-trace records reach a trace viewer on this machine. The viewer
// offers two endpoints: a "window" that takes whole messages on a kept connection, and a
// "pipe" that serves one request-and-answer transaction per connection. The Linux
// implementation uses Unix-domain sockets in the user's runtime folder and talks only to a
// listener of the same user. Nothing here waits longer than the time-out it is given.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ds {

// A connected viewer window. Safe from any thread; a message is delivered whole or not at all.
class TraceViewer {
 public:
  enum class SendResult {
    kSent,
    kDropped,  // this message could not go (too large); the viewer is still usable
    kFailed,   // the viewer did not take the message in time, or failed otherwise
    kGone,     // the viewer had closed its end (it ended or restarted); nothing was waited for
  };
  virtual ~TraceViewer() = default;
  // Sends one message, waiting at most timeout_ms for room.
  virtual SendResult Send(std::span<const uint8_t> message, uint32_t timeout_ms) = 0;
  // Sends one message only if it can go at once.
  virtual SendResult Post(std::span<const uint8_t> message) = 0;
};

// One pipe connection, used for one transaction by one thread.
class TracePipe {
 public:
  virtual ~TracePipe() = default;
  // Writes the request, then reads an answer of at most answer_capacity bytes and discards
  // it; the whole exchange takes at most timeout_ms. False when the request could not be
  // written in time.
  virtual bool Transact(std::span<const uint8_t> request, uint32_t timeout_ms,
                        size_t answer_capacity) = 0;
};

class TraceTransport {
 public:
  virtual ~TraceTransport() = default;
  // Looks the viewer window up without waiting: null when none of this user listens.
  virtual std::shared_ptr<TraceViewer> FindViewer() = 0;
  // Connects to the viewer's pipe, waiting at most wait_ms: null when there is none, it
  // stays busy, or it belongs to another user.
  virtual std::unique_ptr<TracePipe> OpenPipe(uint32_t wait_ms) = 0;
  // Writes one line of text to the system debug output.
  virtual void WriteDebugOutput(std::string_view line) = 0;
};

// The Linux transport (runtime-folder sockets, standard error as debug output); holds no state.
TraceTransport& DefaultTraceTransport();

}  // namespace ds
