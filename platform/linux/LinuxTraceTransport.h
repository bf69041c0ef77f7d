#pragma once
// The debug trace on Linux: the viewer "window" is a SOCK_SEQPACKET socket (one message per
// packet, kept connection) and the viewer "pipe" a SOCK_STREAM socket (one transaction per
// connection), both path sockets in the folder below the user's runtime folder. A listener is
// used only when the kernel reports (SO_PEERCRED) that it runs as the allowed user. The
// system debug output is standard error.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/TraceTransport.h"

namespace ds {

inline constexpr std::string_view kTraceFolderName = "pellium";
inline constexpr std::string_view kTraceViewerSocketName = "debugger.win";
inline constexpr std::string_view kTracePipeSocketName = "debugger.pipe";

// The folder of the viewer's endpoints, resolved at each call: $XDG_RUNTIME_DIR/pellium, or
// /run/user/<uid>/pellium when the variable is unset or not an absolute path.
std::string TraceEndpointFolder();

// Safe from any thread.
class LinuxTraceTransport : public TraceTransport {
 public:
  // Only a listener running as this process's effective user is used.
  LinuxTraceTransport();
  // Only a listener running as allowed_uid is used.
  explicit LinuxTraceTransport(uint32_t allowed_uid) : FAllowedUid(allowed_uid) {}

  std::shared_ptr<TraceViewer> FindViewer() override;
  std::unique_ptr<TracePipe> OpenPipe(uint32_t wait_ms) override;
  void WriteDebugOutput(std::string_view line) override;

 private:
  const uint32_t FAllowedUid;
};

}  // namespace ds
