#pragma once

// Closing a connection whose peer has stopped reading.
namespace tunnel {

// When the socket still holds bytes the peer has not taken, the connection
// is reset rather than closed: a close would queue its end behind those
// bytes, which a peer that does not read never reaches, and the peer would
// never learn that the connection is gone. Call right before the socket is
// closed.
void resetIfUnsent(int socket);

}  // namespace tunnel
