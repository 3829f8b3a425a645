/*
 * Picks one address from a list and joins a host with a port, telling IPv6 from IPv4 only by the
 * colon in its text; nothing checks that an address is well formed.
 */
#include "tailnet_address.hpp"

#include <algorithm>

namespace tunnel {

std::string chooseTailnetAddr(const std::vector<std::string>& addresses) {
  const auto v4 = std::find_if(addresses.begin(), addresses.end(),
                               [](const std::string& a) { return a.find(':') == std::string::npos; });
  if (v4 != addresses.end()) return *v4;
  return addresses.empty() ? std::string() : addresses.front();
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace tunnel
