#pragma once
// RelaySockets: what a UDP relay on 127.0.0.1 between one client and one server stands on: a
// socket the client sends to, one that faces the server, another facing the client from a
// second port when asked, an eventfd that ends the relay's loop, and the loop's thread. When it
// goes, the loop is told to end and joined, then the sockets close: a relay declares it after
// every member its loop uses. Written on the socket calls, apart from the code under test.
// Made, started and ended by one thread.
//   RelaySockets FSockets{server_port, kBufferBytes};
//   if (FSockets.Ok()) FSockets.Start([this] { Run(); });
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace ds::testing {

// A non-blocking UDP socket bound to 127.0.0.1 on a port the system picks (stored in *port),
// with send and receive buffers of buffer_bytes; -1 when it cannot be made.
int LoopbackSocket(uint16_t* port, int buffer_bytes);

class RelaySockets {
 public:
  // Every socket has send and receive buffers of buffer_bytes; stranger: the second socket
  // facing the client is made too.
  RelaySockets(uint16_t server_port, int buffer_bytes, bool stranger = false);
  ~RelaySockets();
  RelaySockets(const RelaySockets&) = delete;
  RelaySockets& operator=(const RelaySockets&) = delete;

  // False when a socket or the eventfd could not be made; nothing may be relayed then.
  bool Ok() const;
  // Runs loop on the relay's thread. The loop watches StopFd() and returns once it is readable.
  void Start(std::function<void()> loop);

  int ClientFd() const { return FClientFd; }      // faces the client
  int ServerFd() const { return FServerFd; }      // faces the server
  int StrangerFd() const { return FStrangerFd; }  // another port facing the client; -1: none
  int StopFd() const { return FStopFd; }
  uint16_t ClientPort() const { return FClientPort; }  // where the client sends
  const sockaddr_in& Server() const { return FServer; }

 private:
  const bool FWithStranger;
  sockaddr_in FServer{};
  int FClientFd = -1;
  int FServerFd = -1;
  int FStrangerFd = -1;
  int FStopFd = -1;
  uint16_t FClientPort = 0;
  std::thread FThread;
};

}  // namespace ds::testing
