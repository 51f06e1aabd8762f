// Linux side of the UDP sockets. A close from another thread wakes a
// blocked recvfrom through shutdown(): closing the descriptor alone would
// leave the receive waiting, and its number could meanwhile be given to a
// new socket.

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/common/socket_sys.h"

namespace platform {
namespace detail {

void InitSockets() {}

int LastSocketError() {
  return errno;
}

std::string SocketErrorText(int code) {
  char buf[256] = {};
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string out = text != nullptr ? text : "unknown error";
  // The system's texts start with a capital; error chains read better in
  // lower case ("bind: address already in use").
  if (out.size() > 1 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

std::string LookupErrorText(int code) {
  if (code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  if (code == EAI_SYSTEM) return SocketErrorText(errno);
  return gai_strerror(code);
}

void CloseSocketHandle(SocketHandle s) {
  ::close(s);
}

}  // namespace detail

bool UdpDropsCounted() {
  return true;
}

bool UdpSocket::Impl::prepare(int&) {
  // Every received datagram then carries the socket's drop count. A kernel
  // without the option just never sends it: not a reason to fail.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  return true;
}

void UdpSocket::Impl::wake() {
  // On an unconnected datagram socket shutdown() reports ENOTCONN, yet it
  // still marks the socket shut and wakes every waiting receive.
  ::shutdown(fd, SHUT_RDWR);
}

void UdpSocket::Impl::release() {
  if (fd != detail::kNoSocket) detail::CloseSocketHandle(fd);
  fd = detail::kNoSocket;
}

bool UdpSocket::Receive(std::span<std::uint8_t> buf, std::size_t& n, UdpEndpoint& from, talvex::Error& err) {
  n = 0;
  detail::SocketUse use(*impl_);
  auto closedError = [&] {
    err = detail::ClosedError("read", &impl_->local, nullptr);
    return false;
  };
  if (!use.ok()) return closedError();
  for (;;) {
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(impl_->fd, &msg, 0);
    const socklen_t len = msg.msg_namelen;
    // After shutdown() a receive returns 0 without a sender: that is the
    // close, not an empty datagram.
    if (impl_->closed.load() && (got <= 0 || len == 0)) return closedError();
    if (got >= 0) {
      n = static_cast<std::size_t>(got);
      from = detail::FromSockaddr(ss);
      // The count comes only once the socket has dropped something.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          std::uint32_t drops = 0;
          std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
          impl_->drops.store(drops, std::memory_order_relaxed);
        }
      }
      return true;
    }
    int code = errno;
    if (code == EINTR) continue;
    err = detail::OpError("read", &impl_->local, nullptr, "recvfrom", code);
    return false;
  }
}

std::size_t UdpSocket::Send(std::span<const std::uint8_t> buf, talvex::Error& err) {
  detail::SocketUse use(*impl_);
  const UdpEndpoint* remote = impl_->connected ? &impl_->remote : nullptr;
  if (!use.ok()) {
    err = detail::ClosedError("write", &impl_->local, remote);
    return 0;
  }
  for (;;) {
    ssize_t sent = ::send(impl_->fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      err = {};
      return static_cast<std::size_t>(sent);
    }
    int code = errno;
    if (code == EINTR) continue;
    err = detail::OpError("write", &impl_->local, remote, "write", code);
    return 0;
  }
}

}  // namespace platform
