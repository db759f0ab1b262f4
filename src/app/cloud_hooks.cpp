#include "app/cloud_hooks.h"

#include "base/log.h"
#include "host/cloud/nat_probe.h"
#include "host/config.h"

namespace vormel::app {

platform::CloudHooks cloudHooks() {
  platform::CloudHooks h;
  // Placeholders until the host identity and the relay connection are
  // linked in: enabling stops at the identity step with this message.
  h.hostHash = []() -> Result<std::string> { return fail("Cloud Connect is not part of this build yet"); };
  h.startCloudConnect = [] {};
  h.cloudWake = [] {};
  h.probeSymmetricNAT = [] { return host::probeSymmetricNAT(host::stunServers()); };
  return h;
}

}  // namespace vormel::app
