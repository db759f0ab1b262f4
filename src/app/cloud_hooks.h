// What the status menu needs of Cloud Connect.
#pragma once

#include <memory>

#include "platform/status_menu.h"

namespace vormel::host {
class CloudConnect;
}

namespace vormel::app {

// The hooks of the worker's Cloud Connect; they keep it alive.
platform::CloudHooks cloudHooks(std::shared_ptr<host::CloudConnect> cloud);

}  // namespace vormel::app
