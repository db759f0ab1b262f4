#include "app/cloud_hooks.h"

#include "base/log.h"
#include "host/cloud/cloud_connect.h"
#include "host/cloud/identity.h"
#include "host/cloud/nat_probe.h"
#include "host/config.h"

namespace vormel::app {

platform::CloudHooks cloudHooks(std::shared_ptr<host::CloudConnect> cloud, const host::Settings& settings) {
  platform::CloudHooks h;
  h.hostHash = [settings] { return host::hostHash(settings); };
  h.startCloudConnect = [cloud] { cloud->startIfEnabled(); };
  h.cloudWake = [cloud] { cloud->wake(); };
  h.probeSymmetricNAT = [settings] { return host::probeSymmetricNAT(settings.stunServers()); };
  return h;
}

}  // namespace vormel::app
