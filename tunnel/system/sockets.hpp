#pragma once

// Sockets closed on exec, and accept's errors, where Linux and macOS differ.
namespace tunnel {

// A socket that is closed on exec and, when asked, does not block.
int openSocket(int family, int type, int protocol, bool nonblocking);

// The next connection of a listening socket, closed on exec.
int acceptCloseOnExec(int listener);

// An accept error that concerns only the connection being taken: one that
// failed before it was taken, or a network error Linux passes on from it.
bool failedBeforeAccept(int error);

}  // namespace tunnel
