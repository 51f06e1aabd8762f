// The socket logic shared by Linux and Windows: address texts, resolution,
// creating, binding and connecting sockets, and the close protocol.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/ipv4_mapped.h"
#include "platform/common/socket_sys.h"

namespace platform {
namespace detail {
namespace {

// An endpoint with len 0 counts too, since all_of over an empty range is true; Listen and Dial
// rely on this for texts without a host, such as ":53".
bool isUnspecified(const UdpEndpoint& ep) {
  return std::all_of(ep.addr.begin(), ep.addr.begin() + ep.len, [](std::uint8_t b) { return b == 0; });
}

talvex::Error addrError(std::string_view text, std::string_view why) {
  return talvex::Error(fmt::format("address {}: {}", text, why));
}

// A port text: empty is 0, digits are a number up to 65535, anything else
// a service name of the system's services list.
talvex::Error parsePort(std::string_view text, std::uint16_t& port) {
  port = 0;
  if (text.empty()) return {};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // "65536" parses but fails the range check, while a number too long for unsigned long is
    // caught through ec.
    if (ec != std::errc() || end != text.data() + text.size() || v > 65535) {
      return addrError(text, "invalid port");
    }
    port = static_cast<std::uint16_t>(v);
    return {};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  std::string service(text);
  if (getaddrinfo(nullptr, service.c_str(), &hints, &res) != 0 || res == nullptr) {
    return talvex::Error(fmt::format("lookup udp/{}: unknown port", text));
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, std::min(sizeof ss, static_cast<std::size_t>(res->ai_addrlen)));
  freeaddrinfo(res);
  port = FromSockaddr(ss).port;
  return {};
}

}  // namespace

namespace {
std::string opPrefix(std::string_view op, const UdpEndpoint* source, const UdpEndpoint* addr) {
  std::string out = fmt::format("{} udp", op);
  if (source != nullptr || addr != nullptr) out += ' ';
  if (source != nullptr) out += EndpointText(*source);
  if (source != nullptr && addr != nullptr) out += "->";
  if (addr != nullptr) out += EndpointText(*addr);
  return out;
}
}  // namespace

talvex::Error OpError(std::string_view op, const UdpEndpoint* source, const UdpEndpoint* addr,
                      std::string_view call, int code) {
  return talvex::Error(fmt::format("{}: {}: {}", opPrefix(op, source, addr), call, SocketErrorText(code)));
}

talvex::Error ClosedError(std::string_view op, const UdpEndpoint* source, const UdpEndpoint* addr) {
  return talvex::Error(opPrefix(op, source, addr) + ": use of closed network connection");
}

// Fills out for a socket of the given family, which may differ from the form of ep. The returned
// length is that of the family's own structure, as bind and connect expect, not the size of
// sockaddr_storage. An endpoint with len 0 leaves the address zero, which means any local address.
socklen_t ToSockaddr(const UdpEndpoint& ep, int family, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ep.port);
    if (ep.len == 4) std::memcpy(&sin->sin_addr, ep.addr.data(), 4);
    // The IPv4 part of a mapped address is its last four bytes.
    if (ep.len == 16) std::memcpy(&sin->sin_addr, ep.addr.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ep.port);
  sin6->sin6_scope_id = ep.zone;
  if (ep.len == 16) std::memcpy(&sin6->sin6_addr, ep.addr.data(), 16);
  if (ep.len == 4 && !isUnspecified(ep)) {
    std::uint8_t* a = reinterpret_cast<std::uint8_t*>(&sin6->sin6_addr);
    std::memcpy(a, talvex::kIPv4MappedPrefix, sizeof talvex::kIPv4MappedPrefix);
    std::memcpy(a + 12, ep.addr.data(), 4);
  }
  return sizeof(sockaddr_in6);
}

// The reverse of ToSockaddr, except that mapped addresses come back with len 4. A family other
// than the two handled here yields a default endpoint.
UdpEndpoint FromSockaddr(const sockaddr_storage& sa) {
  UdpEndpoint ep;
  if (sa.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa);
    std::memcpy(ep.addr.data(), &sin->sin_addr, 4);
    ep.len = 4;
    ep.port = ntohs(sin->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    const auto* a = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
    ep.port = ntohs(sin6->sin6_port);
    if (talvex::IsIPv4Mapped({a, 16})) {
      // A dual-stack socket reports IPv4 senders in mapped form; one sender
      // must have one form whichever socket saw it.
      std::memcpy(ep.addr.data(), a + 12, 4);
      ep.len = 4;
    } else {
      std::memcpy(ep.addr.data(), a, 16);
      ep.len = 16;
      ep.zone = sin6->sin6_scope_id;
    }
  }
  return ep;
}

}  // namespace detail

std::string EndpointText(const UdpEndpoint& ep) {
  // Without an address only the port is shown, as ":53".
  if (ep.len != 4 && ep.len != 16) return fmt::format(":{}", ep.port);
  char buf[INET6_ADDRSTRLEN] = {};
  if (ep.len == 4) {
    inet_ntop(AF_INET, ep.addr.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, ep.port);
  }
  inet_ntop(AF_INET6, ep.addr.data(), buf, sizeof buf);
  if (ep.zone != 0) return fmt::format("[{}%{}]:{}", buf, ep.zone, ep.port);
  return fmt::format("[{}]:{}", buf, ep.port);
}

talvex::Error SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (text.empty()) return {};
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return detail::addrError(text, "missing port in address");
  std::string_view h;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return detail::addrError(text, "missing ']' in address");
    if (close + 1 == text.size()) return detail::addrError(text, "missing port in address");
    // The port's colon must directly follow the bracket. In "[::1]:5:6" the bracket ends at index
    // 4 but the last colon is at 7, so the text has too many colons; "[::1]x:5" has no port where
    // one is due.
    if (close + 1 != colon) {
      return detail::addrError(
          text, text[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    h = text.substr(1, close - 1);
    if (text.find('[', 1) != std::string_view::npos)
      return detail::addrError(text, "unexpected '[' in address");
    if (text.find(']', close + 1) != std::string_view::npos) {
      return detail::addrError(text, "unexpected ']' in address");
    }
  } else {
    h = text.substr(0, colon);
    // An IPv6 address needs brackets: in "::1:53" nothing tells the port from the address.
    if (h.find(':') != std::string_view::npos) return detail::addrError(text, "too many colons in address");
    if (text.find_first_of("[]") != std::string_view::npos) {
      return detail::addrError(text, text.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                                              : "unexpected ']' in address");
    }
  }
  host.assign(h);
  port.assign(text.substr(colon + 1));
  return {};
}

talvex::Error ResolveUdpAddr(std::string_view text, UdpEndpoint& out) {
  // Must come before the lookups here and in parsePort. Dial has no such call of its own and
  // relies on this one.
  detail::InitSockets();
  out = UdpEndpoint{};
  std::string host, portText;
  if (auto err = SplitHostPort(text, host, portText)) return err;
  if (auto err = detail::parsePort(portText, out.port)) return err;
  // The port is already in out, so ":53" succeeds with no address; the caller decides what that
  // stands for.
  if (host.empty()) return {};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return talvex::Error(fmt::format("lookup {}: {}", host, detail::LookupErrorText(rc)));
  }
  // Like the "udp" network of a Go-style resolver: a name with IPv4
  // addresses gives the first of those, else the first IPv6 address.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  // The chosen address is copied out because pick points into the list that freeaddrinfo releases.
  sockaddr_storage ss{};
  if (pick != nullptr) {
    std::memcpy(&ss, pick->ai_addr, std::min(sizeof ss, static_cast<std::size_t>(pick->ai_addrlen)));
  }
  freeaddrinfo(res);
  if (pick == nullptr) return detail::addrError(host, "no suitable address found");
  // The lookup was made without a service, so FromSockaddr overwrites the port with the lookup's
  // own; the parsed one is kept aside and put back below.
  std::uint16_t port = out.port;
  out = detail::FromSockaddr(ss);
  if (ss.ss_family == AF_INET6 && out.len == 4) {
    // The text named a mapped address: keep it in the form it was given.
    out.len = 16;
    std::memcpy(out.addr.data(), &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
  }
  out.port = port;
  return {};
}

namespace {

// A new socket of the family, prepared for the close protocol.
std::unique_ptr<UdpSocket::Impl> openSocket(int family, int& code) {
  auto impl = std::make_unique<UdpSocket::Impl>();
  impl->fd = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (impl->fd == detail::kNoSocket) {
    code = detail::LastSocketError();
    return nullptr;
  }
  if (!impl->prepare(code)) {
    // Impl has no destructor that closes fd, so each failure path after the socket exists must
    // call release itself.
    impl->release();
    return nullptr;
  }
  return impl;
}

// Asks the system for the bound address, which is how a socket bound to port 0 learns the port it
// was given. If the query fails, the endpoint is a default one and the socket is still used.
UdpEndpoint localOf(detail::SocketHandle fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return detail::FromSockaddr(ss);
}

}  // namespace

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() {
  Close();
}

std::shared_ptr<UdpSocket> UdpSocket::Listen(const UdpEndpoint& local, talvex::Error& err) {
  detail::InitSockets();
  err = {};
  bool wildcard = detail::isUnspecified(local);
  int code = 0;
  std::unique_ptr<Impl> impl;
  int family = local.len == 16 ? AF_INET6 : AF_INET;
  if (wildcard) {
    // All local addresses: one dual-stack socket takes IPv4 and IPv6 alike;
    // where the system has no IPv6, a plain IPv4 socket.
    impl = openSocket(AF_INET6, code);
    if (impl) {
      // The option has to be cleared before bind; its default differs between systems, and when
      // set the socket would take IPv6 only.
      int off = 0;
      if (setsockopt(impl->fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) ==
          0) {
        family = AF_INET6;
      } else {
        impl->release();
        impl.reset();
      }
    }
  }
  if (!impl) impl = openSocket(family, code);
  if (!impl) {
    err = detail::OpError("listen", nullptr, &local, "socket", code);
    return nullptr;
  }
  sockaddr_storage ss{};
  socklen_t len = detail::ToSockaddr(local, family, ss);
  if (bind(impl->fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // The code is read before release, whose own system calls could replace it.
    code = detail::LastSocketError();
    impl->release();
    err = detail::OpError("listen", nullptr, &local, "bind", code);
    return nullptr;
  }
  // Read back rather than copied from local, so that a chosen port and the dual-stack form show
  // up.
  impl->local = localOf(impl->fd);
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

std::shared_ptr<UdpSocket> UdpSocket::Dial(std::string_view text, talvex::Error& err,
                                           std::uint16_t localPort) {
  err = {};
  UdpEndpoint remote;
  if (auto rerr = ResolveUdpAddr(text, remote)) {
    err = talvex::Error(fmt::format("dial udp: {}", rerr.message()));
    return nullptr;
  }
  if (detail::isUnspecified(remote)) {
    // No host, or the unspecified address: the local system.
    bool v6 = remote.len == 16;
    remote.addr = {};
    if (v6) {
      remote.addr[15] = 1;
    } else {
      remote.len = 4;
      remote.addr[0] = 127;
      remote.addr[3] = 1;
    }
  }
  int family = remote.len == 16 ? AF_INET6 : AF_INET;
  int code = 0;
  auto impl = openSocket(family, code);
  if (!impl) {
    err = detail::OpError("dial", nullptr, &remote, "socket", code);
    return nullptr;
  }
  if (localPort != 0) {
    // Only the port is fixed; the system picks the local address when the socket is connected.
    UdpEndpoint local;
    local.port = localPort;
    sockaddr_storage ls{};
    socklen_t llen = detail::ToSockaddr(local, family, ls);
    if (bind(impl->fd, reinterpret_cast<const sockaddr*>(&ls), llen) != 0) {
      code = detail::LastSocketError();
      impl->release();
      err = detail::OpError("dial", &local, &remote, "bind", code);
      return nullptr;
    }
  }
  sockaddr_storage ss{};
  socklen_t len = detail::ToSockaddr(remote, family, ss);
  // For UDP this sends nothing. It sets the peer, so that the system passes on only datagrams from
  // remote, and it settles the local address that localOf reads next.
  if (connect(impl->fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    code = detail::LastSocketError();
    impl->release();
    err = detail::OpError("dial", nullptr, &remote, "connect", code);
    return nullptr;
  }
  impl->local = localOf(impl->fd);
  impl->remote = remote;
  impl->connected = true;
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

talvex::Error UdpSocket::SetReadBuffer(int bytes) {
  // Holds fd open until the function returns; Close waits for it. The check must come before fd is
  // touched.
  detail::SocketUse use(*impl_);
  if (!use.ok()) return detail::ClosedError("set", &impl_->local, nullptr);
  if (setsockopt(impl_->fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) !=
      0) {
    return detail::OpError("set", &impl_->local, nullptr, "setsockopt", detail::LastSocketError());
  }
  return {};
}

// Safe to call repeatedly: a second caller waits on closeMu until the first has finished, then
// finds released set. The order matters: closed turns new calls away, wake ends those already
// waiting, and fd is released only when busy is 0. A thread that still holds a SocketUse on this
// socket must not call it, since busy would never reach 0.
void UdpSocket::Close() {
  if (!impl_) return;
  std::lock_guard lock(impl_->closeMu);
  if (impl_->released) return;
  impl_->closed.store(true);
  impl_->wake();
  {
    std::unique_lock idle(impl_->idleMu);
    impl_->idle.wait(idle, [this] { return impl_->busy.load() == 0; });
  }
  impl_->release();
  impl_->released = true;
}

std::uint32_t UdpSocket::DroppedSoFar() const {
  // Relaxed is enough, as the count orders no other data.
  return impl_->drops.load(std::memory_order_relaxed);
}

UdpEndpoint UdpSocket::LocalEndpoint() const {
  // Needs no SocketUse: it does not touch fd, and local was set before the socket was handed out,
  // so it also answers after Close.
  return impl_->local;
}

}  // namespace platform
