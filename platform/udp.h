#pragma once

// UDP sockets for the flow intake: resolving an address text the way the
// "udp" network of a Go-style resolver does, a bound listening socket, and a
// connected sending socket. Error values carry readable texts such as
// "listen udp 127.0.0.1:2055: bind: address already in use".

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// An address and port. len 0 is the unspecified address ("all local
// addresses" to bind, the local system to connect to); 4 is IPv4, 16 IPv6.
struct UdpEndpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t len = 0;
  std::uint16_t port = 0;
  std::uint32_t zone = 0;  // IPv6 scope index, 0 when none

  std::span<const std::uint8_t> bytes() const { return {addr.data(), len}; }
  friend bool operator==(const UdpEndpoint& a, const UdpEndpoint& b) {
    return a.len == b.len && a.port == b.port && a.zone == b.zone && a.addr == b.addr;
  }
};

// "192.0.2.1:2055", "[2001:db8::1]:2055", ":2055" for the unspecified address.
std::string EndpointText(const UdpEndpoint& ep);

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" without resolving
// anything. An empty text gives an empty host and port.
talvex::Error SplitHostPort(std::string_view text, std::string& host, std::string& port);

// Resolves an address text as a "udp" address: an empty host (and the empty
// text) is the unspecified address; the port may be empty (0), decimal or a
// service name; a host name resolves to its first IPv4 address, else its
// first IPv6 address.
talvex::Error ResolveUdpAddr(std::string_view text, UdpEndpoint& out);

// Whether this system tells a receiver how many datagrams it dropped on a
// socket (Linux does; Windows has no such counter).
bool UdpDropsCounted();

// Room for several datagrams, made once and filled by each
// UdpSocket::ReceiveBatch: a receive loop then allocates nothing per
// datagram. Where the system has no call that takes several datagrams at
// once (Windows), it holds one.
class UdpBatch {
 public:
  // Up to count datagrams of up to size bytes each (a longer one is cut).
  UdpBatch(std::size_t count, std::size_t size);
  ~UdpBatch();
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // The datagrams of the last receive, in order of arrival.
  std::size_t size() const { return filled_; }
  std::span<const std::uint8_t> datagram(std::size_t i) const {
    return {bytes_.data() + i * slotSize_, lengths_[i]};
  }
  const UdpEndpoint& sender(std::size_t i) const { return senders_[i]; }
  // How many datagrams one receive can take here.
  std::size_t capacity() const { return lengths_.size(); }

  struct Sys;  // the system's view of the buffers

 private:
  friend class UdpSocket;
  std::size_t slotSize_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> lengths_;
  std::vector<UdpEndpoint> senders_;
  std::size_t filled_ = 0;
  std::unique_ptr<Sys> sys_;
};

class UdpSocket {
 public:
  // Binds a new socket to local. The unspecified address listens on all
  // local addresses of both families where the system allows it.
  static std::shared_ptr<UdpSocket> Listen(const UdpEndpoint& local, talvex::Error& err);
  // Resolves text and connects a new socket to it; an unspecified host
  // means the local system.
  // A non-zero localPort binds the sending side to that port first (a
  // sender that must look like one exporter).
  static std::shared_ptr<UdpSocket> Dial(std::string_view text, talvex::Error& err,
                                         std::uint16_t localPort = 0);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Asks the system for a receive buffer of this many bytes.
  talvex::Error SetReadBuffer(int bytes);

  // Waits for one datagram and copies it into buf; a longer datagram is cut
  // to buf.size() (the rest is lost). On success n is the copied length and
  // from the sender (IPv4-mapped senders come back as 4-byte addresses).
  // Fails at once when the socket is closed, also from another thread while
  // waiting.
  bool Receive(std::span<std::uint8_t> buf, std::size_t& n, UdpEndpoint& from, talvex::Error& err);

  // Waits for one datagram as Receive does, then takes those already
  // waiting behind it, up to the batch's capacity, without waiting again.
  // On success the batch holds at least one datagram. A close ends the
  // batch before the datagrams that follow it.
  bool ReceiveBatch(UdpBatch& batch, talvex::Error& err);

  // Datagrams the system dropped on this socket because its receive buffer
  // was full, as the last receive learned it: a running count since the
  // socket was made, wrapping at 2^32. Always 0 where the system does not
  // tell (see UdpDropsCounted).
  std::uint32_t DroppedSoFar() const;

  // Writes buf as one datagram on a connected socket; returns the number of
  // bytes written (0 on failure, with err set).
  std::size_t Send(std::span<const std::uint8_t> buf, talvex::Error& err);

  // Closes the socket. Safe from any thread, more than once, and while
  // another thread waits in Receive: that wait ends with an error. When Close
  // returns the address is free to bind again; the object itself stays usable
  // (every call fails) until its last owner lets go.
  void Close();

  UdpEndpoint LocalEndpoint() const;

  struct Impl;

 private:
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
