// The collector's entry point. It reads top to bottom as the startup
// sequence: options, banner, logger, mode, settings, update check, analyzer,
// connection cache, entry queue, entry processor, intake, control API, and
// then the service wrapper, which performs one control action or runs the
// service until it is stopped.
//
// The objects made here live until the process ends and are never torn
// down: their tasks (the log writer, the cache timer, the entry processor)
// run to the end, so the program leaves through endProgram, not by
// returning from main.

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/control_api.h"
#include "collector/netflow_context.h"
#include "collector/service.h"
#include "collector/stop_sequence.h"
#include "collector/update_check.h"
#include "collector/version.h"
#include "netflowlib/analyzer.h"
#include "netflowlib/args.h"
#include "netflowlib/connection_cache.h"
#include "netflowlib/entry_context.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/log_files.h"
#include "netflowlib/plain_log.h"
#include "netflowlib/settings.h"
#include "platform/self_update.h"
#include "platform/service_manager.h"
#include "platform/stdio_mode.h"
#include "talvexlogger/TalvexLogger.h"

namespace {

// Ends the process with status, every log record written and the standard
// streams flushed, without running destructors of the objects whose tasks
// are still running.
[[noreturn]] void endProgram(int status, talvex::TalvexLogger& logger) {
  logger.Drain();
  collector::ExitProcess(status);
}

// The valid actions as a list of quoted texts: ["start" "stop" ...].
std::string quotedActions() {
  std::string out = "[";
  for (std::size_t i = 0; i < platform::ControlAction.size(); i++) {
    if (i > 0) out += ' ';
    out += fmt::format("\"{}\"", platform::ControlAction[i]);
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  // Lines end in a single line feed on every system, also on the console.
  platform::SetBinaryStdio();
  const std::string_view programName = argc > 0 ? argv[0] : "collector";
  const std::vector<std::string> processArgs(argv + (argc > 0 ? 1 : 0), argv + argc);

  // 1. Options, before anything else.
  netflow::AppArgs appArgs = netflow::InitAppArgs();
  const netflow::ArgsParseResult parsed = netflow::ParseAppArgs(appArgs, programName, processArgs);
  if (parsed.exitStatus != 0) {
    std::fputs(parsed.errorOutput.c_str(), stderr);
    return parsed.exitStatus;
  }

  // 2. The banner, without a line end.
  fmt::print("Talvex Netflow version: {}", collector::version);
  std::fflush(stdout);

  // 3. Nothing else for -version: no log file either.
  if (appArgs.VersionFlag) return 0;

  // 4. The logger.
  const std::string logsDir = appArgs.LogsDir.empty() ? "." : appArgs.LogsDir;
  talvex::Options logOptions;
  logOptions.DebugMode = appArgs.DebugFlag;
  logOptions.SynchronousMode = false;
  logOptions.UnifiedLogFile = true;
  std::unique_ptr<talvex::TalvexLogger> logger = netflow::NewLogger(logsDir, "netflow-collector", logOptions);
  logger->Infof("Starting netflow collector. Internal version: {}", collector::version);

  // 5. The mode: only the first process argument counts, and only as
  // exactly "internal". It stays in place, so options after it were not
  // parsed.
  bool standalone = false;
  if (appArgs.SvcFlag.empty() && (processArgs.empty() || processArgs.front() != "internal")) {
    logger->Info("Starting netflow in standalone mode");
    standalone = true;
  }

  // 6. The one Settings record. The loader logs its own errors; startup
  // goes on with what was loaded.
  std::unique_ptr<netflow::SettingsContext> sc = netflow::InitSettings(*logger, standalone);
  sc->LoadNetflowSettings(appArgs);
  const netflow::Settings& settings = sc->settings();

  // 7. Standalone only: the self-update check. When it has installed and
  // started a new build, this process ends here with status 0.
  if (standalone) {
    collector::UpdateOptions update;
    update.args = platform::ProcessArguments(argc, argv);
    if (collector::checkForUpdate(*logger, settings, update)) endProgram(0, *logger);
  }

  // 8. The analysis of each interval. Uploads that cannot be delivered are
  // kept beside the log, and those an earlier run kept are read now.
  netflow::UploadTargets uploadTargets;
  uploadTargets.spoolDir = std::filesystem::absolute(std::filesystem::path(logsDir) / "unsent").string();
  std::unique_ptr<netflow::AnalyzerContext> ac =
      netflow::InitAnalyzer(*logger, settings, std::move(uploadTargets));

  // 9. The connection cache; its interval timer starts here, first with
  // the uploads an earlier run kept. Each interval begins its report with
  // the intake's lines (the intake is made below, long before the first
  // tick).
  netflow::AnalyzerContext* analyzer = ac.get();
  static std::atomic<collector::NetflowContext*> intake{nullptr};
  std::unique_ptr<netflow::ConnectionCache> cc = netflow::InitConnectionCache(
      *logger, settings,
      [analyzer](netflow::ConnectionMap& retired) {
        if (collector::NetflowContext* nc = intake.load()) nc->LogIntakeReport();
        analyzer->AnalyzeData(std::move(retired));
      },
      nullptr, [analyzer] { analyzer->SendHeld(); });

  // 10. The entry queue between the intake and the entry processor.
  auto entries = std::make_unique<netflow::EntryQueue>(netflow::kEntryQueueCapacity);

  // 11. The entry processor's context; it opens the report when a report
  // list is set. Its task starts with the service.
  std::unique_ptr<netflow::EntryContext> ec =
      netflow::InitEntryContext(*logger, *entries, settings, cc.get());

  // 12. The UDP intake; its sockets open when the service starts.
  // It keeps the exporters' templates beside the log across a restart.
  std::unique_ptr<collector::NetflowContext> nc = collector::InitNetflow(
      *logger, settings, *entries, (std::filesystem::path(logsDir) / "netflow-templates.dat").string());
  intake.store(nc.get());

  // The local control API on 127.0.0.1:10256; it listens once the service
  // runs, in both modes.
  auto api = std::make_unique<collector::ControlAPIContext>(*logger);

  // 13. The service handle. The service object exists before its wrapper;
  // the wrapper it reports an early end to is set right after both exist,
  // before any task that could end the process runs.
  platform::SystemService* wrapper = nullptr;
  netflow::EntryContext* entryContext = ec.get();
  collector::ControlAPIContext* controlAPI = api.get();
  collector::Service program(collector::ServiceContext{
      .logger = *logger,
      .settings = settings,
      .nc = *nc,
      .entryProcessor = [entryContext] { entryContext->EntryProcessor(); },
      .controlAPI = [controlAPI] { controlAPI->startRestfulAPI(); },
      .exit =
          [&wrapper](int status) {
            if (wrapper != nullptr) wrapper->ReportEnd(status);
            collector::ExitProcess(status);
          },
      .finish =
          [stop = collector::StopParts{*logger, *nc, *entries, *ec, *cc, *ac}](bool systemShutdown) {
            collector::DeliverAtStop(stop, systemShutdown);
          },
  });
  // The service manager starts the program with "internal": an installed
  // service runs in non-standalone mode, with the companion's settings and
  // uploads, as the companion appliance expects of it. Without it the
  // service would start in standalone mode and end at once for want of
  // the management server's credentials.
  platform::ServiceConfig svcConfig{
      "TalvexNetflow", "TalvexNetflow", "Talvex NetFlow Collector", {"internal"}};
  auto [s, err] = platform::NewService(program, svcConfig);
  if (err) {
    netflow::PlainLog(err.message());
    endProgram(1, *logger);
  }
  wrapper = s.get();

  // 14. A control action, and nothing else.
  if (!appArgs.SvcFlag.empty()) {
    if (auto actionErr = s->Control(appArgs.SvcFlag)) {
      netflow::PlainLog(fmt::format("Valid actions: {}\n", quotedActions()));
      netflow::PlainLog(actionErr.message());
      endProgram(1, *logger);
    }
    endProgram(0, *logger);
  }

  // 15. Run the service until it is stopped.
  if (auto runErr = s->Run()) logger->Error(runErr);
  endProgram(0, *logger);
}
