// What the status menu needs of Cloud Connect.
#pragma once

#include "platform/status_menu.h"

namespace vormel::app {

platform::CloudHooks cloudHooks();

}  // namespace vormel::app
