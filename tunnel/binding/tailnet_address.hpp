#pragma once

#include <string>
#include <vector>

namespace tunnel {

// The node's tailnet address: the first IPv4 address of the list, else the
// first address whatever its family.
std::string chooseTailnetAddr(const std::vector<std::string>& addresses);

// host:port, with the host in square brackets when it holds a colon (IPv6).
std::string joinHostPort(const std::string& host, const std::string& port);

}  // namespace tunnel
