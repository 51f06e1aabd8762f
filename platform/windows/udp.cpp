// Windows side of the UDP sockets. Sockets are non-blocking and a receive
// waits on two events, "datagram ready" and "closed": a close then wakes the
// receive at once and the handle is released only after the receive has let
// go of it (closesocket alone wakes a blocked recvfrom too, but the handle
// value may then be reused before a receive about to start has used it).

#include <fmt/format.h>

#include <mutex>

#include "platform/common/socket_sys.h"

namespace platform {
namespace detail {

void InitSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int LastSocketError() {
  return WSAGetLastError();
}

std::string SocketErrorText(int code) {
  char* text = nullptr;
  DWORD len = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPSTR>(&text),
      0, nullptr);
  if (len == 0) {
    len = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  }
  std::string out;
  if (len != 0 && text != nullptr) out.assign(text, len);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = fmt::format("winsock error {}", code);
  return out;
}

std::string LookupErrorText(int code) {
  if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return "no such host";
  return SocketErrorText(code);
}

void CloseSocketHandle(SocketHandle s) {
  ::closesocket(s);
}

}  // namespace detail

bool UdpSocket::Impl::prepare(int& errorCode) {
  readEvent = WSACreateEvent();
  stopEvent = WSACreateEvent();
  if (readEvent == WSA_INVALID_EVENT || stopEvent == WSA_INVALID_EVENT ||
      WSAEventSelect(fd, readEvent, FD_READ) != 0) {
    errorCode = WSAGetLastError();
    return false;
  }
  return true;
}

void UdpSocket::Impl::wake() {
  if (stopEvent != WSA_INVALID_EVENT) WSASetEvent(stopEvent);
}

void UdpSocket::Impl::release() {
  if (fd != detail::kNoSocket) detail::CloseSocketHandle(fd);
  fd = detail::kNoSocket;
  if (readEvent != WSA_INVALID_EVENT) WSACloseEvent(readEvent);
  if (stopEvent != WSA_INVALID_EVENT) WSACloseEvent(stopEvent);
  readEvent = stopEvent = WSA_INVALID_EVENT;
}

bool UdpDropsCounted() {
  return false;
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
    int len = sizeof ss;
    int got = ::recvfrom(impl_->fd, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                         reinterpret_cast<sockaddr*>(&ss), &len);
    int code = got >= 0 ? 0 : WSAGetLastError();
    if (code == WSAEMSGSIZE) {
      // Windows reports a datagram longer than the buffer as an error after
      // filling the buffer; Linux silently cuts it. Take the cut form.
      got = static_cast<int>(buf.size());
      code = 0;
    }
    if (code == 0) {
      n = static_cast<std::size_t>(got);
      from = detail::FromSockaddr(ss);
      return true;
    }
    if (impl_->closed.load()) return closedError();
    if (code == WSAECONNRESET) {
      // The answer to an earlier datagram of ours was "port unreachable";
      // it says nothing about the next datagram to receive.
      continue;
    }
    if (code != WSAEWOULDBLOCK) {
      err = detail::OpError("read", &impl_->local, nullptr, "wsarecvfrom", code);
      return false;
    }
    WSAEVENT events[2] = {impl_->readEvent, impl_->stopEvent};
    DWORD which = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    if (which == WSA_WAIT_EVENT_0 + 1 || impl_->closed.load()) return closedError();
    if (which == WSA_WAIT_FAILED) {
      err = detail::OpError("read", &impl_->local, nullptr, "wait", WSAGetLastError());
      return false;
    }
    WSANETWORKEVENTS happened;
    WSAEnumNetworkEvents(impl_->fd, impl_->readEvent, &happened);  // resets readEvent
  }
}

// Windows has no call that takes several datagrams, so a batch holds one.
struct UdpBatch::Sys {};

UdpBatch::UdpBatch(std::size_t, std::size_t size)
    : slotSize_(size), bytes_(size), lengths_(1), senders_(1), sys_(std::make_unique<Sys>()) {}

UdpBatch::~UdpBatch() = default;

bool UdpSocket::ReceiveBatch(UdpBatch& batch, talvex::Error& err) {
  batch.filled_ = 0;
  if (!Receive(batch.bytes_, batch.lengths_[0], batch.senders_[0], err)) return false;
  batch.filled_ = 1;
  return true;
}

std::size_t UdpSocket::Send(std::span<const std::uint8_t> buf, talvex::Error& err) {
  detail::SocketUse use(*impl_);
  const UdpEndpoint* remote = impl_->connected ? &impl_->remote : nullptr;
  if (!use.ok()) {
    err = detail::ClosedError("write", &impl_->local, remote);
    return 0;
  }
  for (;;) {
    int sent = ::send(impl_->fd, reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (sent >= 0) {
      err = {};
      return static_cast<std::size_t>(sent);
    }
    int code = WSAGetLastError();
    if (impl_->closed.load()) {
      err = detail::ClosedError("write", &impl_->local, remote);
      return 0;
    }
    if (code != WSAEWOULDBLOCK) {
      err = detail::OpError("write", &impl_->local, remote, "wsasend", code);
      return 0;
    }
    // The socket is non-blocking for the sake of receives; a full send
    // buffer is waited out in short steps so that a close is noticed.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(impl_->fd, &writable);
    timeval step{0, 50000};
    ::select(0, nullptr, &writable, nullptr, &step);
  }
}

}  // namespace platform
