// Linux side of the UDP sockets. A close from another thread wakes a
// blocked recvfrom through shutdown(): closing the descriptor alone would
// leave the receive waiting, and its number could meanwhile be given to a
// new socket.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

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

namespace {

// Room for the one control message asked for: the drop count.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(std::uint32_t));

// The count comes only once the socket has dropped something.
void takeDropCount(msghdr& msg, std::atomic<std::uint32_t>& drops) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t count = 0;
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      drops.store(count, std::memory_order_relaxed);
    }
  }
}

}  // namespace

// The message headers of a batch, pointing into its buffers once and for all;
// a receive only resets the lengths the system overwrote.
struct UdpBatch::Sys {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> names;
  struct alignas(cmsghdr) Control {
    char bytes[kControlSize];
  };
  std::vector<Control> controls;
};

UdpBatch::UdpBatch(std::size_t count, std::size_t size)
    : slotSize_(size),
      bytes_(std::max<std::size_t>(count, 1) * size),
      lengths_(std::max<std::size_t>(count, 1)),
      senders_(lengths_.size()),
      sys_(std::make_unique<Sys>()) {
  const std::size_t n = lengths_.size();
  sys_->msgs.resize(n);
  sys_->iovs.resize(n);
  sys_->names.resize(n);
  sys_->controls.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    sys_->iovs[i] = iovec{bytes_.data() + i * size, size};
    msghdr& h = sys_->msgs[i].msg_hdr;
    h.msg_name = &sys_->names[i];
    h.msg_iov = &sys_->iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = sys_->controls[i].bytes;
  }
}

UdpBatch::~UdpBatch() = default;

bool UdpSocket::ReceiveBatch(UdpBatch& batch, talvex::Error& err) {
  batch.filled_ = 0;
  detail::SocketUse use(*impl_);
  auto closedError = [&] {
    err = detail::ClosedError("read", &impl_->local, nullptr);
    return false;
  };
  if (!use.ok()) return closedError();
  std::vector<mmsghdr>& msgs = batch.sys_->msgs;
  for (;;) {
    for (mmsghdr& m : msgs) {
      m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      m.msg_hdr.msg_controllen = kControlSize;
      m.msg_hdr.msg_flags = 0;
      m.msg_len = 0;
    }
    // Waits for the first datagram only; the rest are those already queued.
    const int got =
        ::recvmmsg(impl_->fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_WAITFORONE, nullptr);
    if (got < 0) {
      const int code = errno;
      if (impl_->closed.load()) return closedError();
      if (code == EINTR) continue;
      err = detail::OpError("read", &impl_->local, nullptr, "recvfrom", code);
      return false;
    }
    const bool closed = impl_->closed.load();
    std::size_t kept = 0;
    for (; kept < static_cast<std::size_t>(got); ++kept) {
      msghdr& h = msgs[kept].msg_hdr;
      // After shutdown() every receive returns 0 bytes without a sender:
      // that is the close, not an empty datagram.
      if (closed && h.msg_namelen == 0) break;
      batch.lengths_[kept] = msgs[kept].msg_len;
      batch.senders_[kept] = detail::FromSockaddr(batch.sys_->names[kept]);
      takeDropCount(h, impl_->drops);
    }
    batch.filled_ = kept;
    if (kept == 0) return closedError();  // only a close leaves nothing
    return true;
  }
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
    alignas(cmsghdr) char control[kControlSize];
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
      takeDropCount(msg, impl_->drops);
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
