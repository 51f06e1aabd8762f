#pragma once

// Templates across a restart. NetFlow v9 and IPFIX exporters resend their
// templates only now and then, so a restarted intake would drop their data
// for minutes. At its end the intake writes what it learned to a file; the
// next run, if that file is recent, starts with those templates marked as
// restored. A restored template serves until the exporter sends its own;
// the exporter's numbers decide whether it can still be trusted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "flowdecode/template_cache.h"
#include "flowdecode/template_file.h"
#include "talvexlogger/TalvexLogger.h"

namespace collector {

class ExporterState;
class ExporterTable;

// A file older than this is not used: the exporter may have changed its
// templates meanwhile, and one that sends them every 30 minutes has had
// most of that time to send them again.
inline constexpr std::int64_t kTemplateFileMaxAgeNs = std::int64_t{600} * 1'000'000'000;
// A file written up to this far in the future counts as just written: the
// wall clock may be stepped back a little between a stop and a start.
inline constexpr std::int64_t kTemplateFileClockSlackNs = std::int64_t{60} * 1'000'000'000;

// Where an exporter holding restored templates stood when they were kept,
// moved on by its datagrams. Exists only while the exporter holds restored
// templates, so that the check costs others a single compare.
class RestoredGuard {
 public:
  // Its memory, charged to budget as the exporter's whose templates cache
  // holds; null when there is no room.
  static std::unique_ptr<RestoredGuard> Make(const flowdecode::SavedExporter& saved,
                                             flowdecode::StateBudget* budget,
                                             const flowdecode::TemplateCache& cache);
  ~RestoredGuard();
  RestoredGuard(const RestoredGuard&) = delete;
  RestoredGuard& operator=(const RestoredGuard&) = delete;

  // Whether the datagram shows that the exporter started afresh: its v9
  // uptime went back, or its sequence number fell back further than
  // reordering explains. Otherwise moves the numbers on.
  bool restarted(std::span<const std::uint8_t> datagram);

  std::int64_t heardNs() const { return heardNs_; }
  bool uptimeKnown() const { return uptimeKnown_; }
  std::uint32_t uptimeMs() const { return uptimeMs_; }
  std::span<const flowdecode::SavedDomain> domains() const { return domains_; }

 private:
  RestoredGuard(flowdecode::StateBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}

  flowdecode::StateBudget* budget_;
  std::size_t bytes_;
  std::int64_t heardNs_ = 0;
  bool uptimeKnown_ = false;
  std::uint32_t uptimeMs_ = 0;
  std::vector<flowdecode::SavedDomain> domains_;  // nextSequence moves on
};

// Before each datagram of an exporter that has a guard: drops its restored
// templates when the datagram shows a restart, and the guard once no
// restored template is left.
void GuardRestored(ExporterState& exporter, std::span<const std::uint8_t> datagram);

// Loads the file at path into a new run's table when it was written less
// than kTemplateFileMaxAgeNs before nowNs. A missing file is the normal
// first start; one that does not read whole is renamed to "<path>.bad" with
// a warning. Logs one line when templates are restored.
void RestoreTemplates(const std::string& path, ExporterTable& exporters, std::int64_t nowNs,
                      talvex::TalvexLogger& logger);

// Writes the templates of every exporter to path (durably: whole or not at
// all), with where each exporter's numbers stood. Logs one line.
void SaveTemplates(const std::string& path, ExporterTable& exporters, std::int64_t nowNs,
                   talvex::TalvexLogger& logger);

}  // namespace collector
