/*
 * Sets address reuse on a listening socket outside Windows, and lets a caller clear the thread's
 * socket error before a call and read it afterwards.
 */
#include "platform/tcp_listen.h"

#include <cerrno>

#include "platform/common/socket_sys.h"

namespace platform {

void PrepareTcpListenSocket(std::uintptr_t socket) {
#ifdef _WIN32
  (void)socket;
#else
  int yes = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

void ClearSocketError() {
#ifdef _WIN32
  WSASetLastError(0);
#else
  errno = 0;
#endif
}

std::string LastSocketErrorText() {
  const int code = detail::LastSocketError();
  // Code 0 gives an empty text, not the system's wording for success.
  return code == 0 ? std::string() : detail::SocketErrorText(code);
}

}  // namespace platform
