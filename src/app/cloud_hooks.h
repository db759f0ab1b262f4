// What the status menu needs of Cloud Connect.
#pragma once

#include <memory>

#include "host/config.h"
#include "platform/status_menu.h"

namespace vormel::host {
class CloudConnect;
}

namespace vormel::app {

// The hooks of the worker's Cloud Connect (they keep it alive) and of its
// settings file.
platform::CloudHooks cloudHooks(std::shared_ptr<host::CloudConnect> cloud, const host::Settings& settings);

}  // namespace vormel::app
