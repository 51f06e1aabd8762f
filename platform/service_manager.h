#pragma once

// The system service wrapper: registers the program with the system's service
// manager (the Windows service control manager, systemd on Linux), performs
// the control actions, and runs the program either under the service manager
// or in the foreground until the user interrupts it.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// What the wrapper drives. Start is called once when the service starts and
// must not block; Stop once when it has to stop.
class ServiceInterface {
 public:
  virtual ~ServiceInterface() = default;
  virtual talvex::Error Start() = 0;
  virtual talvex::Error Stop() = 0;
  // Called before Stop when the system is shutting down: the stop should
  // then do only what is quick and local.
  virtual void SystemShutdown() {}
};

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // What the service manager passes to the program after its path.
  std::vector<std::string> Arguments;
};

// Where the service manager is found and how long its actions are awaited.
// The defaults are the system's own manager, found where it is installed.
struct ServiceManagerSetup {
  // Linux: the folder that holds unit files; empty means /etc/systemd/system.
  std::string unitDir;
  // Linux: the systemctl program; empty means "systemctl" from the PATH.
  std::string systemctl;
  // The program that the service manager starts; empty means the running
  // executable.
  std::string executable;
  // How often "stop" asks whether the service has stopped, and how long it
  // waits at most.
  std::chrono::milliseconds pollInterval{50};
  std::chrono::milliseconds stopTimeout{std::chrono::seconds(30)};
};

// The control actions in the order in which they are listed to the user.
inline constexpr std::array<std::string_view, 5> ControlAction = {"start", "stop", "restart", "install",
                                                                  "uninstall"};

class SystemService {
 public:
  virtual ~SystemService() = default;

  // Performs one control action ("start", "stop", "restart", "install",
  // "uninstall") on the installed service. A failure reads
  // "Failed to <action> <display name>: <cause>".
  virtual talvex::Error Control(std::string_view action) = 0;

  // Runs the program: under the service manager when it started this
  // process, otherwise in the foreground until Ctrl+C (or, on Linux,
  // SIGTERM or SIGHUP). Calls Start, waits for the stop request, calls Stop and
  // returns; an error of Start or Stop, or of the service manager, is
  // returned.
  virtual talvex::Error Run() = 0;

  // The service's display name, as the control messages name it.
  virtual std::string String() const = 0;

  // Tells the service manager that the program is about to end the process
  // with status, outside the run's own stop; the caller ends the process
  // right after. Needed under the Windows control manager, which otherwise
  // goes on taking the service for running and sends its next control to a
  // process that has gone. Does nothing in the foreground and on systemd,
  // which sees the process end.
  virtual void ReportEnd(int status) = 0;
};

struct NewServiceResult {
  std::unique_ptr<SystemService> service;
  talvex::Error err;
};

// The program must outlive the returned service.
NewServiceResult NewService(ServiceInterface& program, ServiceConfig config,
                            ServiceManagerSetup setup = {});

}  // namespace platform
