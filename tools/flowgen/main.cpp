// flowgen: a flow exporter and load generator. It sends flow datagrams
// (NetFlow v1/v5/v7/v9, IPFIX or sFlow) for a set of made-up connections to
// a collector, at a given rate, for a given number of records or time, and
// can write down what it sent so that a test can compare it with what the
// collector reported.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "tools/common/cli.h"
#include "tools/flowgen/exporters.h"

namespace {

// Sources run through 10.1.0.1 to 10.255.255.255 (one per connection); the
// source ports and servers repeat, the pairs do not.
constexpr long kMaxConnections = 16000000;

struct Options {
  std::string to = "127.0.0.1:2055";
  int fromPort = 0;
  std::string format = "v5";
  long connections = 10;
  std::string protocol = "mixed";  // tcp, udp or mixed
  long long count = -1;            // flow records in all; -1: one per connection (or unlimited with duration)
  double duration = 0;             // seconds; 0: no time limit
  double rate = 0;                 // flow records per second; 0: as fast as possible
  long perDatagram = 0;            // 0: the format's maximum
  std::string expected;            // where to write the connections and their record counts
  bool quiet = false;
  long loseEvery = 0;     // leave out every Nth datagram, its sequence numbers used up
  long restartAfter = 0;  // number the datagrams from 0 again after this many
};

std::string usage() {
  return "usage: flowgen [options]\n"
         "  --to HOST:PORT         collector address (default 127.0.0.1:2055)\n"
         "  --from-port N          send from this local port (default: any)\n"
         "  --format F             export format: " +
         flowgen::FormatNames() +
         " (default v5)\n"
         "  --connections N        distinct connections (default 10, at most 16000000)\n"
         "  --protocol P           tcp, udp or mixed (default mixed)\n"
         "  --count N              flow records in all (default: one per connection)\n"
         "  --duration S           send for S seconds (round robin over the connections)\n"
         "  --rate R               flow records per second (default: as fast as possible)\n"
         "  --per-datagram N       flow records per datagram (default: the format's maximum)\n"
         "  --expected FILE        write each connection and its record count as JSON lines\n"
         "  --lose-every N         leave out every Nth datagram (simulated loss: its sequence\n"
         "                         numbers are used up, its records neither sent nor expected)\n"
         "  --restart-after N      start the sequence numbers again at 0 after N datagrams\n"
         "                         (an exporter restart; sFlow sample numbers start again too)\n"
         "  --quiet                no summary line\n";
}

bool parseOptions(int argc, char** argv, Options& o) {
  toolcli::OptionReader r(argc, argv);
  std::string name;
  while (r.next(name)) {
    bool ok = true;
    if (name == "-h" || name == "--help") {
      return false;
    } else if (name == "--quiet") {
      o.quiet = true;
    } else if (name == "--to") {
      ok = r.value(o.to) && !o.to.empty();
    } else if (name == "--from-port") {
      ok = r.number(o.fromPort, 0, 65535);
    } else if (name == "--format") {
      ok = r.value(o.format);
    } else if (name == "--connections") {
      ok = r.number(o.connections, 1, kMaxConnections);
    } else if (name == "--protocol") {
      ok = r.value(o.protocol) && (o.protocol == "tcp" || o.protocol == "udp" || o.protocol == "mixed");
    } else if (name == "--count") {
      ok = r.number(o.count, 0, 1LL << 50);
    } else if (name == "--duration") {
      ok = r.real(o.duration, 0);
    } else if (name == "--rate") {
      ok = r.real(o.rate, 0);
    } else if (name == "--per-datagram") {
      ok = r.number(o.perDatagram, 1, 1000);
    } else if (name == "--lose-every") {
      ok = r.number(o.loseEvery, 2, 1L << 30);
    } else if (name == "--restart-after") {
      ok = r.number(o.restartAfter, 1, 1L << 30);
    } else if (name == "--expected") {
      ok = r.value(o.expected) && !o.expected.empty();
    } else {
      std::cerr << "flowgen: unknown option " << name << "\n";
      return false;
    }
    if (!ok) {
      std::cerr << "flowgen: bad or missing value for " << name << "\n";
      return false;
    }
  }
  return true;
}

std::string hex(long v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%lx", v);
  return buf;
}

// Connection i: a distinct source from 10.1.0.1 up (10.1.0.0/16 for the
// first 65535) talking to one of eight
// servers in 10.2.0.0/24, TCP to 443 or UDP to 53. With ipv6, every third
// connection uses the same numbers in IPv6 addresses (fd00::a01:N to
// fd00::a02:M), whose last four bytes order the pair as the IPv4 ones do.
flowgen::Flow connection(long i, const std::string& protocol, bool ipv6) {
  const long n = i + 1;
  const bool tcp = protocol == "tcp" || (protocol == "mixed" && i % 2 == 0);
  flowgen::Flow f;
  f.src = "10." + std::to_string(1 + (n >> 16)) + "." + std::to_string((n >> 8) & 255) + "." +
          std::to_string(n & 255);
  f.srcPort = static_cast<std::uint16_t>(20000 + i % 40000);
  f.dst = "10.2.0." + std::to_string(1 + i % 8);
  f.dstPort = tcp ? 443 : 53;
  f.protocol = tcp ? 6 : 17;
  if (ipv6 && i % 3 == 2) {
    f.src = "fd00::a01:" + hex(n & 0xffff);
    f.dst = "fd00::a02:" + hex(1 + i % 8);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, opt)) {
    std::cerr << usage();
    return 2;
  }
  const flowgen::Format* format = flowgen::FindFormat(opt.format);
  if (format == nullptr) {
    std::cerr << "flowgen: unknown format " << opt.format << " (known: " << flowgen::FormatNames() << ")\n";
    return 2;
  }
  const std::size_t perDatagram =
      opt.perDatagram > 0
          ? std::min<std::size_t>(static_cast<std::size_t>(opt.perDatagram), format->maxRecords)
          : format->maxRecords;
  long long total = opt.count;
  if (total < 0) total = opt.duration > 0 ? -1 : opt.connections;

  talvex::Error err;
  auto socket = platform::UdpSocket::Dial(opt.to, err, static_cast<std::uint16_t>(opt.fromPort));
  if (!socket) {
    std::cerr << "flowgen: " << err.message() << "\n";
    return 1;
  }

  std::vector<flowgen::Flow> flows;
  flows.reserve(static_cast<std::size_t>(opt.connections));
  for (long i = 0; i < opt.connections; ++i)
    flows.push_back(connection(i, opt.protocol, format->carriesIPv6));
  std::vector<long long> sentPer(flows.size(), 0);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.duration));
  long long sent = 0;
  long long datagrams = 0;
  long long failures = 0;
  long long lostDatagrams = 0, lostRecords = 0;
  long long numbered = 0;  // datagrams built, sent or not
  std::size_t next = 0;
  std::vector<flowgen::Flow> batch;
  std::uint32_t sequence = 0;
  // A full datagram's bytes depend only on its first connection, its
  // sequence number and the clock: where the format can be restamped each is
  // built once and then only restamped, so that the sender keeps up with
  // high rates. Kept within a memory bound; beyond it datagrams are built.
  constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
  constexpr std::size_t kMaxKeptSlots = 2000000;
  std::vector<packetbuild::Bytes> kept(
      format->restamp != nullptr && flows.size() <= kMaxKeptSlots ? flows.size() : 0);
  std::size_t keptBytes = 0;
  packetbuild::Bytes fresh;
  flowgen::SampleNumbers samples;
  while (total < 0 || sent + lostRecords < total) {
    if (opt.duration > 0 && Clock::now() >= deadline) break;
    numbered++;
    const bool lose = opt.loseEvery > 0 && numbered % opt.loseEvery == 0;
    const std::size_t first = next;
    const std::size_t size = total < 0
                                 ? perDatagram
                                 : static_cast<std::size_t>(std::min<long long>(
                                       static_cast<long long>(perDatagram), total - sent - lostRecords));
    const bool keepable = !kept.empty() && size == perDatagram;
    const bool isKept = keepable && !kept[first].empty();
    if (!isKept) batch.clear();
    for (std::size_t i = 0; i < size; ++i) {
      if (!lose) sentPer[next]++;
      if (!isKept) batch.push_back(flows[next]);
      next = (next + 1) % flows.size();
    }
    const auto uptime = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() + 60000);
    packetbuild::Bytes* datagram = &fresh;
    if (isKept) {
      datagram = &kept[first];
      format->restamp(*datagram, sequence, uptime);
    } else {
      fresh = format->build(batch, sequence, uptime, samples);
      if (keepable && keptBytes + fresh.size() <= kMaxKeptBytes) {
        keptBytes += fresh.size();
        kept[first] = fresh;
      }
    }
    sequence += format->numbersDatagrams ? 1 : static_cast<std::uint32_t>(size);
    if (opt.restartAfter > 0 && numbered % opt.restartAfter == 0) {
      sequence = 0;
      samples = {};
    }
    if (lose) {
      lostDatagrams++;
      lostRecords += static_cast<long long>(size);
      continue;
    }
    if (socket->Send(*datagram, err) != datagram->size()) {
      // A collector that is not up yet refuses on loopback; keep the pace.
      if (failures++ == 0) std::cerr << "flowgen: " << err.message() << "\n";
    }
    sent += static_cast<long long>(size);
    datagrams++;
    if (opt.rate > 0) {
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(sent) / opt.rate)));
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();

  if (!opt.expected.empty()) {
    std::ofstream out(opt.expected, std::ios::trunc);
    for (std::size_t i = 0; i < flows.size(); ++i) {
      if (sentPer[i] == 0) continue;
      nlohmann::ordered_json j;
      j["src"] = flows[i].src;
      j["src_port"] = flows[i].srcPort;
      j["dst"] = flows[i].dst;
      j["dst_port"] = flows[i].dstPort;
      j["protocol"] = flows[i].protocol;
      j["records"] = sentPer[i];
      out << j.dump() << "\n";
    }
  }
  if (!opt.quiet) {
    std::fprintf(stderr,
                 "flowgen: sent %lld %s datagrams, %lld flow records in %.2f s (%.0f records/s) to %s%s%s\n",
                 datagrams, opt.format.c_str(), sent, took, took > 0 ? static_cast<double>(sent) / took : 0.0,
                 opt.to.c_str(), failures ? (", " + std::to_string(failures) + " sends failed").c_str() : "",
                 lostDatagrams ? (", left out " + std::to_string(lostDatagrams) + " datagrams (" +
                                  std::to_string(lostRecords) + " flow records)")
                                     .c_str()
                               : "");
  }
  return failures == datagrams && datagrams > 0 ? 1 : 0;
}
