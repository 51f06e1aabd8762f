#pragma once

// A TCP server on one local address for exchanges of one short request and
// one short answer (the control API). A single thread waits on every
// connection at once, and a connection only holds a slot, never a thread,
// so idle or slow peers cannot keep an honest request from being read: the
// whole request must arrive within a deadline, the slots are bounded in
// number overall and per peer address, and when they are all taken the
// connection that has shown the least (idle ones first, then the oldest)
// makes room for the newcomer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct ShortExchangeLimits {
  std::size_t maxConnections = 64;
  std::size_t maxPerAddress = 16;
  // From accepting a connection to the last byte of its request.
  std::chrono::milliseconds requestDeadline{2000};
  // A connection that has sent this much without a complete request is
  // closed.
  std::size_t maxRequest = 16 * 1024;
  // After the answer, what the peer still sends is read and dropped for at
  // most this long before closing, so that the close does not reset the
  // connection before the peer has read the answer.
  std::chrono::milliseconds linger{1000};
};

class ShortExchangeServer {
 public:
  // Given every byte a connection has sent so far: the whole answer once
  // they hold a complete request, else nothing (wait for more). Called on
  // the serving thread.
  using Handler = std::function<std::optional<std::string>(std::string_view received)>;

  explicit ShortExchangeServer(ShortExchangeLimits limits = {});
  ~ShortExchangeServer();
  ShortExchangeServer(const ShortExchangeServer&) = delete;
  ShortExchangeServer& operator=(const ShortExchangeServer&) = delete;

  // Binds and listens on host (an IPv4 address text) and port. Empty on
  // success, else the failed call and the system's reason ("bind: address
  // already in use").
  std::string Listen(const std::string& host, std::uint16_t port);
  // The port listened on (the system's choice for port 0).
  std::uint16_t Port() const;

  // Serves until Stop: empty then, else why waiting on the sockets failed.
  // All connections are closed when it returns.
  std::string Serve(const Handler& handler);

  // Makes Serve return within a tenth of a second, or at once when it has
  // not begun. Any thread, any number of times.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopping_{false};
};

}  // namespace platform
