/*
 * Sends real datagrams over the loopback interface and checks address parsing, single and batched
 * receives, closing, error texts and the count of dropped datagrams. Servers bind to port 0, so
 * the system picks a free port, which the test reads from LocalEndpoint before it dials. Most
 * tests send first and receive afterwards on the same thread, relying on the socket's read buffer
 * to hold the datagrams in between. Where a receive has to wait, it runs on a second thread and
 * Close ends it.
 */
#include "platform/udp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns null when the bind fails, after recording the failure. The expectations do not end the
// test, so callers assert on the result before using it.
std::shared_ptr<UdpSocket> listenOn(const std::string& text) {
  UdpEndpoint ep;
  talvex::Error err = ResolveUdpAddr(text, ep);
  EXPECT_FALSE(err) << err.message();
  auto s = UdpSocket::Listen(ep, err);
  EXPECT_FALSE(err) << err.message();
  return s;
}

// Binds a socket instead of just parsing the address, since a system without IPv6 can still parse
// it. The socket is released on return.
bool ipv6Loopback() {
  UdpEndpoint ep;
  talvex::Error err = ResolveUdpAddr("[::1]:0", ep);
  return !err && UdpSocket::Listen(ep, err) != nullptr;
}

// The cast wraps values at 256: with seed 0, index 37 gives 259 and is stored as 3. Different
// seeds make datagrams distinguishable, so a mix-up shows in the bytes.
std::vector<std::uint8_t> bytesOf(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return v;
}

struct ResolveCase {
  std::string text;
  // Number of address bytes in use: 4, 16, or 0 when the text names no host.
  std::uint8_t len;
  std::vector<std::uint8_t> addr;
  std::uint16_t port;
};

TEST(UdpAddress, ResolvesTheUdpAddressForms) {
  // An empty port or an entirely empty text gives port 0. The IPv4-mapped address keeps its 16
  // bytes, and localhost resolves to the IPv4 loopback.
  const ResolveCase cases[] = {
      {"127.0.0.1:2055", 4, {127, 0, 0, 1}, 2055},
      {"0.0.0.0:2055", 4, {0, 0, 0, 0}, 2055},
      {":2055", 0, {}, 2055},
      {"", 0, {}, 0},
      {"127.0.0.1:", 4, {127, 0, 0, 1}, 0},
      {"[::1]:53", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53},
      {"[::ffff:192.0.2.7]:9", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, 9},
      {"localhost:65535", 4, {127, 0, 0, 1}, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UdpEndpoint ep;
    talvex::Error err = ResolveUdpAddr(c.text, ep);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ep.len, c.len);
    EXPECT_EQ(std::vector<std::uint8_t>(ep.bytes().begin(), ep.bytes().end()), c.addr);
    EXPECT_EQ(ep.port, c.port);
  }
}

TEST(UdpAddress, RejectsMalformedTextsWithReadableErrors) {
  // An IPv6 address needs brackets, because in "::1:5" the port cannot be told from the address.
  // For a port above 65535 the message names only the port text, not the whole address.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:5", "address ::1:5: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]:5:6", "address [::1]:5:6: too many colons in address"},
      {"[::1:5", "address [::1:5: missing ']' in address"},
      {"a]:5", "address a]:5: unexpected ']' in address"},
      {"1.2.3.4:99999", "address 99999: invalid port"},
  };
  for (const auto& [text, want] : cases) {
    UdpEndpoint ep;
    EXPECT_EQ(ResolveUdpAddr(text, ep).message(), want) << text;
  }
}

TEST(UdpAddress, EndpointTexts) {
  UdpEndpoint v4;
  v4.len = 4;
  v4.addr = {192, 0, 2, 1};
  v4.port = 2055;
  EXPECT_EQ(EndpointText(v4), "192.0.2.1:2055");
  UdpEndpoint v6;
  v6.len = 16;
  v6.addr[0] = 0x20;
  v6.addr[1] = 0x01;
  v6.addr[2] = 0x0d;
  v6.addr[3] = 0xb8;
  v6.addr[15] = 1;
  v6.port = 53;
  EXPECT_EQ(EndpointText(v6), "[2001:db8::1]:53");
  // With len left at 0 the host part of the text is empty, the same form that ResolveUdpAddr
  // accepts.
  UdpEndpoint any;
  any.port = 7;
  EXPECT_EQ(EndpointText(any), ":7");
}

// The parameter is the host as text, with brackets for IPv6, so that a colon and a port can simply
// be appended.
class UdpLoopback : public ::testing::TestWithParam<std::string> {};

TEST_P(UdpLoopback, DatagramsArriveWholeWithTheirSender) {
  const std::string host = GetParam();
  if (host == "[::1]" && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  auto server = listenOn(host + ":0");
  ASSERT_TRUE(server);
  // Nothing is read until all four datagrams are sent, so the buffer has to hold more than 9300
  // bytes at once.
  ASSERT_FALSE(server->SetReadBuffer(131072));
  std::uint16_t port = server->LocalEndpoint().port;
  ASSERT_NE(port, 0);

  talvex::Error err;
  auto client = UdpSocket::Dial(host + ":" + std::to_string(port), err);
  ASSERT_TRUE(client) << err.message();

  // A normal datagram, an empty one, and one longer than the buffer, which
  // comes out cut to the buffer on every system.
  const std::vector<std::vector<std::uint8_t>> sent = {bytesOf(300), {}, bytesOf(9000, 3), bytesOf(5, 9)};
  for (const auto& d : sent) {
    EXPECT_EQ(client->Send(d, err), d.size());
    EXPECT_FALSE(err) << err.message();
  }
  std::vector<std::uint8_t> buf(8192);
  for (const auto& d : sent) {
    std::size_t n = 0;
    UdpEndpoint from;
    ASSERT_TRUE(server->Receive(buf, n, from, err)) << err.message();
    // For the 9000-byte datagram this is 8192. The rest of it is discarded, so the next receive
    // must return the 5-byte one. The empty datagram is a successful receive with n equal to 0.
    std::size_t want = std::min(d.size(), buf.size());
    ASSERT_EQ(n, want);
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(want), buf.begin()));
    EXPECT_EQ(from, client->LocalEndpoint());
  }
}

TEST_P(UdpLoopback, ReceiveBatchTakesWhatWaitsInOrderWithEachSender) {
  const std::string host = GetParam();
  if (host == "[::1]" && !ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  auto server = listenOn(host + ":0");
  ASSERT_TRUE(server);
  // Room for all 100 datagrams, which are sent before the first receive. A lost one would leave
  // the loop below waiting.
  ASSERT_FALSE(server->SetReadBuffer(1 << 20));
  const std::string to = host + ":" + std::to_string(server->LocalEndpoint().port);
  talvex::Error err;
  std::vector<std::shared_ptr<UdpSocket>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(UdpSocket::Dial(to, err));
    ASSERT_TRUE(senders.back()) << err.message();
  }

  // Everything is queued before the first receive, so each receive finds a
  // full batch waiting where the system takes several at once. Sizes vary;
  // one is empty and one is longer than a slot.
  struct Sent {
    std::vector<std::uint8_t> bytes;
    UdpEndpoint from;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 100; ++i) {
    // Sizes run from 1 to 1400 apart from the two special ones: i = 40 gives 1480 % 1400 + 1 = 81.
    const std::size_t size = i == 17 ? 0 : i == 42 ? 9000 : static_cast<std::size_t>(1 + i * 37 % 1400);
    // The senders take turns, so neighbouring datagrams in a batch come from different ports and a
    // sender stored in the wrong slot is noticed.
    const auto& via = senders[static_cast<std::size_t>(i) % senders.size()];
    sent.push_back({bytesOf(size, static_cast<std::uint8_t>(i)), via->LocalEndpoint()});
    ASSERT_EQ(via->Send(sent.back().bytes, err), size) << err.message();
  }

  // With 32 slots at least four receives are needed for 100 datagrams. The capacity is read back
  // below because it may be 1 despite the request.
  UdpBatch batch(32, 8192);
  std::size_t got = 0, largest = 0;
  while (got < sent.size()) {
    ASSERT_TRUE(server->ReceiveBatch(batch, err)) << err.message();
    ASSERT_GE(batch.size(), 1u);
    ASSERT_LE(batch.size(), batch.capacity());
    largest = std::max(largest, batch.size());
    // got runs on across batches while i restarts at 0, which ties each slot to the datagram sent
    // at that position.
    for (std::size_t i = 0; i < batch.size(); ++i, ++got) {
      // Checked for each slot, since a batch with more datagrams than expected would otherwise
      // index past the end of sent.
      ASSERT_LT(got, sent.size());
      const auto& want = sent[got].bytes;
      const std::size_t len = std::min<std::size_t>(want.size(), 8192);
      ASSERT_EQ(batch.datagram(i).size(), len) << "datagram " << got;
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(len),
                             batch.datagram(i).begin()))
          << "datagram " << got;
      EXPECT_EQ(batch.sender(i), sent[got].from) << "datagram " << got;
    }
  }
  if (batch.capacity() > 1) {
    EXPECT_GT(largest, 1u) << "queued datagrams must come several per receive";
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, UdpLoopback, ::testing::Values("127.0.0.1", "[::1]"));

TEST(UdpSocket, CloseWakesAWaitingReceivePromptlyAndFreesThePort) {
  auto server = listenOn("127.0.0.1:0");
  ASSERT_TRUE(server);
  // Kept as text before the close, to be compared with the error and to bind the same address
  // again at the end.
  std::string addr = EndpointText(server->LocalEndpoint());

  // The lambda holds its own shared_ptr, so the socket object lives as long as the receive. Buffer
  // and error are local to it and shared with no other thread.
  auto receiving = std::async(std::launch::async, [server] {
    std::vector<std::uint8_t> buf(8192);
    std::size_t n = 0;
    UdpEndpoint from;
    talvex::Error err;
    bool ok = server->Receive(buf, n, from, err);
    return std::make_pair(ok, err.message());
  });
  // Time for the other thread to reach its receive. Should it arrive later, it meets a closed
  // socket and must report the same error.
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  server->Close();
  // A bounded wait, so that a receive that is not woken is reported as such before get() would
  // block on it.
  ASSERT_EQ(receiving.wait_for(2s), std::future_status::ready) << "Close must wake the receive";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  auto [ok, text] = receiving.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "read udp " + addr + ": use of closed network connection");

  // Later calls on the closed object fail cleanly, and the address is free.
  std::vector<std::uint8_t> buf(16);
  std::size_t n = 0;
  UdpEndpoint from;
  talvex::Error err;
  EXPECT_FALSE(server->Receive(buf, n, from, err));
  EXPECT_THAT(err.message(), HasSubstr("use of closed network connection"));
  UdpBatch batch(4, 16);
  // Cleared because the error from the call before would satisfy the next check as well.
  err = {};
  EXPECT_FALSE(server->ReceiveBatch(batch, err));
  EXPECT_THAT(err.message(), HasSubstr("use of closed network connection"));
  EXPECT_EQ(batch.size(), 0u);
  // Closing a second time must be harmless, and the bind that follows shows that the port was
  // released.
  server->Close();
  EXPECT_TRUE(listenOn(addr));
}

TEST(UdpSocket, BusyAddressGivesTheBindError) {
  auto first = listenOn("127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string addr = EndpointText(first->LocalEndpoint());
  UdpEndpoint ep;
  ASSERT_FALSE(ResolveUdpAddr(addr, ep));
  talvex::Error err;
  EXPECT_EQ(UdpSocket::Listen(ep, err), nullptr);
  EXPECT_THAT(err.message(), StartsWith("listen udp " + addr + ": bind: "));
#ifndef _WIN32
  // The exact wording is compared only here; on Windows the part after "bind: " is left open.
  EXPECT_EQ(err.message(), "listen udp " + addr + ": bind: address already in use");
#endif
}

TEST(UdpSocket, AllAddressesTakeIPv4AndIPv6Senders) {
  auto server = listenOn(":0");
  ASSERT_TRUE(server);
  std::string port = std::to_string(server->LocalEndpoint().port);
  std::vector<std::string> senders = {"127.0.0.1:" + port};
  // IPv6 is added only where it works, so the IPv4 half of the test still runs on other systems.
  if (ipv6Loopback()) senders.push_back("[::1]:" + port);
  std::vector<std::uint8_t> buf(64);
  for (const auto& target : senders) {
    SCOPED_TRACE(target);
    talvex::Error err;
    auto client = UdpSocket::Dial(target, err);
    ASSERT_TRUE(client) << err.message();
    const std::vector<std::uint8_t> d = {1, 2, 3};
    client->Send(d, err);
    std::size_t n = 0;
    UdpEndpoint from;
    ASSERT_TRUE(server->Receive(buf, n, from, err)) << err.message();
    EXPECT_EQ(n, 3u);
    // An IPv4 sender is reported with its 4 bytes, also on a dual-stack socket.
    EXPECT_EQ(from, client->LocalEndpoint());
  }
}

TEST(UdpSocket, DialWithoutHostReachesTheLocalSystem) {
  auto server = listenOn("127.0.0.1:0");
  ASSERT_TRUE(server);
  talvex::Error err;
  auto client = UdpSocket::Dial(":" + std::to_string(server->LocalEndpoint().port), err);
  ASSERT_TRUE(client) << err.message();
  const std::vector<std::uint8_t> d = {42};
  EXPECT_EQ(client->Send(d, err), 1u);
  std::vector<std::uint8_t> buf(8);
  std::size_t n = 0;
  UdpEndpoint from;
  ASSERT_TRUE(server->Receive(buf, n, from, err));
  EXPECT_EQ(buf[0], 42);
}

TEST(UdpSocket, SendOnAClosedSocketFails) {
  auto server = listenOn("127.0.0.1:0");
  talvex::Error err;
  auto client = UdpSocket::Dial(EndpointText(server->LocalEndpoint()), err);
  ASSERT_TRUE(client);
  client->Close();
  const std::vector<std::uint8_t> d = {1};
  // A failed send reports 0 bytes. The error names both ends, so the client's local endpoint must
  // still be known after Close.
  EXPECT_EQ(client->Send(d, err), 0u);
  EXPECT_EQ(err.message(), "write udp " + EndpointText(client->LocalEndpoint()) + "->" +
                               EndpointText(server->LocalEndpoint()) + ": use of closed network connection");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// One datagram per receive, and several where the system takes them so.
class UdpFlood : public ::testing::TestWithParam<bool> {};

TEST_P(UdpFlood, FloodBeyondTheBufferIsCountedWhereTheSystemTells) {
  const bool batched = GetParam();
  auto server = listenOn("127.0.0.1:0");
  ASSERT_TRUE(server);
  // Tiny compared with the 400,000 bytes sent below, so that an overflow is to be expected.
  ASSERT_FALSE(server->SetReadBuffer(4096));
  talvex::Error err;
  auto sender = UdpSocket::Dial(EndpointText(server->LocalEndpoint()), err);
  ASSERT_TRUE(sender) << err.message();
  // Nobody reads while these arrive: most find the buffer full.
  constexpr int kSent = 400;
  // The results are not checked: a datagram dropped at the receiver is not an error for the
  // sender. The sum at the end counts each of these calls as one sent.
  for (int i = 0; i < kSent; i++) sender->Send(bytesOf(1000, static_cast<std::uint8_t>(i)), err);

  // The system stamps each datagram with the count as it stood when the
  // datagram was queued: one sent after the flood carries the final count.
  std::atomic<int> received{0};
  std::atomic<bool> lastSeen{false};
  // Both forms loop until Close makes the receive fail. The lambda refers to local variables, so
  // the test waits for it before it reads the results.
  auto reader = std::async(std::launch::async, [&] {
    talvex::Error rerr;
    if (batched) {
      UdpBatch batch(8, 2048);
      while (server->ReceiveBatch(batch, rerr)) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
          received++;
          // Flood datagrams have 1000 bytes, so a size of 1 identifies the one sent last.
          if (batch.datagram(i).size() == 1) lastSeen = true;
        }
      }
      return;
    }
    std::vector<std::uint8_t> buf(2048);
    std::size_t n = 0;
    UdpEndpoint from;
    while (server->Receive(buf, n, from, rerr)) {
      received++;
      if (n == 1) lastSeen = true;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // A value that received cannot have, so the loop makes at least one pass and its 50 ms pause.
  int before = -1;
  // A count that stands still for 50 ms is taken to mean that the queue is empty, so that the last
  // datagram finds room. The deadline also covers the wait for that datagram further down.
  while (received.load() != before && std::chrono::steady_clock::now() < deadline) {
    before = received.load();
    std::this_thread::sleep_for(50ms);
  }
  sender->Send(std::vector<std::uint8_t>{1}, err);
  while (!lastSeen.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  server->Close();
  reader.wait();
  // Without the last datagram the drop count may be out of date, and the sum below would prove
  // nothing.
  ASSERT_TRUE(lastSeen.load());
  if (UdpDropsCounted()) {
    ASSERT_LT(received.load(), kSent) << "the flood did not overflow the buffer";
    EXPECT_GT(server->DroppedSoFar(), 0u);
    // One is subtracted for the last datagram, which is not part of kSent. If 6 arrive in all, 5
    // belong to the flood and 395 must be counted as dropped.
    EXPECT_EQ(server->DroppedSoFar() + static_cast<std::uint32_t>(received.load() - 1),
              static_cast<std::uint32_t>(kSent));
  } else {
    // Where the system does not tell, the count stays 0 instead of being estimated.
    EXPECT_EQ(server->DroppedSoFar(), 0u);
  }
}

// The name function turns the parameter into "One" or "Batch", so that test reports show the
// receive form instead of an index.
INSTANTIATE_TEST_SUITE_P(ReceiveForms, UdpFlood, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Batch" : "One"; });

}  // namespace
}  // namespace platform
