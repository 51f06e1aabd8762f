#include "platform/common/service_base.h"

#include <fmt/format.h>

namespace platform {

talvex::Error ServiceBase::Control(std::string_view action) {
  talvex::Error err;
  if (action == ControlAction[0]) {
    err = startService();
  } else if (action == ControlAction[1]) {
    err = stopService();
  } else if (action == ControlAction[2]) {
    err = restartService();
  } else if (action == ControlAction[3]) {
    err = installService();
  } else if (action == ControlAction[4]) {
    err = uninstallService();
  } else {
    err = talvex::Error(fmt::format("Unknown action {}", action));
  }
  if (err) return talvex::Error(fmt::format("Failed to {} {}: {}", action, String(), err.message()));
  return {};
}

}  // namespace platform
