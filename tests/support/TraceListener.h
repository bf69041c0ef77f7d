#pragma once
// TraceListener: a stand-in trace viewer for tests. It binds the viewer's window socket
// (packets) and pipe socket (one request and answer per connection) in the trace folder of
// a runtime folder, and collects every message that arrives, byte for byte.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ds::testing {

// A fresh runtime folder, named by XDG_RUNTIME_DIR while the object lives.
class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir();
  ~ScopedRuntimeDir();
  ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
  ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;
  const std::string& path() const { return FPath; }

 private:
  std::string FPath;
  std::string FOldValue;
  bool FHadOldValue = false;
};

class TraceListener {
 public:
  enum class Mode {
    kServe,        // accept, read everything, answer pipe requests
    kNeverRead,    // accept connections, never read from them
    kNeverAccept,  // listen, never accept
  };
  struct Message {
    bool from_pipe = false;
    std::vector<uint8_t> bytes;
  };

  // Binds the endpoints in runtime_dir/pellium (made 0700 when missing) and starts serving.
  explicit TraceListener(const std::string& runtime_dir, Mode mode = Mode::kServe,
                         bool window = true, bool pipe = true);
  // Stops, closes every connection and removes the endpoints.
  ~TraceListener();
  TraceListener(const TraceListener&) = delete;
  TraceListener& operator=(const TraceListener&) = delete;

  // Waits until at least count messages arrived or the time-out passed; returns all so far.
  std::vector<Message> WaitForMessages(size_t count, std::chrono::milliseconds timeout);
  // The messages so far, without waiting.
  std::vector<Message> Messages();
  // Connections accepted so far on the window socket.
  size_t WindowConnections();

 private:
  void Serve(std::stop_token stop);
  void Add(Message message);

  const Mode FMode;
  std::string FWindowPath;
  std::string FPipePath;
  int FWindowFd = -1;
  int FPipeFd = -1;
  std::mutex FLock;  // guards FMessages and FWindowConnections
  std::condition_variable FArrived;
  std::vector<Message> FMessages;
  size_t FWindowConnections = 0;
  std::jthread FThread;  // serves until stopped by the destructor
};

// Little-endian reads from a received message (0 past its end).
uint32_t MessageLE32(const std::vector<uint8_t>& bytes, size_t offset);
uint16_t MessageLE16(const std::vector<uint8_t>& bytes, size_t offset);

}  // namespace ds::testing
