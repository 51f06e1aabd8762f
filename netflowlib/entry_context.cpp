/*
 * Drains the entry queue in batches, judges each entry and hands the accepted ones to the
 * connection cache. EntryProcessor calls run, which passes the entries to handle; that fills in
 * the protocol, asks isOK for the verdict and collects accepted keys in accepted_, which
 * recordAccepted empties after the batch. isOK also sends entries that match a report list to
 * reportIP. The batch, the scratch strings and the report writer are used without a lock, so one
 * thread must do the processing; finished_ is shared with WaitFinished under finishedMu_.
 */
#include "netflowlib/entry_context.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "base/ipv4_mapped.h"
#include "netflowlib/connection_key.h"
#include "netflowlib/plain_log.h"
#include "netflowlib/utilities.h"
#include "platform/stacktrace.h"

namespace netflow {

namespace {

// Entries taken from the queue at a time: also the most observations
// recorded under one hold of the cache lock, which keeps that hold short
// (a few microseconds) for the swap that may wait on it.
constexpr std::size_t kBatchSize = 256;

// True for the two addresses whose text is "0.0.0.0" or "255.255.255.255":
// the 4-byte forms and their IPv4-mapped 16-byte forms.
bool isUnusableAddress(const IPAddr& a) {
  const std::uint8_t* v4;
  if (a.len == 4) {
    v4 = a.bytes.data();
  } else if (talvex::IsIPv4Mapped(a.span())) {
    // The IPv4 part is the last 4 of the 16 bytes.
    v4 = a.bytes.data() + 12;
  } else {
    // Any other address passes this test, including the all-zero IPv6 one.
    return false;
  }
  const bool zero = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
  const bool broadcast = v4[0] == 0xff && v4[1] == 0xff && v4[2] == 0xff && v4[3] == 0xff;
  return zero || broadcast;
}

void addReason(std::string& reason, std::string_view r) {
  if (!reason.empty()) reason += ", ";
  reason += r;
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The "%+v" of a caught fault.
std::string faultText(std::exception_ptr caught) {
  try {
    // Rethrowing lets the catch clauses below sort the fault by its type.
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unexpected fault of type " + platform::CurrentExceptionTypeName();
  }
}

void assignNumber(std::string& out, unsigned v) {
  fmt::format_int n(v);
  out.assign(n.data(), n.size());
}

}  // namespace

EntryContext::EntryContext(talvex::TalvexLogger& logger, EntryQueue& entryChan, const Settings& settings,
                           ConnectionCache* cc, EntryOptions options)
    : entryChan(entryChan),
      logger(logger),
      settings(settings),
      cc(cc),
      options_(std::move(options)),
      batch_(kBatchSize) {
  accepted_.reserve(kBatchSize);
  // Calling an empty std::function throws, so both outputs get a default here and later code calls
  // them untested.
  if (!options_.verdictOut) options_.verdictOut = [](std::string_view text) { netflow::PlainLog(text); };
  if (!options_.faultOut) options_.faultOut = writeStdout;
}

void EntryContext::EntryProcessor(std::uint64_t count) {
  run(count);
  {
    // Set under the mutex, so a waiter cannot miss it between testing the flag and going to sleep.
    // It is never cleared: after one finished run, WaitFinished returns true at once.
    std::lock_guard lock(finishedMu_);
    finished_ = true;
  }
  finishedCv_.notify_all();
}

bool EntryContext::WaitFinished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(finishedMu_);
  return finishedCv_.wait_until(lock, deadline, [this] { return finished_; });
}

void EntryContext::run(std::uint64_t limit) {
  PanicHandler(logger, [&] {
    std::uint64_t done = 0;
    while (done < limit) {
      // With a limit of 300 and full batches, the first take asks for 256 entries and the second
      // for 44.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(batch_.size(), limit - done));
      const std::size_t n = entryChan.TakeBatch(std::span<Entry>(batch_.data(), want));
      if (n == 0) break;  // the queue is closed and empty: the collector stops
      try {
        for (std::size_t i = 0; i < n; ++i) handle(batch_[i]);
      } catch (...) {
        // What was accepted before the fault is kept, as it would have been
        // one entry at a time.
        recordAccepted();
        throw;
      }
      recordAccepted();
      done += n;
    }
  });
}

void EntryContext::handle(Entry& entry) {
  // This comes before isOK, which rejects every protocol but 6 and 17. With any other
  // DefaultProtocol text the 0 stays and the entry is rejected.
  if (entry.Protocol == 0) {
    if (settings.DefaultProtocol == "tcp") {
      entry.Protocol = 6;
    } else if (settings.DefaultProtocol == "udp") {
      entry.Protocol = 17;
    }
    if (settings.Debug) logger.Infof("ENTRY PROTOCOL FIXED: {}\n", entry);
  }

  if (isOK(entry, reason_)) {
    // Without a cache nothing is collected, which is what keeps recordAccepted from using a null
    // cc.
    if (cc) accepted_.push_back({getKey(entry), entry.Timestamp});
    if (settings.Entries || settings.EntriesOk) {
      print_.assign("OK: ");
      AppendEntryText(print_, entry);
      print_ += '\n';
      options_.verdictOut(print_);
    }
  } else if (settings.Entries || settings.EntriesNok) {
    print_.assign("NOK: ");
    print_ += reason_;
    print_ += ", ";
    AppendEntryText(print_, entry);
    print_ += '\n';
    options_.verdictOut(print_);
  }
}

void EntryContext::recordAccepted() {
  if (accepted_.empty()) return;
  cc->AddConnections(accepted_);
  // clear keeps the capacity reserved in the constructor, so the next batch need not allocate.
  accepted_.clear();
}

// The two address checks return at once, with a single reason and no report row. The later checks
// all run, so an entry with an ignored port and protocol 1 gets both reasons.
bool EntryContext::isOK(const Entry& entry, std::string& reason) {
  reason.clear();
  if (entry.SrcIP.empty() || entry.DstIP.empty()) {
    addReason(reason, kReasonMissingIP);
    return false;
  }
  if (isUnusableAddress(entry.SrcIP) || isUnusableAddress(entry.DstIP)) {
    addReason(reason, kReasonInvalidIP);
    return false;
  }

  const auto src = entry.SrcIP.span();
  const auto dst = entry.DstIP.span();
  bool result = true;
  if (settings.IgnoredIps.Contains(src) || settings.IgnoredIps.Contains(dst)) {
    addReason(reason, kReasonIgnoredIP);
    result = false;
  }
  if (settings.IgnoredPorts.Contains(entry.SrcPort) || settings.IgnoredPorts.Contains(entry.DstPort)) {
    addReason(reason, kReasonIgnoredPort);
    result = false;
  }
  if (entry.Protocol != 6 && entry.Protocol != 17) {
    addReason(reason, kReasonProtocol);
    result = false;
  }
  // Without a writer reportIP does nothing, so the lookups are skipped.
  if (csvWriter && (settings.ReportAnyIPMap.Contains(src) || settings.ReportAnyIPMap.Contains(dst) ||
                    settings.ReportSrcIPMap.Contains(src) || settings.ReportDstIPMap.Contains(dst))) {
    // Entries rejected by the list, port or protocol checks are reported too; result plays no part
    // here.
    reportIP(entry);
  }
  return result;
}

void EntryContext::initCSVWriter() {
  if (options_.reportSink) {
    csvWriter = std::make_unique<CsvWriter>(options_.reportSink);
    return;
  }
  std::string error;
  csvFile = platform::AppendFile::Open(options_.reportPath, error, 0644);
  // The failure is only logged: csvWriter stays null, and isOK then skips the report while entries
  // are processed as usual.
  if (!csvFile) {
    logger.Errorf("Error opening CSV report file. error: {}\n", talvex::Error(error));
    return;
  }
  // The sink holds a bare pointer to csvFile, which must stay open as long as rows are written.
  // Members are destroyed in reverse order, so the file goes before the writer; that works because
  // CsvWriter does not flush when destroyed.
  csvWriter = std::make_unique<CsvWriter>(
      [file = csvFile.get()](std::string_view data) { return file->Write(data); });
}

// Faults in building or writing the row are caught here, so they neither change the verdict in
// isOK nor end the run.
void EntryContext::reportIP(const Entry& entry) {
  try {
    if (!csvWriter) return;
    fields_[0].clear();
    AppendAddressText(fields_[0], entry.SrcIP.span());
    assignNumber(fields_[1], entry.SrcPort);
    fields_[2].clear();
    AppendAddressText(fields_[2], entry.DstIP.span());
    assignNumber(fields_[3], entry.DstPort);
    assignNumber(fields_[4], entry.Protocol);
    // Protocol 17 makes the last two columns 17 and udp; protocol 1 gives 1 and an empty name.
    fields_[5].assign(entry.Protocol == 6 ? "tcp" : entry.Protocol == 17 ? "udp" : "");
    // The views point into fields_, so all six strings must be final before this.
    const std::array<std::string_view, 6> row{fields_[0], fields_[1], fields_[2],
                                              fields_[3], fields_[4], fields_[5]};
    // A failed write loses the row; the writer keeps the error, and nothing
    // is logged.
    (void)csvWriter->Write(row);
    (void)csvWriter->Flush();
  } catch (...) {
    std::string out = fmt::format("Panic: {}\n", faultText(std::current_exception()));
    out += "Stacktrace:\n";
    out += platform::StackTrace();
    if (!out.empty() && out.back() != '\n') out += '\n';
    options_.faultOut(out);
  }
}

std::unique_ptr<EntryContext> InitEntryContext(talvex::TalvexLogger& logger, EntryQueue& entryChan,
                                               const Settings& settings, ConnectionCache* cc,
                                               EntryOptions options) {
  auto ec = std::make_unique<EntryContext>(logger, entryChan, settings, cc, std::move(options));
  // The test is on the list texts, not on the parsed maps. The report opens before the caller gets
  // the context, since csvWriter is read without a lock and must not change while EntryProcessor
  // runs.
  if (!settings.ReportAnyIP.empty() || !settings.ReportSrcIP.empty() || !settings.ReportDstIP.empty()) {
    ec->initCSVWriter();
  }
  logger.Info("entry processor initialized");
  return ec;
}

}  // namespace netflow
