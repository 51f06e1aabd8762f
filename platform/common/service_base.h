#pragma once

// The part of the service wrapper that is the same on every system: the
// control actions and the wording of their failures.

#include <string>
#include <string_view>

#include "platform/service_manager.h"

namespace platform {

// One word of a Windows command line, quoted so that the C runtime's parser
// (and CommandLineToArgvW) gives it back unchanged.
std::string QuoteWindowsArgument(std::string_view arg);

class ServiceBase : public SystemService {
 public:
  ServiceBase(ServiceInterface& program, ServiceConfig config, ServiceManagerSetup setup)
      : program_(program), config_(std::move(config)), setup_(std::move(setup)) {}

  talvex::Error Control(std::string_view action) final;
  std::string String() const final {
    return config_.DisplayName.empty() ? config_.Name : config_.DisplayName;
  }

 protected:
  virtual talvex::Error installService() = 0;
  virtual talvex::Error uninstallService() = 0;
  virtual talvex::Error startService() = 0;
  virtual talvex::Error stopService() = 0;
  virtual talvex::Error restartService() {
    if (auto err = stopService()) return err;
    return startService();
  }

  ServiceInterface& program_;
  ServiceConfig config_;
  ServiceManagerSetup setup_;
};

}  // namespace platform
