/*
 * Carries learned NetFlow v9 and IPFIX templates over a restart of the collector through a file.
 * SaveTemplates writes each exporter's templates with its last uptime and the sequence number
 * expected next in each domain; RestoreTemplates loads them back if the file and the exporter are
 * recent enough. A restored exporter also gets a RestoredGuard, which compares the headers of
 * incoming datagrams with the saved numbers. Once these show that the exporter itself restarted,
 * GuardRestored drops the restored templates, since their ids may now mean other layouts.
 */
#include "collector/template_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "collector/extract_internal.h"
#include "collector/netflow_context.h"
#include "collector/sequence_tracker.h"
#include "flowdecode/byte_reader.h"
#include "platform/durable_file.h"

namespace collector {

namespace {

// Splits the 32-bit number circle: a backward difference above this is read as a step forward that
// wrapped.
constexpr std::uint32_t kHalfSpace = 0x80000000u;
// Datagrams a little out of order carry an older uptime; a restarted
// exporter's uptime falls back by at least its boot time.
constexpr std::uint32_t kUptimeSlackMs = 10'000;
// How far a number may fall back before it means a restart, as the intake's
// loss accounting reorders: eight datagrams. IPFIX numbers records, which
// are not counted before the datagram is decoded: eight datagrams of as
// many records as a full datagram of small records holds.
constexpr std::uint32_t kV9Window = SequenceTracker::kReorderDatagrams;
// Comes to 8192 records, against 8 datagrams for v9.
constexpr std::uint32_t kIpfixWindow = SequenceTracker::kReorderDatagrams * 1024;

struct Header {
  std::uint16_t version = 0;
  std::uint32_t uptimeMs = 0;  // v9 only
  std::uint32_t sequence = 0;
  std::uint32_t domain = 0;
};

// The header fields the guard needs, before the decoder reads the sets.
bool PeekHeader(std::span<const std::uint8_t> datagram, Header& h) {
  // The reads follow the wire order, and the && chains stop at the first field that does not fit.
  // A datagram that is too short or of another version gives false, which restarted takes as no
  // sign of a restart.
  flowdecode::ByteReader r(datagram);
  std::uint16_t countOrLength = 0;
  std::uint32_t exportTime = 0;
  if (!r.u16(h.version)) return false;
  if (h.version == flowdecode::kNetflowV9) {
    return r.u16(countOrLength) && r.u32(h.uptimeMs) && r.u32(exportTime) && r.u32(h.sequence) &&
           r.u32(h.domain);
  }
  if (h.version == flowdecode::kIpfix) {
    return r.u16(countOrLength) && r.u32(exportTime) && r.u32(h.sequence) && r.u32(h.domain);
  }
  return false;
}

// What one guard is charged against the decoder budget: its own block and, if it has domains, the
// block of their array. Make stores the figure so that the destructor gives back exactly what was
// reserved.
std::size_t GuardBytes(std::size_t domains) {
  return flowdecode::HeapBlockBytes(sizeof(RestoredGuard)) +
         (domains == 0 ? 0 : flowdecode::HeapBlockBytes(domains * sizeof(flowdecode::SavedDomain)));
}

std::string SecondsText(std::int64_t ns) {
  // Integer division drops the fraction: 1,999,999,999 ns reads as 1 s.
  return fmt::format("{} s", ns / 1'000'000'000);
}

void SetAside(const std::string& path, std::string_view why, talvex::TalvexLogger& logger) {
  const std::string bad = path + ".bad";
  std::error_code err;
  // Moving the file away keeps its content for inspection and lets the next start find no file at
  // this path. If the rename fails the file stays, but the caller still returns without using it.
  std::filesystem::rename(path, bad, err);
  if (err) {
    logger.Warningf("Template file {} is {} and could not be set aside ({}); its templates are not used",
                    path, why, err.message());
    return;
  }
  logger.Warningf("Template file {} is {}: set aside as {}; its templates are not used", path, why, bad);
}

}  // namespace

// --- guard -------------------------------------------------------------------

std::unique_ptr<RestoredGuard> RestoredGuard::Make(const flowdecode::SavedExporter& saved,
                                                   flowdecode::StateBudget* budget,
                                                   const flowdecode::TemplateCache& cache) {
  const std::size_t bytes = GuardBytes(saved.domains.size());
  // Reserved before anything is allocated, so a refusal leaves nothing to undo. A null budget
  // means the guard is not charged at all.
  if (budget != nullptr && !budget->reserve(cache, bytes)) return nullptr;
  std::unique_ptr<RestoredGuard> g(new RestoredGuard(budget, bytes));
  g->heardNs_ = saved.heardNs;
  g->uptimeKnown_ = saved.uptimeKnown;
  g->uptimeMs_ = saved.uptimeMs;
  g->domains_ = saved.domains;
  return g;
}

RestoredGuard::~RestoredGuard() {
  if (budget_ != nullptr) budget_->release(bytes_);
}

bool RestoredGuard::restarted(std::span<const std::uint8_t> datagram) {
  Header h;
  if (!PeekHeader(datagram, h)) return false;
  if (h.version == flowdecode::kNetflowV9) {
    // Saved uptime less the new one, modulo 2^32. With 500,000 ms saved, 20,000 gives 480,000 and
    // means a restart; 495,000 gives 5,000, within the slack for reordering; 510,000 wraps past
    // the half and counts as progress.
    const std::uint32_t back = uptimeMs_ - h.uptimeMs;
    if (uptimeKnown_ && back > kUptimeSlackMs && back < kHalfSpace) return true;
    // The reference moves forward only. Taking over an older uptime from a late datagram would
    // lower the mark that later ones are measured against.
    if (!uptimeKnown_ || back >= kHalfSpace) uptimeMs_ = h.uptimeMs;
    uptimeKnown_ = true;
  }
  for (flowdecode::SavedDomain& d : domains_) {
    if (d.version != h.version || d.domain != h.domain) continue;
    // Only numbers behind the expected one can show a restart; ahead is
    // what was sent meanwhile.
    const std::uint32_t behind = d.nextSequence - h.sequence;
    const std::uint32_t window = h.version == flowdecode::kNetflowV9 ? kV9Window : kIpfixWindow;
    // For v9 with 1000 expected, number 995 is 5 behind and tolerated, and 100 is 900 behind and
    // shows a restart. Number 1200 wraps past the half, so it is ahead and becomes the new
    // reference on the next line.
    if (behind != 0 && behind <= kHalfSpace && behind > window) return true;
    if (behind == 0 || behind > kHalfSpace) d.nextSequence = h.sequence;
    break;
  }
  return false;
}

void GuardRestored(ExporterState& exporter, std::span<const std::uint8_t> datagram) {
  // The count is tested first because restored is dereferenced only when restored templates exist;
  // RestoreTemplates keeps a guard for as long as it has stored any. With none left the guard has
  // no purpose and is freed below, which returns its budget.
  if (exporter.templates.restoredCount() > 0 && !exporter.restored->restarted(datagram)) return;
  exporter.templates.dropRestored();
  exporter.restored.reset();
}

// --- the file ------------------------------------------------------------------

void RestoreTemplates(const std::string& path, ExporterTable& exporters, std::int64_t nowNs,
                      talvex::TalvexLogger& logger) {
  if (path.empty()) return;
  std::vector<std::uint8_t> bytes;
  std::uintmax_t size = 0;
  std::error_code readErr;
  switch (platform::ReadWholeFile(path, flowdecode::kTemplateFileMaxBytes, bytes, size, readErr)) {
    case platform::FileReadStatus::kRead:
      break;
    case platform::FileReadStatus::kMissing:
      return;  // the first start
    case platform::FileReadStatus::kTooLarge:
      SetAside(path, flowdecode::TemplateFileStatusText(flowdecode::TemplateFileStatus::kTooLarge), logger);
      return;
    case platform::FileReadStatus::kUnreadable:
      // Makes sure the log names an error even when the read failed without setting a code.
      if (!readErr) readErr = std::make_error_code(std::errc::io_error);
      SetAside(path, fmt::format("unreadable ({})", readErr.message()), logger);
      return;
  }
  flowdecode::SavedTemplates saved;
  if (const auto status = flowdecode::DecodeTemplateFile(bytes, saved);
      status != flowdecode::TemplateFileStatus::kOk) {
    SetAside(path, flowdecode::TemplateFileStatusText(status), logger);
    return;
  }
  bytes = {};
  // The writing time is the file's word: compared, not subtracted, until
  // it is known to be near.
  if (saved.writtenNs <= nowNs - kTemplateFileMaxAgeNs ||
      saved.writtenNs > nowNs + kTemplateFileClockSlackNs) {
    // Computed in doubles because a file time far from now could overflow the 64-bit subtraction.
    // A time in the future shows as a negative age.
    const double seconds = (static_cast<double>(nowNs) - static_cast<double>(saved.writtenNs)) / 1e9;
    logger.Infof("Templates in {} not restored: written {:.0f} s ago", path, seconds);
    return;
  }
  // Cannot overflow after the check above, but may be slightly negative when the clock was set
  // back within the slack.
  const std::int64_t age = nowNs - saved.writtenNs;
  std::size_t templates = 0, withTemplates = 0, leftOut = 0, quiet = 0;
  for (const flowdecode::SavedExporter& e : saved.exporters) {
    // Judged per exporter, since a recent file may still list one that had long been silent when
    // it was written.
    if (e.heardNs <= nowNs - kTemplateFileMaxAgeNs) {
      quiet++;
      continue;
    }
    platform::UdpEndpoint sender;
    std::copy(e.addr.begin(), e.addr.end(), sender.addr.begin());
    sender.len = e.addrLen;
    sender.port = e.port;
    sender.zone = e.zone;
    std::size_t stored = 0;
    // The callback fills the exporter's state. If it stores nothing, for want of memory or
    // otherwise, stored stays 0 and all the templates of this exporter count as left out below.
    const bool room = exporters.restore(sender, [&](ExporterState& state, flowdecode::StateBudget& budget) {
      flowdecode::TemplateCache& cache = state.templates;
      if (state.restored == nullptr) {
        // Without its guard a restored template could outlive a restart.
        state.restored = RestoredGuard::Make(e, &budget, cache);
        if (state.restored == nullptr) return;
      }
      for (const flowdecode::SavedTemplate& t : e.templates) {
        if (cache.restore(t.version, t.domain, t.id, t.fields, t.options) ==
            flowdecode::TemplateCache::LearnResult::kStored)
          stored++;
      }
      // A guard with no restored template to watch over is released at once, so it does not hold
      // budget.
      if (cache.restoredCount() == 0) state.restored.reset();
    });
    templates += stored;
    // With 6 templates in the file and 4 stored, this adds 2. The min keeps the unsigned
    // difference from wrapping.
    leftOut += e.templates.size() - std::min(stored, e.templates.size());
    if (room && stored > 0) withTemplates++;
  }
  std::string skipped =
      leftOut > 0 ? fmt::format(" ({} left out: decoder memory limit)", leftOut) : std::string();
  if (quiet > 0) skipped += fmt::format(" ({} exporters silent for 10 minutes left out)", quiet);
  logger.Infof("Restored {} templates of {} exporters from {}, written {} ago{}", templates, withTemplates,
               path, SecondsText(age), skipped);
}

void SaveTemplates(const std::string& path, ExporterTable& exporters, std::int64_t nowNs,
                   talvex::TalvexLogger& logger) {
  if (path.empty()) return;
  flowdecode::TemplateFileWriter w(nowNs);
  exporters.forEachTemplated([&w, nowNs](const platform::UdpEndpoint& sender, ExporterState& state) {
    const RestoredGuard* guard = state.restored.get();
    // Its decoder has read a datagram of this run, or it learned here.
    const bool heard = state.packet.version != 0 || guard == nullptr;
    // The guard's uptime is the fallback for an exporter whose last decoded datagram gives none; a
    // v9 packet of this run replaces it below.
    bool uptimeKnown = guard != nullptr && guard->uptimeKnown();
    std::uint32_t uptimeMs = guard != nullptr ? guard->uptimeMs() : 0;
    // The datagram decoded last holds the exporter's latest uptime.
    const flowdecode::Packet& last = state.packet;
    if (last.version == flowdecode::kNetflowV9 && last.templated.version == flowdecode::kNetflowV9) {
      uptimeKnown = true;
      uptimeMs = last.templated.sysUptime;
    }
    // An exporter not heard in this run keeps its earlier time, so repeated restarts of the
    // collector cannot keep its templates young for ever. The guard is not null in that case,
    // because a missing guard already makes heard true.
    w.exporter(sender.bytes(), sender.port, sender.zone, heard ? nowNs : guard->heardNs(), uptimeKnown,
               uptimeMs);
    std::vector<flowdecode::SavedDomain> domains;
    state.accounts.forEachDomain([&domains](const DomainLabel& label, const SequenceTracker& tracker) {
      // Without a known next number there is nothing a later guard could compare with.
      if (!tracker.following()) return;
      if (label.format == FlowFormat::kNetflowV9) {
        domains.push_back({flowdecode::kNetflowV9, label.domain, tracker.expected()});
      } else if (label.format == FlowFormat::kIpfix) {
        domains.push_back({flowdecode::kIpfix, label.domain, tracker.expected()});
      }
    });
    // Domains not heard from in this run keep the numbers kept before.
    if (guard != nullptr) {
      for (const flowdecode::SavedDomain& d : guard->domains()) {
        const bool heard =
            std::any_of(domains.begin(), domains.end(), [&d](const flowdecode::SavedDomain& x) {
              return x.version == d.version && x.domain == d.domain;
            });
        // Numbers of this run win over the saved ones. Version and domain must both match: if v9
        // domain 7 was heard, a saved IPFIX domain 7 is still carried over.
        if (!heard) domains.push_back(d);
      }
    }
    for (const flowdecode::SavedDomain& d : domains) w.domain(d);
    state.templates.forEach([&w](const flowdecode::Template& t) { w.add(t); });
  });
  const std::size_t templates = w.templates(), count = w.exporters();
  const std::vector<std::uint8_t> bytes = w.finish();
  // The error tests true on failure. It is only logged, so a failed save does not stop the caller.
  if (talvex::Error err = platform::WriteFileDurably(path, bytes)) {
    logger.Warningf("Could not write the templates to {}: {}", path, err.message());
    return;
  }
  logger.Infof("Wrote {} templates of {} exporters to {}", templates, count, path);
}

}  // namespace collector
