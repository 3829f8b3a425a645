#include "node_binding.hpp"

namespace tunnel {

Result<NodeBinding> startNodeListener(const ShutdownContext&, const std::string&, const std::string&,
                                      const std::string&, const std::string&, const std::string& listenLocal) {
  if (!listenLocal.empty()) return startLocalBinding(listenLocal);
  return Error{"start tailnet node: this build has no tailnet node; use --listen-local"};
}

}  // namespace tunnel
