#pragma once

// What a TCP listening socket made by the HTTP server library needs from the
// system: options that keep the port to one listener, and the reason a bind
// failed.

#include <cstdint>
#include <string>

namespace platform {

// Sets the options of a listening socket before it is bound (the handle as
// an integer: a descriptor on Linux, a SOCKET on Windows). Linux: address
// reuse, so that a restarted service binds again while connections of the
// previous process are in TIME_WAIT, but no port sharing with another
// listener. Windows: nothing, since address reuse there would let two
// listeners hold one port.
void PrepareTcpListenSocket(std::uintptr_t socket);

// Forgets this thread's last socket error, so that LastSocketErrorText
// tells only about what follows.
void ClearSocketError();
// The last socket error of this thread as a text ("address already in
// use"); empty when there is none.
std::string LastSocketErrorText();

}  // namespace platform
