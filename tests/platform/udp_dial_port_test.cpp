#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/udp.h"

namespace platform {
namespace {

TEST(UdpDial, SendsFromTheRequestedLocalPort) {
  talvex::Error err;
  UdpEndpoint loopback;
  loopback.len = 4;
  loopback.addr[0] = 127;
  loopback.addr[3] = 1;
  auto receiver = UdpSocket::Listen(loopback, err);
  ASSERT_TRUE(receiver) << err.message();
  // A port that was free a moment ago.
  auto probe = UdpSocket::Listen(loopback, err);
  ASSERT_TRUE(probe) << err.message();
  const std::uint16_t sourcePort = probe->LocalEndpoint().port;
  probe->Close();

  auto sender =
      UdpSocket::Dial("127.0.0.1:" + std::to_string(receiver->LocalEndpoint().port), err, sourcePort);
  ASSERT_TRUE(sender) << err.message();
  const std::array<std::uint8_t, 3> datagram{1, 2, 3};
  ASSERT_EQ(sender->Send(datagram, err), datagram.size()) << err.message();

  std::array<std::uint8_t, 16> buf{};
  std::size_t n = 0;
  UdpEndpoint from;
  ASSERT_TRUE(receiver->Receive(buf, n, from, err)) << err.message();
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(from.port, sourcePort);

  // The port is taken now: a second sender from it fails with a bind error.
  auto clash =
      UdpSocket::Dial("127.0.0.1:" + std::to_string(receiver->LocalEndpoint().port), err, sourcePort);
  EXPECT_FALSE(clash);
  EXPECT_NE(err.message().find("bind"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace platform
