// What the status menu needs of Cloud Connect.
#pragma once

#include "host/config.h"
#include "platform/status_menu.h"

namespace vormel::app {

platform::CloudHooks cloudHooks(const host::Settings& settings);

}  // namespace vormel::app
