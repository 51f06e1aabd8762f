#pragma once

#include <string_view>

namespace collector {

// The build's version, as the banner, the log and the update request give it.
inline constexpr std::string_view version = "16.04.01.1571409922";
// The kind of agent that the update request names.
inline constexpr std::string_view agent_type = "netflow_collector";

}  // namespace collector
