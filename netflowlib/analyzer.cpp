/*
 * Turns an interval's connections into fixed-size statistics records, gzips them and posts them
 * over HTTP, holding what could not be delivered for a later try. The map runs through an Encoder
 * into a CompressedInterval; send or Finish queues that in held_, and sendRound hands the queued
 * uploads to deliver, whose outcome decides whether forget removes them. Once the constructor has
 * run, held_ and heldBytes_ are touched only under mu_, which the sender keeps through the network
 * exchange. With a spool folder the order is queue, keepOnDisk, sendRound, so that the records are
 * on disk before the network can fail.
 */
#include "netflowlib/analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/address.h"
#include "base/build_identity.h"
#include "netflowlib/utilities.h"
#include "platform/memory.h"

namespace netflow {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// An exchange that fails this close to the stop's deadline was cut by it.
constexpr std::chrono::milliseconds kStopSlack{100};
// Of an upload's reply at most this much is held, and of that at most the
// second bound is logged.
constexpr std::uint64_t kKeptReplyBytes = 64 * 1024;
constexpr std::size_t kLoggedReplyBytes = 1024;

}  // namespace

// logger and settings are kept by reference, so both must outlive the context. Uploads left by an
// earlier run are loaded here without taking mu_, as no other task can know the object yet.
AnalyzerContext::AnalyzerContext(talvex::TalvexLogger& logger, const Settings& settings,
                                 UploadTargets targets)
    : logger_(logger), settings_(settings), targets_(std::move(targets)) {
  if (!targets_.spoolDir.empty()) {
    // loadSpool resets spool_ again when the folder cannot be opened, so after construction an
    // engaged spool_ means an opened one. It is not engaged or reset later, which lets Finish test
    // it without holding mu_.
    spool_.emplace(targets_.spoolDir);
    loadSpool();
  }
}

std::unique_ptr<AnalyzerContext> InitAnalyzer(talvex::TalvexLogger& logger, const Settings& settings,
                                              UploadTargets targets) {
  auto ac = std::make_unique<AnalyzerContext>(logger, settings, std::move(targets));
  logger.Info("analyzer initialized");
  return ac;
}

std::string SourceTag() {
  return fmt::format("{}_{}_{}_v{}", "talvex_corvane", talvex::OsWord(), talvex::ArchWord(), "1.0.0");
}

namespace {

// Everything of the record but the address texts.
void fillNumbers(const ConnectionKey& key, const ConnectionStats& stats, std::uint32_t interval,
                 ServiceIpPort& sip) {
  sip.Protocol = key.protocol;
  sip.Port1 = key.port1;
  sip.Port2 = key.port2;
  // The cast keeps the low 32 bits: a count of 4,294,967,297 would be recorded as 1. The packet
  // total in Encoder adds the count as 64 bits and does not wrap there.
  sip.CountSpan = static_cast<std::uint32_t>(stats.count);
  // Integer division truncates toward zero, as the record's whole seconds are defined.
  sip.FirstStat = MyTime::FromUnixSeconds(stats.first / kNanosPerSecond);
  // For example, 1,999,999,999 ns falls in second 1.
  sip.LastStat = MyTime::FromUnixSeconds(stats.last / kNanosPerSecond);
  sip.LastTimeSpan = stats.lastTimeSpan;
  sip.MinimumSpan = stats.minimumSpan;
  sip.MaximumSpan = stats.maximumSpan;
  sip.TotalSpan = stats.totalSpan;
  sip.SqrTotalSpan = stats.sqrTotalSpan;
  sip.Interval = interval;
}

// The record's address form exists for 4 and 16 bytes only; any other
// length prints as a text that does not parse back.
bool hasRecordForm(const IPAddr& a) {
  // Encoder tests this before it calls To16, so that only addresses of 4 or 16 bytes reach the
  // record.
  return a.len == 4 || a.len == 16;
}

}  // namespace

// Fills sip in two steps: addresses, protocol and ports first, the statistics only once both ports
// are known to be nonzero. On false, sip therefore holds the identity of the pair with its other
// fields at their defaults. Unlike Encoder, it does not test the address length.
bool AnalyzerContext::FillRecord(const ConnectionKey& key, const ConnectionStats& stats,
                                 ServiceIpPort& sip) const {
  sip = ServiceIpPort{};
  sip.Ip1 = AddressText(key.ip1.span());
  sip.Ip2 = AddressText(key.ip2.span());
  sip.Protocol = key.protocol;
  sip.Port1 = key.port1;
  sip.Port2 = key.port2;
  if (sip.Port1 == 0 || sip.Port2 == 0) return false;
  fillNumbers(key, stats, static_cast<std::uint32_t>(EffectiveInterval(settings_)), sip);
  return true;
}

// One interval's records straight from the binary keys: the address texts
// are made only for the rare pair that is skipped or printed.
class AnalyzerContext::Encoder {
 public:
  // The interval length is read from the settings once, so all records made by one Encoder carry
  // the same value. The counts add up over its life, so each map needs a new Encoder.
  explicit Encoder(const AnalyzerContext& ac)
      : ac_(ac), interval_(static_cast<std::uint32_t>(EffectiveInterval(ac.settings_))) {}

  // Writes the pair's 85 bytes to out and returns true when the pair is kept.
  bool encode(const ConnectionKey& key, const ConnectionStats& stats, std::uint8_t* out) {
    // Counted before any test, so ips covers kept, discarded and malformed pairs alike. compress
    // also relies on this count going up by one for each visited pair.
    counts.ips++;
    if (key.port1 == 0 || key.port2 == 0) {
      counts.discarded++;
      return false;
    }
    // Its record would break the payload's fixed framing.
    if (!hasRecordForm(key.ip1) || !hasRecordForm(key.ip2)) {
      ac_.logger_.Debugf("Skipping pair with a malformed address: {} {}", AddressText(key.ip1.span()),
                         AddressText(key.ip2.span()));
      // Not added to discarded, which stands for zero ports only. With 10 pairs, 2 without a port
      // and 1 malformed, ips is 10, discarded 2, and 7 records are written.
      return false;
    }
    fillNumbers(key, stats, interval_, sip_);
    // The addresses go in as 16-byte values beside sip_, so no text has to be made for a pair that
    // is merely encoded.
    WriteRecord(out, To16(key.ip1.span()), To16(key.ip2.span()), sip_);
    counts.packets += static_cast<std::int64_t>(stats.count);
    if (ac_.settings_.PrintData) {
      sip_.Ip1 = AddressText(key.ip1.span());
      sip_.Ip2 = AddressText(key.ip2.span());
      ac_.logger_.Infof("Payload: {}", sip_.MarshalJSON());
    }
    return true;
  }

  Counts counts;

 private:
  const AnalyzerContext& ac_;
  std::uint32_t interval_;
  // Reused from pair to pair; fillNumbers overwrites the numbers each time, and the address texts
  // are set only for printing.
  ServiceIpPort sip_;
};

// Builds the whole payload in memory without compressing it. The space reserved is an upper bound,
// since skipped pairs add no bytes: 1,000 pairs reserve 85,000 bytes.
IntervalData AnalyzerContext::BuildPayload(const ConnectionMap& cm) const {
  IntervalData data;
  data.payload.reserve(cm.size() * kRecordSize);
  Encoder enc(*this);
  std::uint8_t record[kRecordSize];
  for (const auto& [key, stats] : cm) {
    if (enc.encode(key, stats, record)) data.payload.insert(data.payload.end(), record, record + kRecordSize);
  }
  data.ips = enc.counts.ips;
  data.packets = enc.counts.packets;
  data.discarded = enc.counts.discarded;
  return data;
}

// The order of the tests matters: the status means something only after the exchange completed, so
// failures are sorted out first by whether the request was sent. Of the answers, 429 and 5xx are
// worth another try; whatever is left, such as 302 or 404, counts as rejected.
UploadOutcome ClassifyUpload(const platform::HttpResult& result) {
  if (!result.ok()) return result.notSent ? UploadOutcome::kRetry : UploadOutcome::kMaybeTaken;
  const int status = result.response.status;
  if (status >= 200 && status <= 299) return UploadOutcome::kAccepted;
  if (status == 401 || status == 403) return UploadOutcome::kRefusedCredentials;
  // A server that is overloaded or failing has not stored the records.
  if (status == 429 || (status >= 500 && status <= 599)) return UploadOutcome::kRetry;
  return UploadOutcome::kRejected;
}

void AnalyzerContext::AnalyzeData(const ConnectionMap& cm) {
  PanicHandler(logger_, [&] { send(CompressRecords(cm)); });
}

void AnalyzerContext::AnalyzeData(ConnectionMap&& cm) {
  PanicHandler(logger_, [&] { send(CompressRecords(std::move(cm))); });
}

CompressedInterval AnalyzerContext::CompressRecords(const ConnectionMap& cm) const {
  return compress(
      [&](auto&& visit) {
        for (const auto& [key, stats] : cm) visit(key, stats);
      },
      false);
}

CompressedInterval AnalyzerContext::CompressRecords(ConnectionMap&& cm) const {
  // consume frees the map's storage while it visits, so the references passed to the visitor
  // should not be kept beyond the call; the encoder copies what it needs into the batch.
  return compress([&](auto&& visit) { cm.consume(visit); }, true);
}

// forEach is given a visitor and calls it once per pair, which lets one body serve both the map
// that is only read and the one that is freed on the way. releasing must be true only for the
// latter, as it turns on the handing back of memory.
template <typename ForEach>
CompressedInterval AnalyzerContext::compress(ForEach&& forEach, bool releasing) const {
  // Records go to the compressor some 64 KiB at a time.
  constexpr std::size_t kBatchRecords = 771;
  // While the map is freed, its memory is handed back every so often, so
  // that the compressed records can grow into it.
  constexpr std::int64_t kReleaseEvery = std::int64_t{1} << 16;

  CompressedInterval out;
  GzipWriter gz(out.body);
  Encoder enc(*this);
  // The size is a whole number of records, 771 * 85 = 65,535 bytes, so used meets batch.size()
  // exactly and a record is never split or written past the end.
  std::vector<std::uint8_t> batch(kBatchRecords * kRecordSize);
  std::size_t used = 0;
  forEach([&](const ConnectionKey& key, const ConnectionStats& stats) {
    if (enc.encode(key, stats, batch.data() + used)) {
      used += kRecordSize;
      if (used == batch.size()) {
        gz.Write(batch);
        out.payloadBytes += used;
        used = 0;
      }
    }
    // With 200,000 pairs this runs after pair 65,536, 131,072 and 196,608. Skipped pairs count
    // too, because their map storage is freed just the same.
    if (releasing && enc.counts.ips % kReleaseEvery == 0) platform::ReleaseFreeMemory();
  });
  // The last, partly filled batch; the span is empty when the records ended on a batch boundary or
  // no pair was kept.
  gz.Write(std::span(batch.data(), used));
  out.payloadBytes += used;
  // Swapping with an empty vector gives the storage back at once; clear() would keep the capacity
  // until the function returns.
  std::vector<std::uint8_t>().swap(batch);
  // The error is looked at only here, while payloadBytes is already counted. Callers must
  // therefore test error before they take a nonzero payloadBytes as something to send.
  out.error = gz.Finish();
  if (releasing) platform::ReleaseFreeMemory();
  out.ips = enc.counts.ips;
  out.packets = enc.counts.packets;
  out.discarded = enc.counts.discarded;
  return out;
}

// Moves the body out of data, so logSize and the addition to heldBytes_ have to come before this
// call; afterwards data.body no longer has its size.
AnalyzerContext::Upload AnalyzerContext::uploadOf(CompressedInterval& data) {
  Upload u;
  u.body = std::move(data.body);
  u.ips = data.ips;
  u.packets = data.packets;
  u.discarded = data.discarded;
  return u;
}

void AnalyzerContext::logSize(const CompressedInterval& data) const {
  if (data.error) {
    logger_.Errorf("Compression error: {}", data.error.message());
    return;
  }
  logger_.Infof("Collected data size: {:.3f} MB ({:.3f} MB uncompressed)",
                static_cast<double>(data.body.size()) / 1e6, static_cast<double>(data.payloadBytes) / 1e6);
}

// Holds mu_ from queueing to the last log line, network time included, so two rounds cannot
// overlap. A failed compression still lets the held uploads have their round.
void AnalyzerContext::send(CompressedInterval data) {
  std::lock_guard lock(mu_);
  logSize(data);
  // The test is on payloadBytes, not on the body: the gzip stream of an empty payload still has
  // its header and trailer and would look like data.
  const bool haveCurrent = !data.error && data.payloadBytes != 0;
  if (!haveCurrent && held_.empty()) return;
  // This interval's records go last, after the held ones, oldest first.
  // They are on disk before they are sent: an exchange that hangs until the
  // process ends (a stop that cannot wait for it, a kill) loses nothing.
  if (haveCurrent) {
    heldBytes_ += data.body.size();
    held_.push_back(uploadOf(data));
    keepOnDisk();
  }
  const Round round = sendRound(std::nullopt);
  // This interval was pushed last, so an untried back() means that the round broke off at an older
  // upload before reaching it.
  if (round.unreachable && haveCurrent && !held_.empty() && !held_.back().tried) {
    logger_.Info("This interval's statistics wait until the held ones are sent");
  }
  // Applied after the round, so a new interval gets its chance first: with a bound of 3, four
  // uploads may be queued while sending, and the oldest is dropped only if four are still left.
  keepWithinBounds();
  // A second pass for uploads whose first write to disk failed; those already there are skipped.
  keepOnDisk();
  if (round.failed && !held_.empty()) noteHeld();
  platform::ReleaseFreeMemory();
}

// The bounds need no check here, since loadSpool applied them and this round can only shrink the
// queue.
void AnalyzerContext::SendHeld() {
  PanicHandler(logger_, [&] {
    std::lock_guard lock(mu_);
    if (held_.empty()) return;
    logger_.Infof("Sending the statistics kept by an earlier run ({} {}, {:.3f} MB)", held_.size(),
                  held_.size() == 1 ? "upload" : "uploads", static_cast<double>(heldBytes_) / 1e6);
    const Round round = sendRound(std::nullopt);
    keepOnDisk();
    if (round.failed && !held_.empty()) noteHeld();
  });
}

void AnalyzerContext::CancelUploads() {
  // Set without taking mu_: the sender holds that lock during its exchange, so waiting for it
  // would mean waiting for the very upload that is to be cut short.
  cancel_ = true;
}

void AnalyzerContext::Finish(ConnectionMap&& last, std::chrono::steady_clock::time_point deadline, bool send) {
  PanicHandler(logger_, [&] {
    // Done before the lock is asked for, as it touches none of the shared queue; the records are
    // then ready even if the lock is not obtained by the deadline.
    CompressedInterval data = CompressRecords(std::move(last));
    std::unique_lock lock(mu_, std::defer_lock);
    // An upload of the timer task that could not be cut short in time still
    // has the held uploads (each on disk already); this interval's records
    // are kept on their own.
    const bool alone = !lock.try_lock_until(deadline);
    logSize(data);
    const bool haveCurrent = !data.error && data.payloadBytes != 0;
    const std::int64_t pairs = haveCurrent ? data.ips : 0;
    const std::string where = spool_ ? spool_->dir() : std::string();
    if (alone) {
      // The name is not kept: without the lock held_ must not be touched, and the next start finds
      // the file through loadSpool.
      std::string name;
      const talvex::Error err =
          !haveCurrent ? talvex::Error()
          : spool_     ? spool_->Add({std::move(data.body), data.ips, data.packets, data.discarded}, name)
                       : talvex::Error("no folder to keep them in");
      if (err) {
        logger_.Warningf("Stopping: {} pairs of the current interval could not be kept and are lost: {}", pairs,
                         err.message());
      } else {
        logger_.Infof("Stopping: kept {} pairs of the current interval in {} for the next start", pairs, where);
      }
      return;
    }
    // Cleared only once the lock is held, when the upload that the flag was meant for has ended.
    // Left set, it would end this round's own exchanges as well.
    cancel_ = false;

    // The local, durable step first: whatever becomes of the sending, all
    // of it is on disk by now.
    if (haveCurrent) {
      heldBytes_ += data.body.size();
      held_.push_back(uploadOf(data));
      // The mark finds this upload again after the queue is reordered and shrunk, when its
      // position says nothing.
      held_.back().current = true;
    }
    // Comes before keepOnDisk so that no file is written for an upload about to be dropped, and
    // before the rotation below because it drops from the front. The current interval, still last
    // here, goes only if its body alone exceeds the byte bound.
    keepWithinBounds();
    keepOnDisk();

    Round round;
    if (send && !held_.empty()) {
      // The current interval goes first: it is what the stop is for.
      auto cur = std::find_if(held_.begin(), held_.end(), [](const Upload& u) { return u.current; });
      // Moves one element to the front and keeps the order of the others: A, B, C with C current
      // becomes C, A, B.
      if (cur != held_.end()) std::rotate(held_.begin(), cur, cur + 1);
      round = sendRound(deadline);
    }

    // Judged from what is left in the queue after the round, so uploads that were never tried for
    // lack of time count the same as those that failed.
    const bool currentLeft = std::any_of(held_.begin(), held_.end(), [](const Upload& u) { return u.current; });
    const std::size_t heldLeft = held_.size() - (currentLeft ? 1 : 0);
    const bool allOnDisk =
        std::all_of(held_.begin(), held_.end(), [](const Upload& u) { return !u.spoolName.empty(); });
    const auto uploads = [](std::size_t n) { return fmt::format("{} held upload{}", n, n == 1 ? "" : "s"); };
    if (currentLeft || heldLeft > 0) {
      if (allOnDisk && spool_) {
        logger_.Infof("Stopping: kept {} pairs of the current interval and {} in {} for the next start",
                      currentLeft ? pairs : 0, uploads(heldLeft), where);
      } else {
        logger_.Warningf("Stopping: {} pairs of the current interval and {} could not be kept and are lost",
                         currentLeft ? pairs : 0, uploads(heldLeft));
      }
    } else if (haveCurrent && !round.currentAnswered) {
      // Reached with an empty queue although the current interval got no final outcome: it was
      // removed by the size bound or by the failure limit.
      logger_.Warningf("Stopping: the {} pairs of the current interval were dropped", pairs);
    } else if (!haveCurrent) {
      logger_.Info(round.heldSent > 0 ? fmt::format("Stopping: the current interval has no pairs; sent {}",
                                                     uploads(round.heldSent))
                                       : std::string("Stopping: the current interval has no pairs to send"));
    } else if (round.heldSent > 0) {
      logger_.Infof("Stopping: sent the current interval ({} pairs) and {}", pairs, uploads(round.heldSent));
    } else {
      logger_.Infof("Stopping: sent the current interval ({} pairs)", pairs);
    }
  });
}

// Goes through held_ from the front and removes each upload that is settled or has used up its
// attempts. The caller must hold mu_ and read the result from both the Round and what remains in
// held_. Without a deadline, only the configured limits and cancel_ bound the exchanges.
AnalyzerContext::Round AnalyzerContext::sendRound(std::optional<std::chrono::steady_clock::time_point> deadline) {
  Round round;
  std::size_t olderHeld = 0;
  // Used for the log line only: the number of tried uploads that still wait behind the one being
  // sent.
  for (const Upload& u : held_) olderHeld += u.tried ? 1 : 0;
  for (auto it = held_.begin(); it != held_.end();) {
    // A fresh copy for each upload, since the time left shrinks: with 2 s to the deadline, a total
    // limit of 30 s becomes 2 s for this exchange, and less for the next.
    platform::HttpLimits limits = targets_.limits;
    limits.cancel = &cancel_;
    // A reply is only logged; whoever answers on the port may send anything.
    limits.keepBody = kKeptReplyBytes;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The time left is cut to whole milliseconds, so less than 1 ms ends the round too. The
      // uploads not reached stay in held_ without a failure being counted.
      if (left.count() <= 0) {
        round.unreachable = true;
        break;
      }
      limits.total = std::min(limits.total, left);
      limits.connect = std::min(limits.connect, left);
    }
    const bool again = it->tried;
    if (again) {
      olderHeld--;
      logger_.Infof("Sending again the statistics of an earlier interval ({} pairs, {} more held)", it->ips,
                    olderHeld);
    }
    const Attempt attempt = deliver(*it, limits, deadline);
    it->tried = true;
    // Any outcome but kRetry settles the upload, a refusal or a possible duplicate included, so
    // heldSent and currentAnswered count more than accepted uploads.
    if (attempt.outcome != UploadOutcome::kRetry) {
      if (again) round.heldSent++;
      if (it->current) round.currentAnswered = true;
      it = forget(it);
      continue;
    }
    // With a limit of 5, failures 1 to 4 leave the upload queued and the fifth drops it. The count
    // lives in memory only and starts at 0 again for uploads loaded from disk.
    if (++it->failures >= targets_.maxFailures) {
      logger_.Warningf(
          "Dropping the held statistics of an earlier interval ({} pairs, {:.3f} MB): sending failed {} times",
          it->ips, static_cast<double>(it->body.size()) / 1e6, it->failures);
      it = forget(it);
      continue;
    }
    round.failed = true;
    // After an answer such as 503 the round goes on with the next upload, as the server can be
    // reached and may take that one.
    ++it;
    // Every further attempt would fail the same way, or wait as long.
    if (!attempt.answered) {
      round.unreachable = true;
      break;
    }
  }
  return round;
}

// Makes one attempt and logs it, but changes nothing in the queue: upload is const, and sendRound
// acts on the returned outcome. answered tells it whether trying further uploads in this round
// makes sense.
AnalyzerContext::Attempt AnalyzerContext::deliver(
    const Upload& upload, const platform::HttpLimits& limits,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  platform::HttpRequest request;
  request.method = "POST";
  // Credentials and the source header go out in standalone mode only; the companion gets the bare
  // body at its own URL.
  if (settings_.IsStandalone) {
    request.url = settings_.Hostname + targets_.serverPath;
    request.auth = platform::BasicAuth{settings_.Username, settings_.Password};
    request.headers.emplace_back("X-Talvex-Source", SourceTag());
  } else {
    request.url = targets_.companionURL;
  }
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  request.body = upload.body;

  const platform::HttpResult result = platform::HttpExchange(request, limits);
  const UploadOutcome outcome = ClassifyUpload(result);
  if (!result.ok()) {
    logger_.Error(talvex::Error(result.error));
    // Cut short by the stop rather than by the server: the records are kept
    // for the next start even though the server may have them already, as
    // losing them is worse than the rare duplicate.
    const bool cutByStop =
        cancel_.load() || (deadline && std::chrono::steady_clock::now() + kStopSlack >= *deadline);
    // The clock test adds kStopSlack: with the deadline at 12.00 s, a failure at 11.95 s counts as
    // cut by the stop, one at 11.50 s does not unless cancel_ is set. Only kMaybeTaken needs
    // changing, as kRetry already keeps the upload.
    if (outcome == UploadOutcome::kMaybeTaken && cutByStop) {
      logger_.Warning(
          "The stop cut the upload short: the statistics are kept and sent again at the next start");
      return {UploadOutcome::kRetry, false};
    }
    if (outcome == UploadOutcome::kMaybeTaken) {
      logger_.Warning(
          "The server may have received the interval's statistics before the failure: they are not sent "
          "again");
    }
    return {outcome, false};
  }

  // Runs for every completed exchange whatever its status; the switch below reports a status that
  // means the records were not accepted.
  if (settings_.Debug || !settings_.IsStandalone || settings_.OnlyStats) {
    logger_.Info("---------------------");
    logger_.Infof(
        "Information about {} unique IP:PORT:IP:PORT pairs (from {} packets) has been sent. {} pairs were "
        "ingored because port information was empty.\n",
        upload.ips, upload.packets, upload.discarded);
    logger_.Infof("Server Response: {}",
                  ShownText(result.response.body, kLoggedReplyBytes, result.response.bodyDropped));
    if (!result.response.bodyError.empty()) {
      // The status is in, and the status is what decides.
      logger_.Infof("The server's reply broke off after its status {}: {}", result.response.status,
                    result.response.bodyError);
    }
    logger_.Info("---------------------");
  }
  const int status = result.response.status;
  switch (outcome) {
    case UploadOutcome::kAccepted:
    // Does not occur here, as ClassifyUpload returns it only for an exchange that did not
    // complete; it is listed so that the switch names every outcome.
    case UploadOutcome::kMaybeTaken:
      break;
    case UploadOutcome::kRefusedCredentials:
      logger_.Errorf(
          "Upload answered with status {}: the interval's statistics were not accepted; the credentials need "
          "fixing, the upload is not sent again",
          status);
      break;
    case UploadOutcome::kRetry:
      logger_.Errorf("Upload answered with status {}: the interval's statistics were not accepted", status);
      break;
    case UploadOutcome::kRejected:
      logger_.Errorf(
          "Upload answered with status {}: the interval's statistics were not accepted and are not sent "
          "again",
          status);
      break;
  }
  return {outcome, true};
}

// Takes an upload out of disk, byte count and queue together, which keeps heldBytes_ equal to the
// sum of the queued bodies. Erasing invalidates iterators, so a loop must go on with the returned
// one. If the file cannot be removed, the upload still leaves the queue, and a file left behind
// would be loaded at the next start.
std::deque<AnalyzerContext::Upload>::iterator AnalyzerContext::forget(std::deque<Upload>::iterator it) {
  if (spool_ && !it->spoolName.empty()) {
    if (talvex::Error err = spool_->Remove(it->spoolName)) logger_.Error(err);
  }
  heldBytes_ -= it->body.size();
  return held_.erase(it);
}

// Drops from the front until both bounds hold, so front() has to be the oldest upload whenever
// this is called. A single upload larger than heldBytes leaves the queue empty.
void AnalyzerContext::keepWithinBounds() {
  while (!held_.empty() && (held_.size() > targets_.heldIntervals || heldBytes_ > targets_.heldBytes)) {
    const Upload& oldest = held_.front();
    logger_.Warningf(
        "Dropping the held statistics of an earlier interval ({} pairs, {:.3f} MB): at most {} intervals and "
        "{:g} MiB are kept for sending again",
        oldest.ips, static_cast<double>(oldest.body.size()) / 1e6, targets_.heldIntervals,
        static_cast<double>(targets_.heldBytes) / 1048576.0);
    // Ends the life of the oldest reference, so the log line has to come first.
    forget(held_.begin());
  }
}

// May be called repeatedly: a nonempty spoolName marks an upload that already has its file, so
// only new ones and those that failed before are written.
void AnalyzerContext::keepOnDisk() {
  if (!spool_) return;
  for (Upload& u : held_) {
    if (!u.spoolName.empty()) continue;
    if (talvex::Error err = spool_->Add({u.body, u.ips, u.packets, u.discarded}, u.spoolName)) {
      // An empty name makes the next call try again and keeps Finish from reporting the upload as
      // on disk.
      u.spoolName.clear();
      logger_.Errorf("Cannot keep the statistics of an interval ({} pairs) on disk: {}", u.ips, err.message());
    }
  }
}

void AnalyzerContext::loadSpool() {
  if (talvex::Error err = spool_->Open()) {
    logger_.Errorf("Uploads that cannot be delivered are not kept on disk: {}", err.message());
    // From here on the context works from memory only, as if no folder had been given.
    spool_.reset();
    return;
  }
  for (UploadSpool::Kept& k : spool_->Load([this](const std::string& path, const std::string& why) {
         logger_.Warningf("Setting aside {} as {}.bad: {}", path, path, why);
       })) {
    Upload u;
    u.body = std::move(k.upload.body);
    u.ips = k.upload.ips;
    u.packets = k.upload.packets;
    u.discarded = k.upload.discarded;
    u.spoolName = std::move(k.name);
    // Makes sendRound announce it as a repeat and count it in heldSent, though this run has not
    // sent it yet.
    u.tried = true;
    heldBytes_ += u.body.size();
    held_.push_back(std::move(u));
  }
  // The folder may hold more than the bounds allow; since spoolName is set, dropping an upload
  // here removes its file as well.
  keepWithinBounds();
}

std::size_t AnalyzerContext::held() const {
  // Waits for a round in progress, since the sender keeps mu_ through its exchanges.
  std::lock_guard lock(mu_);
  return held_.size();
}

// Reads the queue without locking, so the caller must hold mu_; taking it here again would
// deadlock, as the mutex is not recursive.
void AnalyzerContext::noteHeld() const {
  logger_.Warningf("The statistics are kept and sent again before the next upload ({} {} held, {:.3f} MB)",
                   held_.size(), held_.size() == 1 ? "interval" : "intervals",
                   static_cast<double>(heldBytes_) / 1e6);
}

}  // namespace netflow
