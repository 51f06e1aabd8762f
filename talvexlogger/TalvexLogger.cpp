/*
 * Renders log events into lines and hands them to a sink. Normally queueEvent puts an event into a
 * bounded queue under mu_, and writerLoop takes it out and calls doLog with the lock released; in
 * synchronous mode the caller runs doLog itself. Calls with a LineLimit pass admit first, and the
 * suppressed count is written by the next admitted line, the idle writer or the limit's
 * destructor. Where both locks are needed, mu_ is taken before a limit's own mutex.
 */
#include "talvexlogger/TalvexLogger.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/civil_date.h"

namespace talvex {

namespace {

// Indexed by the numeric value of EventType, so the order here must match the enum's.
constexpr std::array<std::string_view, 6> prefixes = {
    "[DEBUG] ", "[ERROR] ", "[PANIC] ", "[INFO] ", "[WARNING] ", "[JSON] ",
};

// The writer's own troubles go to standard error only: logging them through
// the logger could wait on its own full queue.
void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Zero-pads to width digits, the sign not counted: 7 at width 2 gives "07", -5 gives "-05".
// Negating in unsigned arithmetic keeps the smallest int from overflowing.
void appendPadded(std::string& out, int value, int width) {
  char digits[16];
  int n = 0;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out += '-';
  for (int i = n; i < width; i++) out += '0';
  while (n > 0) out += digits[--n];
}

std::string renderMessage(const logEvent& ev) {
  const EventArgs& args = ev.eventArgs;
  if (!ev.eventFormat.empty()) return fmt::vformat(ev.eventFormat, args.store());
  // The text is passed as an argument, never as the format, so braces in it are printed as they
  // stand.
  if (args.singleText()) return fmt::vformat("{}", args.store());
  std::string list = "[";
  // Builds a format with one placeholder per argument: three give "[{} {} {}]", none gives "[]".
  for (std::size_t i = 0; i < args.count(); i++) list += i == 0 ? "{}" : " {}";
  list += ']';
  return fmt::vformat(list, args.store());
}

// The readable form of a caught value that is neither an exception nor a
// text, for the panic record.
std::string describeCaught(const LogSystem& system) {
  // Rethrows the exception being handled, so this may only be called from inside a catch block;
  // with none active, the bare throw would end the program. Handlers do no arithmetic conversion,
  // so a thrown char, for example, reaches the last branch.
  try {
    throw;
  } catch (bool v) {
    return v ? "true" : "false";
  } catch (int v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (unsigned long long v) {
    return std::to_string(v);
  } catch (short v) {
    return std::to_string(v);
  } catch (unsigned short v) {
    return std::to_string(v);
  } catch (double v) {
    // fmt prints the shortest text that reads back as the same value, 0.1 as "0.1", where
    // std::to_string would give "0.100000".
    return fmt::format("{}", v);
  } catch (float v) {
    return fmt::format("{}", v);
  } catch (...) {
    return "value of type " + (system.caughtTypeName ? system.caughtTypeName() : std::string("unknown"));
  }
}

}  // namespace

std::string formatEvent(EventType type, std::chrono::system_clock::time_point eventTime, int utcOffsetSeconds,
                        std::string_view file, int line, std::string_view message) {
  // An unknown type throws instead of reading past the table; doLog catches it, so only this
  // record is lost.
  if (type < 0 || static_cast<std::size_t>(type) >= prefixes.size()) {
    throw std::out_of_range(fmt::format("runtime error: index out of range [{}] with length {}",
                                        static_cast<int>(type), prefixes.size()));
  }
  const CivilTime c = TimeAtOffset(eventTime, utcOffsetSeconds);
  std::string out;
  out.reserve(48 + file.size() + message.size());
  out += prefixes[static_cast<std::size_t>(type)];
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  if (utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    // Whole minutes, as RFC 3339 has no seconds in an offset.
    const int minutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
    // The sign comes from the seconds and the digits from the magnitude: -12600 gives 210 minutes
    // and so "-03:30".
    out += utcOffsetSeconds < 0 ? '-' : '+';
    appendPadded(out, minutes / 60, 2);
    out += ':';
    appendPadded(out, minutes % 60, 2);
  }
  out += ' ';
  out += file;
  out += ':';
  appendPadded(out, line, 1);
  out += ": ";
  out += message;
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

// The thread starts in the body, when the members it uses are already initialized. Synchronous
// mode needs it too, to write the counts of bursts that end without a further line.
TalvexLogger::TalvexLogger(std::shared_ptr<LogSink> sink, Options options, LogSystem system)
    : sink_(std::move(sink)),
      system_(std::move(system)),
      debugMode_(options.DebugMode),
      synchronousMode_(options.SynchronousMode) {
  // Started in both modes.
  writer_ = std::thread([this] { writerLoop(); });

  if (options.UnifiedLogFile) {
    Info("Log started.");
    return;
  }
  Error("Error log started.");
  Panic("Panic log started.");
  Info("Info log started.");
  Warning("Warning log started.");
  if (debugMode_) Debug("Debug log started.");
}

TalvexLogger::~TalvexLogger() {
  if (writer_.joinable()) {
    {
      // Set under mu_, so the writer cannot miss it between its check and its wait. It looks at
      // the flag only when the queue is empty, so queued events are written first.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    notEmpty_.notify_all();
    writer_.join();
  }
}

void TalvexLogger::queueEvent(EventType type, std::string_view format, const std::source_location& loc,
                              EventArgs args) {
  logEvent ev;
  ev.eventType = type;
  // Copied because the caller's format text may be gone by the time the writer renders it.
  ev.eventFormat = std::string(format);
  const auto [file, line] = getCallerFileLine(loc);
  ev.eventFile = file;
  ev.eventLine = line;
  // Taken here and not in the writer, so a line shows when the call was made, however long it was
  // queued.
  ev.eventTime = eventNow();
  ev.eventArgs = std::move(args);
  if (synchronousMode_) {
    doLog(ev);
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  // With kQueueSize events waiting the caller blocks until the writer takes one out; no event is
  // dropped.
  notFull_.wait(lock, [this] { return eventChannel_.size() < kQueueSize; });
  eventChannel_.push_back(std::move(ev));
  queued_++;
  lock.unlock();
  notEmpty_.notify_one();
}

void TalvexLogger::writerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<logEvent> ended;
  for (;;) {
    if (eventChannel_.empty()) {
      if (stopping_) return;
      if (!burstPending_) {
        // Needs no predicate: after any wake-up, even a spurious one, the loop checks the queue
        // and flags again.
        notEmpty_.wait(lock);
        continue;
      }
      // A count is only written while nothing is queued, so that it never
      // overtakes the line that opened its window.
      std::chrono::steady_clock::time_point nextEnd;
      collectEndedBursts(ended, nextEnd);
      if (!ended.empty()) {
        // Written without the lock so that callers can go on queueing. These events never passed
        // through the queue, so they do not add to written_.
        lock.unlock();
        for (const logEvent& ev : ended) doLog(ev);
        ended.clear();
        lock.lock();
      } else if (burstPending_) {
        // Bounded, so that a steady clock that is not the system's is read
        // again.
        const auto wait = std::clamp<std::chrono::steady_clock::duration>(
            nextEnd - steadyNow(), std::chrono::milliseconds(1), std::chrono::milliseconds(250));
        // With 600 ms left the writer looks again after about 250, 500 and 600 ms; a queued event
        // or the stop signal wakes it sooner.
        notEmpty_.wait_for(lock, wait);
      }
      continue;
    }
    {
      // Moved out before unlocking, because callers may change the deque from then on. The inner
      // scope also destroys the event before the lock is taken again.
      const logEvent ev = std::move(eventChannel_.front());
      eventChannel_.pop_front();
      lock.unlock();
      notFull_.notify_one();
      doLog(ev);
    }
    lock.lock();
    // Counted only after doLog has returned, and also when rendering failed, so Drain neither
    // returns early nor waits forever for a bad record. Several Drain calls may wait for different
    // targets, hence notify_all.
    written_++;
    drained_.notify_all();
  }
}

// --- line limits ---------------------------------------------------------------

LineLimit::LineLimit(TalvexLogger& logger, std::chrono::milliseconds window)
    : logger_(logger), window_(window) {
  std::lock_guard<std::mutex> lock(logger_.mu_);
  logger_.limits_.push_back(this);
}

LineLimit::~LineLimit() {
  {
    // The writer holds mu_ for its whole scan of limits_, so once this block ends it can no longer
    // reach this limit. The lock must be released before queueSuppressed, which takes it again in
    // queueEvent.
    std::lock_guard<std::mutex> lock(logger_.mu_);
    std::erase(logger_.limits_, this);
  }
  // Nobody logs through a limit that is being destroyed: what it counted
  // can be read without its lock.
  if (suppressed_ != 0) logger_.queueSuppressed(type_, loc_, suppressed_);
}

std::chrono::steady_clock::time_point TalvexLogger::steadyNow() const {
  return system_.steadyNow ? system_.steadyNow() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point TalvexLogger::eventNow() const {
  return system_.now ? system_.now() : std::chrono::system_clock::now();
}

// Builds the event without queueing it: the writer calls this with mu_ held, and queueEvent would
// lock mu_ again and could wait for room that only the writer makes.
logEvent TalvexLogger::suppressedEvent(EventType type, const std::source_location& loc, std::uint64_t count) {
  logEvent ev;
  ev.eventType = type;
  const auto [file, line] = getCallerFileLine(loc);
  ev.eventFile = file;
  ev.eventLine = line;
  ev.eventTime = eventNow();
  ev.eventArgs.push(fmt::format("({} similar lines suppressed)", count));
  return ev;
}

void TalvexLogger::queueSuppressed(EventType type, const std::source_location& loc, std::uint64_t count) {
  EventArgs args;
  args.push(fmt::format("({} similar lines suppressed)", count));
  queueEvent(type, {}, loc, std::move(args));
}

// With a one-second window, a line at 0.0 s is admitted and those at 0.3 and 0.4 s are counted. A
// line at 1.2 s first queues "(2 similar lines suppressed)", unless the writer has already written
// it, and then opens a window until 2.2 s.
bool TalvexLogger::admit(LineLimit& limit, EventType type, const std::source_location& loc) {
  const auto now = steadyNow();
  std::uint64_t ended = 0;
  EventType endedType = type;
  std::source_location endedLoc = loc;
  bool firstSuppressed = false;
  {
    std::lock_guard<std::mutex> l(limit.mu_);
    if (limit.open_ && now < limit.windowEnd_) {
      // Only the first suppressed line of a window wakes the writer, so that
      // a burst costs one wake-up, not one per line.
      if (limit.suppressed_++ != 0) return false;
      firstSuppressed = true;
    } else {
      // The old burst's count, level and place are saved before the new line overwrites them.
      ended = limit.suppressed_;
      endedType = limit.type_;
      endedLoc = limit.loc_;
      limit.suppressed_ = 0;
      limit.open_ = true;
      limit.windowEnd_ = now + limit.window_;
      limit.type_ = type;
      limit.loc_ = loc;
    }
  }
  // The limit's mutex is released by now. Taking mu_ while holding it would reverse the order used
  // in collectEndedBursts and could deadlock.
  if (firstSuppressed) {
    {
      std::lock_guard<std::mutex> l(mu_);
      burstPending_ = true;
    }
    notEmpty_.notify_one();
    return false;
  }
  // The burst before this line ended unseen by the writer: its count first.
  if (ended != 0) queueSuppressed(endedType, endedLoc, ended);
  return true;
}

void TalvexLogger::collectEndedBursts(std::vector<logEvent>& out,
                                      std::chrono::steady_clock::time_point& nextEnd) {
  const auto now = steadyNow();
  // Recomputed from scratch on each scan, so a flag whose count has meanwhile been written by
  // another path is cleared here. nextEnd means something only if the flag ends up true.
  burstPending_ = false;
  nextEnd = std::chrono::steady_clock::time_point::max();
  for (LineLimit* limit : limits_) {
    std::lock_guard<std::mutex> l(limit->mu_);
    if (limit->suppressed_ == 0) continue;
    if (now >= limit->windowEnd_) {
      out.push_back(suppressedEvent(limit->type_, limit->loc_, limit->suppressed_));
      // Reset under the limit's mutex so that admit does not report the same lines again.
      limit->suppressed_ = 0;
    } else {
      burstPending_ = true;
      nextEnd = std::min(nextEnd, limit->windowEnd_);
    }
  }
}

// Lets no exception out: from the writer thread it would end the program, and in synchronous mode
// it would reach the logging caller.
void TalvexLogger::doLog(const logEvent& ev) {
  try {
    const std::string message = renderMessage(ev);
    // Asked for the event's own time, not the present one, as the offset may have changed since.
    const int offset = system_.utcOffset ? system_.utcOffset(ev.eventTime) : 0;
    const std::string line =
        formatEvent(ev.eventType, ev.eventTime, offset, ev.eventFile, ev.eventLine, message);
    if (sink_) {
      // Guards only the write; rendering is done before, so threads wait for each other just for
      // the sink.
      std::lock_guard<std::mutex> lock(sinkMu_);
      sink_->Write(ev.eventType, line);
    }
  } catch (const std::exception& e) {
    writeStderr(fmt::format("TalvexLogger::doLog panicked: {}\n", e.what()));
  } catch (const talvex::Error& e) {
    writeStderr(fmt::format("TalvexLogger::doLog panicked: {}\n", e));
  } catch (...) {
    writeStderr("TalvexLogger::doLog panicked! Cannot cast recover() error type\n");
  }
}

talvex::Error TalvexLogger::HandlePanic(std::exception_ptr caught, std::source_location /*loc*/) {
  if (!caught) return {};
  std::string shown;
  talvex::Error err;
  try {
    // Rethrown so that the handlers below can sort it by type; shown goes into the record and err
    // back to the caller.
    std::rethrow_exception(caught);
  } catch (const talvex::Error& e) {
    shown = fmt::format("{}", e);
    err = e;
  } catch (const std::exception& e) {
    shown = e.what();
    err = talvex::Error(shown);
  } catch (const std::string& s) {
    shown = s;
    err = talvex::Error(s);
  } catch (const char* s) {
    // A thrown null pointer matches this handler too, and building a std::string from it would be
    // undefined.
    if (s != nullptr) {
      shown = s;
      err = talvex::Error(shown);
    } else {
      shown = "<nil>";
      err = talvex::Error("unexpected recover() value");
    }
  } catch (...) {
    // Must stay inside this handler, since describeCaught rethrows the current exception.
    shown = describeCaught(system_);
    err = talvex::Error("unexpected recover() value");
  }
  Panicf("Panic! recover() returned: {}\nStacktrace: {}", shown,
         system_.stackTrace ? system_.stackTrace() : std::string());
  return err;
}

void TalvexLogger::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  // Fixed on entry: with 10 queued and 8 written it waits for two more, whatever is added later.
  // Synchronous mode queues nothing, so both counts stay 0 and the wait ends at once.
  const std::uint64_t target = queued_;
  drained_.wait(lock, [&] { return written_ >= target; });
  lock.unlock();
  std::fflush(stdout);
}

}  // namespace talvex
