// The text of the broker discovery file.
#include "apps/ko_broker/ko_broker_discovery.h"

#include "core/msgbus/ko_msgbus_discovery_file.h"

namespace ko::broker {

std::string discovery_text(int64_t pid, const std::string &pipe_name) {
  using namespace ko::msgbus;
  return std::string("[") + kDiscoverySection + "]\n" + kDiscoveryPidKey + "=" +
         std::to_string(pid) + "\n" + kDiscoveryIdKey + "=" + pipe_name + "\n";
}

}  // namespace ko::broker
