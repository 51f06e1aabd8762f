// bare_recv: the plainest receive loop, as a yardstick for the collector. It
// binds a UDP address with the system's default receive buffer, takes the
// datagrams waiting in batches of up to 64 a call (waiting for the first only,
// as recvmmsg with MSG_WAITFORONE does) and only counts datagrams and bytes.
// --one-per-call takes one datagram a call instead, the form that flatters a
// receiver measured against it. It stops on SIGINT or SIGTERM, or after
// --seconds, and prints one line:
//   bare_recv: datagrams N bytes N dropped N cpu_s X wall_s X calls N
// "dropped" is what the system discarded on the socket for want of buffer
// room (0 where the system does not tell).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "tools/common/cli.h"

namespace {

std::atomic<bool> stopAsked{false};

extern "C" void onStopSignal(int) {
  stopAsked.store(true);
}

const char* kUsage =
    "usage: bare_recv [options]\n"
    "  --addr HOST:PORT   address to bind (default 127.0.0.1:0, any free port)\n"
    "  --port-file FILE   write the bound port into FILE once listening\n"
    "  --seconds S        stop after S seconds (default: at SIGINT or SIGTERM)\n"
    "  --batch N          take up to N datagrams a call (default 64)\n"
    "  --one-per-call     take one datagram a call (the same as --batch 1)\n";

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  std::string portFile;
  double seconds = 0;
  std::size_t batchSize = 64;
  bool onePerCall = false;
  toolcli::OptionReader r(argc, argv);
  std::string name;
  while (r.next(name)) {
    bool ok = true;
    if (name == "--addr") {
      ok = r.value(addr) && !addr.empty();
    } else if (name == "--port-file") {
      ok = r.value(portFile) && !portFile.empty();
    } else if (name == "--seconds") {
      ok = r.real(seconds, 0);
    } else if (name == "--batch") {
      ok = r.number(batchSize, 1, 1024);
    } else if (name == "--one-per-call") {
      onePerCall = true;
    } else {
      std::cerr << kUsage;
      return 2;
    }
    if (!ok) {
      std::cerr << "bare_recv: bad or missing value for " << name << "\n" << kUsage;
      return 2;
    }
  }

  platform::UdpEndpoint local;
  if (talvex::Error err = platform::ResolveUdpAddr(addr, local)) {
    std::cerr << "bare_recv: " << err.message() << "\n";
    return 1;
  }
  talvex::Error err;
  auto socket = platform::UdpSocket::Listen(local, err);
  if (!socket) {
    std::cerr << "bare_recv: " << err.message() << "\n";
    return 1;
  }
  if (!portFile.empty()) {
    // Written whole under another name first, so a reader never sees half a port.
    const std::string part = portFile + ".part";
    std::ofstream(part) << socket->LocalEndpoint().port << "\n";
    std::rename(part.c_str(), portFile.c_str());
  }

  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Closing the socket is what ends a receive that is waiting.
  std::thread stopper([&] {
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!stopAsked.load() && (seconds <= 0 || Clock::now() < deadline)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    socket->Close();
  });

  std::uint64_t datagrams = 0, bytes = 0, calls = 0;
  talvex::Error rerr;
  if (onePerCall || batchSize < 2) {
    std::vector<std::uint8_t> buf(65536);
    std::size_t n = 0;
    platform::UdpEndpoint from;
    while (socket->Receive(buf, n, from, rerr)) {
      calls++;
      datagrams++;
      bytes += n;
    }
  } else {
    // Slots as large as the collector's own datagram buffer, so both keep the
    // same bytes of every datagram.
    platform::UdpBatch batch(batchSize, 8192);
    while (socket->ReceiveBatch(batch, rerr)) {
      calls++;
      datagrams += batch.size();
      for (std::size_t i = 0; i < batch.size(); ++i) bytes += batch.datagram(i).size();
    }
  }
  stopAsked.store(true);
  stopper.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
  std::printf("bare_recv: datagrams %llu bytes %llu dropped %u cpu_s %.3f wall_s %.3f calls %llu\n",
              static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(bytes),
              socket->DroppedSoFar(), cpu, wall, static_cast<unsigned long long>(calls));
  return 0;
}
