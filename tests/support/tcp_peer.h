#pragma once

// A raw TCP client on the loopback interface, for tests that play a peer
// the HTTP client libraries would never be: one that connects and says
// nothing, or sends a request a byte at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

class TcpPeer {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether that worked.
  explicit TcpPeer(std::uint16_t port);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool connected() const { return fd_ != kNone; }
  // False once the peer has gone (or the send failed otherwise).
  bool send(std::string_view bytes);
  // Waits up to limit for the server to close the connection; true when it
  // did, with what it sent before in received (when given).
  bool closedWithin(std::chrono::milliseconds limit, std::string* received = nullptr);

 private:
  static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};
  std::uintptr_t fd_ = kNone;
};

// Lifts this process's limit of open descriptors to at least n where the
// system allows it (Linux); false when it stays below.
bool AllowOpenFiles(std::size_t n);

}  // namespace testsupport
