/*
 * Converts IPv4 addresses between host-order numbers and dotted-quad text, and sends an answer
 * through a binding's socket.
 */
#include "platform/UdpSocket.h"

#include <fmt/format.h>

namespace ds {

std::string IpToText(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

std::optional<uint32_t> IpFromText(std::string_view text) {
  uint32_t ip = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    uint32_t value = 0;
    size_t digits = 0;
    // At most four digits are read, so a long run stops early and the check below rejects it:
    // "0255" reads four digits and fails.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    ip = (ip << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return ip;
}

bool UdpBinding::Send(std::span<const uint8_t> datagram) const {
  return socket != nullptr && socket->SendTo(peer, local_ip, datagram);
}

}  // namespace ds
