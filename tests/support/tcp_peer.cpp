/*
 * Implements the loopback client with blocking sockets, on Winsock or POSIX. The constructor
 * stores the socket in fd_ only after connect succeeds, so kNone stands for every failed attempt,
 * and the other methods test for it before touching the socket. closedWithin turns one overall
 * limit into a fresh receive timeout for each read. AllowOpenFiles stands apart and changes the
 * limit of the whole process.
 */
#include "tests/support/tcp_peer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace testsupport {

namespace {

#ifdef _WIN32
using Handle = SOCKET;
void closeHandle(Handle s) {
  closesocket(s);
}
// Winsock has to be started before the first socket call; the static runs that once per process,
// even with several threads constructing peers.
void ensureSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using Handle = int;
void closeHandle(Handle s) {
  close(s);
}
void ensureSockets() {}
#endif

// A timeout of zero would make recv wait forever on both systems, hence the minimum of 1 ms.
void setReceiveTimeout(Handle s, std::chrono::milliseconds limit) {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(std::max<long long>(1, limit.count()));
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  const long long ms = std::max<long long>(1, limit.count());
  // Split into seconds and microseconds: 2500 ms gives 2 and 500000.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

}  // namespace

TcpPeer::TcpPeer(std::uint16_t port) {
  ensureSockets();
  const Handle s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
  if (s == INVALID_SOCKET) return;
#else
  if (s < 0) return;
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    closeHandle(s);
    return;
  }
  fd_ = static_cast<std::uintptr_t>(s);
}

TcpPeer::~TcpPeer() {
  if (fd_ != kNone) closeHandle(static_cast<Handle>(fd_));
}

bool TcpPeer::send(std::string_view bytes) {
  if (fd_ == kNone) return false;
#ifdef _WIN32
  const int flags = 0;
#else
  // Without this flag, sending to a closed connection raises SIGPIPE, which by default ends the
  // test process instead of returning an error.
  const int flags = MSG_NOSIGNAL;
#endif
  // A partial send counts as failure too; the rest is not retried.
  return ::send(static_cast<Handle>(fd_), bytes.data(), static_cast<int>(bytes.size()), flags) ==
         static_cast<int>(bytes.size());
}

bool TcpPeer::closedWithin(std::chrono::milliseconds limit, std::string* received) {
  // A peer that never connected counts as closed, so check connected() first where the difference
  // matters.
  if (fd_ == kNone) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  for (;;) {
    // Measured against the fixed end, so a server that keeps trickling bytes cannot prolong the
    // wait. The cast drops fractions: with less than 1 ms left the result is 0 and the wait is
    // over.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    setReceiveTimeout(static_cast<Handle>(fd_), left);
    const auto n = recv(static_cast<Handle>(fd_), buf, static_cast<int>(sizeof buf), 0);
    if (n == 0) return true;
    if (n < 0) {
#ifdef _WIN32
      if (WSAGetLastError() == WSAETIMEDOUT) return false;
#else
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EINTR) continue;
#endif
      return true;  // reset by the server
    }
    if (received) received->append(buf, static_cast<std::size_t>(n));
  }
}

bool AllowOpenFiles(std::size_t n) {
#ifdef _WIN32
  (void)n;
  return true;
#else
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  // An unprivileged process may raise its soft limit only up to the hard one. With a hard limit of
  // 4096 and n of 10000, the soft limit becomes 4096 and the result is still false.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, n);
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= n;
#endif
}

}  // namespace testsupport
