#include "platform/short_exchange_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

#include "platform/common/socket_sys.h"

#ifdef _WIN32
#define TALVEX_POLL WSAPoll
#else
#include <fcntl.h>
#include <poll.h>
#define TALVEX_POLL poll
#endif

namespace platform {

namespace {

using detail::SocketHandle;
using Clock = std::chrono::steady_clock;

// How long one wait may last, so that Stop is noticed.
constexpr std::chrono::milliseconds kStopCheck{100};
// Connections accepted in one turn, so that those already open are read
// between bursts of newcomers.
constexpr int kAcceptsPerTurn = 32;
// What a peer may still send after its answer before the close.
constexpr std::size_t kMaxLingerBytes = 64 * 1024;

bool setNonBlocking(SocketHandle s) {
#ifdef _WIN32
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
#else
  fcntl(s, F_SETFD, FD_CLOEXEC);
  const int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

bool wouldBlock(int code) {
#ifdef _WIN32
  return code == WSAEWOULDBLOCK;
#else
  return code == EAGAIN || code == EWOULDBLOCK || code == EINTR;
#endif
}

int sendFlags() {
#ifdef _WIN32
  return 0;
#else
  return MSG_NOSIGNAL;  // a peer gone away must not end the process
#endif
}

void shutdownSending(SocketHandle s) {
#ifdef _WIN32
  shutdown(s, SD_SEND);
#else
  shutdown(s, SHUT_WR);
#endif
}

std::string peerAddress(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  return text;
}

struct Connection {
  SocketHandle fd = detail::kNoSocket;
  std::string peer;
  Clock::time_point accepted;
  Clock::time_point deadline;
  std::string received;
  bool answered = false;  // lingering until the peer closes or the deadline
  std::size_t lingered = 0;
};

}  // namespace

struct ShortExchangeServer::Impl {
  ShortExchangeLimits limits;
  SocketHandle listener = detail::kNoSocket;
  std::uint16_t port = 0;
  std::list<Connection> open;

  ~Impl() {
    for (Connection& c : open) detail::CloseSocketHandle(c.fd);
    if (listener != detail::kNoSocket) detail::CloseSocketHandle(listener);
  }

  void close(std::list<Connection>::iterator it) {
    detail::CloseSocketHandle(it->fd);
    open.erase(it);
  }

  // The connection that gives way to a newcomer, among those of peer (or
  // all when peer is empty): one already answered, else one that has sent
  // nothing, else the oldest.
  std::list<Connection>::iterator victim(const std::string* peer) {
    auto best = open.end();
    auto rank = [](const Connection& c) { return c.answered ? 0 : c.received.empty() ? 1 : 2; };
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (peer && it->peer != *peer) continue;
      // The list is in the order of acceptance: the first of a rank is its oldest.
      if (best == open.end() || rank(*it) < rank(*best)) best = it;
    }
    return best;
  }

  void admit(SocketHandle fd, std::string peer, Clock::time_point now, const Handler& handler) {
    if (!setNonBlocking(fd)) {
      detail::CloseSocketHandle(fd);
      return;
    }
    const auto samePeer = static_cast<std::size_t>(
        std::count_if(open.begin(), open.end(), [&](const Connection& c) { return c.peer == peer; }));
    if (samePeer >= limits.maxPerAddress) {
      close(victim(&peer));
    } else if (open.size() >= limits.maxConnections) {
      close(victim(nullptr));
    }
    open.push_back(Connection{fd, std::move(peer), now, now + limits.requestDeadline, {}, false, 0});
    // An honest client sends its request with the connection: read it now,
    // before later newcomers can push this one out.
    readFrom(std::prev(open.end()), now, handler);
  }

  // Reads what has arrived; closes the connection when it is done with.
  void readFrom(std::list<Connection>::iterator it, Clock::time_point now, const Handler& handler) {
    char buf[4096];
    for (;;) {
      const auto n = recv(it->fd, buf, static_cast<int>(sizeof buf), 0);
      if (n == 0) return close(it);
      if (n < 0) {
        if (wouldBlock(detail::LastSocketError())) return;
        return close(it);
      }
      if (it->answered) {
        it->lingered += static_cast<std::size_t>(n);
        if (it->lingered > kMaxLingerBytes) return close(it);
        continue;
      }
      it->received.append(buf, static_cast<std::size_t>(n));
      std::optional<std::string> answer = handler(it->received);
      if (!answer) {
        if (it->received.size() > limits.maxRequest) return close(it);
        continue;
      }
      // Answers are far smaller than any socket's send buffer, which is
      // empty at this point: what does not go at once is not waited for.
      (void)send(it->fd, answer->data(), static_cast<int>(answer->size()), sendFlags());
      shutdownSending(it->fd);
      it->answered = true;
      it->deadline = now + limits.linger;
      std::string().swap(it->received);
    }
  }
};

ShortExchangeServer::ShortExchangeServer(ShortExchangeLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
}

ShortExchangeServer::~ShortExchangeServer() = default;

std::string ShortExchangeServer::Listen(const std::string& host, std::uint16_t port) {
  detail::InitSockets();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return "bind: not an IPv4 address: " + host;
  const SocketHandle s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == detail::kNoSocket) return "socket: " + detail::SocketErrorText(detail::LastSocketError());
  auto fail = [&](const char* call) {
    const std::string reason = detail::SocketErrorText(detail::LastSocketError());
    detail::CloseSocketHandle(s);
    return std::string(call) + ": " + reason;
  };
#ifndef _WIN32
  // A restarted service binds again while connections of the previous
  // process are in TIME_WAIT; Windows would let a second listener share the
  // port with this option, so it goes without.
  int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (listen(s, SOMAXCONN) != 0) return fail("listen");
  if (!setNonBlocking(s)) return fail("listen");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->port = ntohs(bound.sin_port);
  impl_->listener = s;
  return {};
}

std::uint16_t ShortExchangeServer::Port() const {
  return impl_->port;
}

std::string ShortExchangeServer::Serve(const Handler& handler) {
  Impl& m = *impl_;
  if (m.listener == detail::kNoSocket) return "poll: not listening";
  std::vector<pollfd> waits;
  std::vector<std::list<Connection>::iterator> byWait;
  std::string failure;
  while (!stopping_.load()) {
    waits.clear();
    byWait.clear();
    waits.push_back(pollfd{m.listener, POLLIN, 0});
    auto now = Clock::now();
    auto wake = now + kStopCheck;
    for (auto it = m.open.begin(); it != m.open.end(); ++it) {
      waits.push_back(pollfd{it->fd, POLLIN, 0});
      byWait.push_back(it);
      wake = std::min(wake, it->deadline);
    }
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    const int ready = TALVEX_POLL(waits.data(), static_cast<unsigned long>(waits.size()),
                                  static_cast<int>(std::max<long long>(0, waitMs) + 1));
    if (ready < 0) {
      const int code = detail::LastSocketError();
      if (wouldBlock(code)) continue;
      failure = "poll: " + detail::SocketErrorText(code);
      break;
    }
    now = Clock::now();
    // Connections first, so that those a burst of newcomers would push out
    // are read before.
    for (std::size_t i = 1; i < waits.size(); ++i) {
      if (waits[i].revents != 0) m.readFrom(byWait[i - 1], now, handler);
    }
    if (waits[0].revents != 0) {
      for (int n = 0; n < kAcceptsPerTurn; ++n) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const SocketHandle fd = accept(m.listener, reinterpret_cast<sockaddr*>(&sa), &len);
        if (fd == detail::kNoSocket) break;
        m.admit(fd, peerAddress(sa), now, handler);
      }
    }
    for (auto it = m.open.begin(); it != m.open.end();) {
      auto next = std::next(it);
      if (now >= it->deadline) m.close(it);
      it = next;
    }
  }
  for (Connection& c : m.open) detail::CloseSocketHandle(c.fd);
  m.open.clear();
  // A stopped server refuses connections rather than leaving them unanswered.
  detail::CloseSocketHandle(m.listener);
  m.listener = detail::kNoSocket;
  return failure;
}

void ShortExchangeServer::Stop() {
  stopping_.store(true);
}

}  // namespace platform
