#pragma once

// Private to platform/: the system socket headers and the few pieces in
// which the Windows and Linux socket code differ. udp_common.cpp holds the
// shared logic; linux/udp.cpp and windows/udp.cpp the rest.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/udp.h"

namespace platform {
namespace detail {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// Makes the socket library usable (once per process on Windows).
void InitSockets();
// The last socket error of this thread, and a readable text for a code.
int LastSocketError();
std::string SocketErrorText(int code);
// The text of a getaddrinfo failure.
std::string LookupErrorText(int code);
// Releases a handle without further checks.
void CloseSocketHandle(SocketHandle s);

// Error values in one form for both systems: "listen udp 1.2.3.4:5: bind:
// <system text>", "read udp 1.2.3.4:5: use of closed network connection".
talvex::Error OpError(std::string_view op, const UdpEndpoint* source, const UdpEndpoint* addr,
                      std::string_view call, int code);
talvex::Error ClosedError(std::string_view op, const UdpEndpoint* source, const UdpEndpoint* addr);

socklen_t ToSockaddr(const UdpEndpoint& ep, int family, sockaddr_storage& out);
UdpEndpoint FromSockaddr(const sockaddr_storage& sa);

}  // namespace detail

struct UdpSocket::Impl {
  detail::SocketHandle fd = detail::kNoSocket;
  UdpEndpoint local;
  UdpEndpoint remote;  // valid when connected
  bool connected = false;
  // The system's count of datagrams dropped on this socket, where it tells.
  std::atomic<std::uint32_t> drops{0};

  // Every call that touches fd counts itself in busy and then checks closed;
  // Close sets closed, wakes the waiters and releases fd only once busy is 0.
  // Both sides use sequentially consistent operations, so either the call
  // sees closed or Close sees the call, and fd is never used after release
  // (nor after the system has given its number to a new socket).
  std::atomic<bool> closed{false};
  std::atomic<int> busy{0};
  std::mutex closeMu;
  bool released = false;  // guarded by closeMu
  // Close waits here for busy to reach 0. Not std::atomic::wait: the
  // mingw-w64 runtime of GCC 12 can miss its wake-up.
  std::mutex idleMu;
  std::condition_variable idle;

#ifdef _WIN32
  // The socket is non-blocking; a receive waits for either event.
  WSAEVENT readEvent = WSA_INVALID_EVENT;
  WSAEVENT stopEvent = WSA_INVALID_EVENT;
#endif

  // Set up after the socket was created (Windows: the wake-up events).
  bool prepare(int& errorCode);
  // Wakes a call waiting on fd (after closed was set).
  void wake();
  // Releases fd and whatever prepare made.
  void release();
};

namespace detail {

// Scope guard for one call on a socket.
class SocketUse {
 public:
  explicit SocketUse(UdpSocket::Impl& s) : s_(s) {
    s_.busy.fetch_add(1);
    ok_ = !s_.closed.load();
  }
  ~SocketUse() {
    if (s_.busy.fetch_sub(1) == 1 && s_.closed.load()) {
      // Taken so that the wake cannot fall between Close's look at busy and
      // its wait.
      { std::lock_guard lock(s_.idleMu); }
      s_.idle.notify_all();
    }
  }
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;
  bool ok() const { return ok_; }

 private:
  UdpSocket::Impl& s_;
  bool ok_;
};

}  // namespace detail
}  // namespace platform
