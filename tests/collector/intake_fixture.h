#pragma once

// A running intake on a loopback port: the NetflowContext of an extraction
// fixture, its receive task, a sender socket, and bounded waits for log lines
// and queued entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "collector/netflow_context.h"
#include "platform/udp.h"
#include "tests/collector/extract_fixture.h"
#include "tests/support/wait.h"

namespace collector::testing {

class IntakeFixture : public ExtractFixture {
 protected:
  IntakeFixture() {
    settings_.Debug = false;
    settings_.ListenOn = "127.0.0.1:0";
  }
  ~IntakeFixture() override {
    StopIntake();
    wallClock_ = &WallClockNs;
    steadyClock_ = &SteadyClockNs;
  }

  // Starts the receive task and waits until it receives; returns the
  // address it listens on ("127.0.0.1:<port>").
  std::string StartIntake() {
    const std::size_t before = CountLines("UDP server started");
    receiver_ = std::async(std::launch::async, [this] { nc_.startServer(); });
    EXPECT_TRUE(WaitFor([&] { return CountLines("UDP server started") > before; }))
        << "the intake did not start";
    auto s = nc_.server.load();
    return s ? platform::EndpointText(s->LocalEndpoint()) : std::string();
  }

  // Stops the intake and reports whether its task ended within a second.
  bool StopIntake() {
    if (!receiver_.valid()) return true;
    nc_.stopServer();
    bool ended = receiver_.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    receiver_.wait();
    receiver_ = {};
    return ended;
  }

  std::shared_ptr<platform::UdpSocket> Sender(const std::string& target) {
    talvex::Error err;
    auto s = platform::UdpSocket::Dial(target, err);
    EXPECT_TRUE(s) << err.message();
    return s;
  }

  static void Send(platform::UdpSocket& s, const std::vector<std::uint8_t>& datagram) {
    talvex::Error err;
    s.Send(datagram, err);
    EXPECT_FALSE(err) << err.message();
  }

  // True once cond holds (bounded wait).
  template <typename F>
  static bool WaitFor(F cond) {
    return testsupport::WaitUntil(std::chrono::seconds(5), cond, std::chrono::milliseconds(5));
  }
  bool WaitForLine(const std::string& text) {
    return WaitFor([&] { return CountLines(text) > 0; });
  }

  // Every message logged so far.
  const std::vector<std::string>& AllMessages() {
    auto fresh = LogMessages();
    seenMessages_.insert(seenMessages_.end(), fresh.begin(), fresh.end());
    return seenMessages_;
  }

  // How many logged messages so far contain text.
  std::size_t CountLines(const std::string& text) {
    const auto& lines = AllMessages();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  // The messages logged since the last call.
  std::vector<std::string> NewMessages() {
    const auto& all = AllMessages();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  // Takes count entries from the queue, waiting at most a few seconds for
  // them; fewer come back when they do not arrive.
  std::vector<netflow::Entry> TakeEntries(std::size_t count) {
    std::vector<netflow::Entry> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (queue_.size() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      out.push_back(queue_.Take());
    }
    return out;
  }

  // The intake's clocks; a test that sets them does so before it starts the
  // intake.
  inline static std::int64_t (*wallClock_)() = &WallClockNs;
  inline static std::int64_t (*steadyClock_)() = &SteadyClockNs;
  NetflowContext nc_{*logger_, settings_, queue_,
                     IntakeClocks{.wall = [] { return wallClock_(); }, .steady = [] { return steadyClock_(); }}};
  std::future<void> receiver_;

 private:
  std::vector<std::string> seenMessages_;
  std::size_t seen_ = 0;
};

}  // namespace collector::testing
