// Datagrams that real exporters sent, replayed from their captures to the
// collector over UDP: the uploads that statsink receives must hold exactly
// the connections that the captured flow records describe. The captures
// live outside the repository; the test is skipped where they are absent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/udp.h"
#include "tests/support/endtoend_fixture.h"

#ifndef TALVEX_VENDOR_CAPTURES
#error "TALVEX_VENDOR_CAPTURES names the folder of the captures"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::WaitUntil;

// --- reading the captures ------------------------------------------------------

struct CapturedDatagram {
  std::string source;  // the original sender, "address:port"
  std::vector<std::uint8_t> payload;
};

std::uint16_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The UDP payloads of a classic pcap file of Ethernet frames carrying IPv4
// or IPv6, in file order. Anything else in the file is an error rather than
// skipped, so that no captured datagram goes missing unnoticed.
bool ReadPcap(const fs::path& path, std::vector<CapturedDatagram>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (file.size() < 24) {
    error = "shorter than a pcap header";
    return false;
  }
  const std::uint32_t magic =
      file[0] | (file[1] << 8) | (file[2] << 16) | (static_cast<std::uint32_t>(file[3]) << 24);
  bool swapped;  // whether the file's numbers are big-endian
  if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
    swapped = false;
  } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
    swapped = true;
  } else {
    error = "not a pcap file";
    return false;
  }
  auto u32 = [&](std::size_t at) {
    const std::uint8_t* p = file.data() + at;
    return swapped ? (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]
                   : (static_cast<std::uint32_t>(p[3]) << 24) | (p[2] << 16) | (p[1] << 8) | p[0];
  };
  if (u32(20) != 1) {
    error = "link type " + std::to_string(u32(20)) + " is not Ethernet";
    return false;
  }
  std::size_t at = 24;
  for (int frameNo = 1; at < file.size(); frameNo++) {
    const std::string where = "frame " + std::to_string(frameNo) + ": ";
    if (file.size() - at < 16 || file.size() - at - 16 < u32(at + 8)) {
      error = where + "cut short";
      return false;
    }
    const std::uint8_t* frame = file.data() + at + 16;
    const std::size_t frameLen = u32(at + 8);
    at += 16 + frameLen;

    std::size_t off = 12;
    while (off + 2 <= frameLen && (Be16(frame + off) == 0x8100 || Be16(frame + off) == 0x88a8)) off += 4;
    if (off + 2 > frameLen) {
      error = where + "no Ethernet type";
      return false;
    }
    const std::uint16_t etherType = Be16(frame + off);
    off += 2;
    std::string sourceAddr;
    std::uint8_t protocol = 0;
    if (etherType == 0x0800 && off + 20 <= frameLen) {
      const std::uint8_t* ip = frame + off;
      if ((Be16(ip + 6) & 0x3fff) != 0) {
        error = where + "an IPv4 fragment";
        return false;
      }
      protocol = ip[9];
      sourceAddr = std::to_string(ip[12]) + "." + std::to_string(ip[13]) + "." + std::to_string(ip[14]) +
                   "." + std::to_string(ip[15]);
      off += static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    } else if (etherType == 0x86dd && off + 40 <= frameLen) {
      const std::uint8_t* ip = frame + off;
      protocol = ip[6];  // a UDP header right after the fixed header
      std::ostringstream text;
      text << '[' << std::hex;
      for (int i = 0; i < 16; i += 2) text << (i ? ":" : "") << Be16(ip + 8 + i);
      sourceAddr = text.str() + "]";
      off += 40;
    } else {
      error = where + "neither IPv4 nor IPv6";
      return false;
    }
    if (protocol != 17 || off + 8 > frameLen) {
      error = where + "not UDP";
      return false;
    }
    const std::size_t udpLen = Be16(frame + off + 4);
    if (udpLen < 8 || off + udpLen > frameLen) {
      error = where + "UDP length " + std::to_string(udpLen) + " beyond the frame";
      return false;
    }
    CapturedDatagram d;
    d.source = sourceAddr + ":" + std::to_string(Be16(frame + off));
    d.payload.assign(frame + off + 8, frame + off + udpLen);
    out.push_back(std::move(d));
  }
  return true;
}

// --- what each capture must give --------------------------------------------------

// A connection as uploaded, its endpoints in text order (the collector
// orders them its own way; the order plays no part here), and the number of
// observations the uploads count for it.
struct Connection {
  const char* address1;
  int port1;
  const char* address2;
  int port2;
  int protocol;
  long long records;
};

struct Capture {
  const char* file;
  std::vector<Connection> connections;
};

// Written from the decoded flow records of each capture. A record counts
// when it has both addresses, neither 0.0.0.0 nor 255.255.255.255, and
// protocol TCP or UDP (the collector runs without a default protocol);
// sFlow counts the sampled TCP packets over IPv4.
const Capture kCaptures[] = {
    // Flow-deletion events of a firewall; the translated addresses and ports
    // of its NAT fields play no part.
    {"firewall-events-v9.pcap",
     {
         {"192.168.0.1", 56635, "192.168.0.18", 80, 6, 2},
         {"192.168.0.1", 56649, "192.168.0.18", 80, 6, 3},
         {"192.168.0.1", 56650, "192.168.0.17", 80, 6, 3},
         {"192.168.0.1", 56651, "192.168.0.18", 80, 6, 3},
         {"192.168.0.17", 80, "192.168.0.2", 61773, 6, 2},
         {"192.168.0.17", 80, "192.168.0.2", 61775, 6, 1},
         {"192.168.0.17", 80, "192.168.0.2", 61776, 6, 2},
         {"192.168.0.17", 80, "192.168.0.2", 61777, 6, 3},
     }},
    // Twelve templates, then records with application ids.
    {"firewall-appid-v9.pcap",
     {
         {"178.255.83.1", 80, "192.168.100.151", 33646, 6, 2},
         {"178.255.83.1", 80, "192.168.100.151", 33660, 6, 2},
         {"182.50.136.239", 80, "192.168.100.151", 45380, 6, 1},
         {"192.168.100.111", 53, "192.168.100.150", 49311, 17, 2},
         {"192.168.100.111", 53, "192.168.100.150", 52970, 17, 2},
         {"192.168.100.111", 80, "192.168.100.150", 51745, 6, 2},
         {"192.168.100.111", 80, "192.168.100.150", 51746, 6, 2},
         {"192.168.100.151", 44778, "208.100.17.187", 443, 6, 2},
         {"192.168.100.151", 50618, "208.100.17.189", 443, 6, 2},
     }},
    // One data set in a 1,400-byte datagram, the rest zeros.
    {"firewall-zeropad-v9.pcap",
     {
         {"134.220.1.156", 50234, "134.220.2.6", 88, 6, 1},
     }},
    // An options template and its application table, then records with
    // application ids. Beside the ports (types 7 and 11) the template has a
    // TCP source and a UDP destination port field, which play no part. Two
    // records are ICMP.
    {"router-nbar-v9.pcap",
     {
         {"10.10.172.60", 123, "10.30.19.180", 123, 17, 1},
         {"10.10.172.60", 45269, "10.30.19.180", 161, 17, 1},
         {"10.30.18.62", 34220, "10.30.19.180", 161, 17, 1},
     }},
    // Two source ids from two source ports; its template has the IPv6
    // fields (zeros in IPv4 flows) before the IPv4 ones.
    {"router-2srcid-v9.pcap",
     {
         {"10.10.0.35", 179, "10.10.0.43", 39649, 6, 5},
         {"10.10.0.35", 179, "10.10.0.45", 40504, 6, 2},
         {"213.3.213.1", 179, "213.3.213.2", 64707, 6, 2},
         {"213.3.213.10", 179, "213.3.213.9", 51040, 6, 2},
         {"213.3.213.5", 179, "213.3.213.6", 50141, 6, 2},
         {"213.3.216.137", 179, "213.3.216.138", 44187, 6, 5},
         {"213.3.216.141", 46694, "213.3.216.142", 179, 6, 5},
         {"213.3.216.145", 47076, "213.3.216.146", 179, 6, 5},
         {"213.3.216.149", 44467, "213.3.216.150", 179, 6, 5},
         {"213.3.218.10", 179, "213.3.218.9", 24737, 6, 2},
     }},
    // IPFIX over IPv6 with MPLS label addresses; IPv6 flows carry 0.0.0.0 in
    // the IPv4 address fields that follow their IPv6 ones. ICMP and ICMPv6
    // records do not count.
    {"router-nested-ipfix.pcap",
     {
         {"169.254.0.0", 179, "169.254.0.1", 61624, 6, 1},
         {"192.0.2.11", 1111, "192.0.2.12", 2222, 17, 2},
         {"192.0.2.11", 2222, "192.0.2.12", 1111, 17, 2},
         {"192.0.2.12", 1111, "192.0.2.13", 2222, 17, 2},
         {"192.0.2.12", 1111, "192.0.2.14", 2222, 17, 2},
         {"192.0.2.12", 1111, "192.0.2.15", 2222, 17, 2},
         {"192.0.2.12", 1111, "192.0.2.16", 2222, 17, 2},
         {"192.0.2.12", 1111, "192.0.2.17", 2222, 17, 4},
         {"192.0.2.12", 1111, "192.0.2.19", 2222, 17, 1},
         {"192.0.2.12", 2222, "192.0.2.13", 1111, 17, 1},
         {"192.0.2.12", 2222, "192.0.2.14", 1111, 17, 4},
         {"192.0.2.12", 2222, "192.0.2.15", 1111, 17, 2},
         {"192.0.2.12", 2222, "192.0.2.16", 1111, 17, 2},
         {"192.0.2.12", 2222, "192.0.2.17", 1111, 17, 2},
         {"2001:db8:198:1005::2", 60292, "2001:db8:90::1", 60292, 6, 1},
         {"2001:db8:198:5::2", 54715, "2001:db8:90::1", 54715, 6, 1},
         {"2001:db8:28::1", 179, "2001:db8:90::1", 179, 6, 4},
         {"2001:db8:44::1", 179, "2001:db8:90::1", 179, 6, 3},
         {"2001:db8:90::1", 179, "2a02:a90:4007:31::69", 179, 6, 1},
         {"2001:db8:90::1", 179, "2a02:a90:4007::1:10", 179, 6, 1},
         {"2001:db8:90::1", 179, "2a02:a90:4007::1:11", 179, 6, 1},
         {"2001:db8:90::1", 1790, "2a02:a90:4007:31::69", 1790, 6, 3},
         {"2001:db8:90::1", 1790, "2a02:a90:4007::2:20", 1790, 6, 1},
         {"2001:db8:90::1", 1790, "2a02:a90:4007::2:21", 1790, 6, 1},
         {"2001:db8:90::1", 10005, "2a02:a90:4007::11:1", 10005, 6, 1},
         {"2001:db8::12", 1111, "2001:db8::13", 2222, 17, 4},
         {"2001:db8::12", 1111, "2001:db8::14", 2222, 17, 2},
         {"2001:db8::12", 1111, "2001:db8::15", 2222, 17, 2},
         {"2001:db8::12", 1111, "2001:db8::16", 2222, 17, 2},
         {"2001:db8::12", 2222, "2001:db8::14", 1111, 17, 3},
         {"2001:db8::12", 2222, "2001:db8::15", 1111, 17, 2},
         {"2001:db8::12", 2222, "2001:db8::16", 1111, 17, 2},
         {"fd00::1", 179, "fd00::2", 60308, 6, 2},
     }},
    // IPFIX over IPv6 with VRF names; one record has no addresses.
    {"router-vrf-ipfix.pcap",
     {
         {"192.0.2.110", 1111, "192.0.2.14", 2222, 17, 1},
         {"192.0.2.110", 2222, "192.0.2.14", 1111, 17, 1},
         {"fd00::1", 179, "fd00::2", 54194, 6, 1},
     }},
    // Variable-length fields (both length forms) in its records.
    {"adc-varlen-ipfix.pcap",
     {
         {"10.0.0.1", 443, "192.168.0.1", 51053, 6, 3},
     }},
    // Both the IPv4 and the IPv6 address fields in one template, the IPv4
    // ones first: IPv4 flows carry :: after their addresses. Its IPv6 flows
    // are ICMPv6 and do not count.
    {"dpi-entcopy-ipfix.pcap",
     {
         {"138.44.161.13", 179, "138.44.161.14", 33689, 6, 1},
         {"138.44.161.14", 2000, "177.188.228.137", 9430, 6, 1},
         {"138.44.161.14", 7451, "185.232.29.199", 55869, 6, 1},
         {"138.44.161.14", 22252, "5.188.11.35", 44155, 6, 1},
         {"138.44.161.14", 47838, "181.214.87.71", 53787, 6, 1},
     }},
    // IPv4 and IPv6 templates; the IPv6 records carry the same address as
    // source and destination, as the device sent them.
    {"smallrouter-ipfix.pcap",
     {
         {"10.10.6.11", 80, "192.168.35.143", 46518, 6, 1},
         {"10.10.7.11", 48378, "192.168.183.199", 6667, 6, 1},
         {"10.10.8.105", 22, "172.20.4.30", 59571, 6, 2},
         {"10.10.8.197", 123, "192.168.128.17", 123, 17, 1},
         {"10.10.8.220", 80, "172.20.5.191", 42502, 6, 2},
         {"172.20.4.1", 53, "172.20.4.199", 10240, 17, 2},
         {"192.168.128.17", 123, "192.168.230.216", 123, 17, 1},
         {"192.168.183.199", 6667, "192.168.230.216", 48378, 6, 1},
         {"192.168.230.216", 82, "192.168.35.143", 46518, 6, 1},
         {"fe80::ff:fe00:1001", 5678, "fe80::ff:fe00:1001", 5678, 17, 2},
         {"fe80::ff:fe00:1101", 5678, "fe80::ff:fe00:1101", 5678, 17, 2},
         {"fe80::ff:fe00:1201", 5678, "fe80::ff:fe00:1201", 5678, 17, 2},
         {"fe80::ff:fe00:401", 5678, "fe80::ff:fe00:401", 5678, 17, 2},
         {"fe80::ff:fe00:501", 5678, "fe80::ff:fe00:501", 5678, 17, 2},
         {"fe80::ff:fe00:601", 5678, "fe80::ff:fe00:601", 5678, 17, 2},
         {"fe80::ff:fe00:701", 5678, "fe80::ff:fe00:701", 5678, 17, 2},
         {"fe80::ff:fe00:801", 5678, "fe80::ff:fe00:801", 5678, 17, 2},
         {"fe80::ff:fe00:901", 5678, "fe80::ff:fe00:901", 5678, 17, 2},
     }},
    // Data sets of three templates, one of them in the same datagram as
    // data of another.
    {"vswitch-ipfix.pcap",
     {
         {"172.18.65.21", 61209, "172.18.65.211", 5985, 6, 1},
         {"172.18.65.21", 61329, "224.0.0.252", 5355, 17, 1},
         {"172.18.65.255", 138, "172.18.65.91", 138, 17, 2},
         {"fe80::5187:5cd8:d750:cdc9", 61329, "ff02::1:3", 5355, 17, 1},
     }},
    // Flow and expanded flow samples of several agents. UDP, ICMP, IPv6 and
    // other protocols' samples give nothing; a TCP packet behind two VLAN tags
    // (49.49.49.2:32017 to 49.49.49.109:443) counts.
    {"mixed-agents-sflow.pcap",
     {
         {"10.0.10.200", 443, "192.168.150.114", 57724, 6, 1},
         {"10.243.0.45", 59451, "10.243.27.17", 5672, 6, 1},
         {"10.243.13.15", 443, "10.243.2.11", 63150, 6, 1},
         {"104.26.8.24", 443, "45.90.161.46", 56876, 6, 1},
         {"191.87.91.27", 5555, "45.90.161.148", 55658, 6, 1},
         {"192.168.6.10", 1263, "192.168.6.79", 1194, 6, 1},
         {"192.168.6.12", 80, "192.168.6.9", 63573, 6, 1},
         {"193.206.135.147", 80, "217.77.82.143", 19515, 6, 1},
         {"217.77.82.226", 61769, "31.13.71.3", 443, 6, 1},
         {"49.49.49.109", 443, "49.49.49.2", 32017, 6, 1},
         {"52.52.52.52", 22, "53.53.53.53", 52237, 6, 1},
     }},
};

using Key = std::tuple<std::string, int, std::string, int, int>;

Key MakeKey(std::string address1, int port1, std::string address2, int port2, int protocol) {
  if (std::tie(address2, port2) < std::tie(address1, port1)) {
    std::swap(address1, address2);
    std::swap(port1, port2);
  }
  return {address1, port1, address2, port2, protocol};
}

std::string KeyText(const Key& k) {
  return std::get<0>(k) + ":" + std::to_string(std::get<1>(k)) + " " + std::get<2>(k) + ":" +
         std::to_string(std::get<3>(k)) + " protocol " + std::to_string(std::get<4>(k));
}

// --- the run --------------------------------------------------------------------------

class VendorCaptures : public testsupport::EndToEndFixture {
 protected:
  // The observations counted per connection in every upload so far.
  std::map<Key, long long> uploaded() {
    std::map<Key, long long> out;
    for (const Json& r : uploadedRecords()) {
      out[MakeKey(r["ip1"].get<std::string>(), r["port1"].get<int>(), r["ip2"].get<std::string>(),
                  r["port2"].get<int>(), r["protocol"].get<int>())] += r["count_span"].get<long long>();
    }
    return out;
  }
};

long long Total(const std::map<Key, long long>& m) {
  long long n = 0;
  for (const auto& [k, v] : m) n += v;
  return n;
}

TEST_F(VendorCaptures, EveryCaptureGivesTheConnectionsOfItsRecords) {
  const fs::path folder = TALVEX_VENDOR_CAPTURES;
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no captures in " << folder;

  // Every capture in the folder is replayed, and needs its row in the table.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".pcap") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::map<Key, long long> expected;
  std::map<Key, std::string> captureOf;
  std::map<std::string, std::vector<CapturedDatagram>> datagrams;
  for (const Capture& c : kCaptures) {
    if (!fs::exists(folder / c.file)) ADD_FAILURE() << c.file << " is not in " << folder;
  }
  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    const auto row = std::find_if(std::begin(kCaptures), std::end(kCaptures),
                                  [&](const Capture& c) { return name == c.file; });
    if (row == std::end(kCaptures)) {
      ADD_FAILURE() << name << " has no row in the table of what each capture gives";
      continue;
    }
    std::string error;
    ASSERT_TRUE(ReadPcap(f, datagrams[name], error)) << name << ": " << error;
    ASSERT_FALSE(datagrams[name].empty()) << name;
    for (const Connection& c : row->connections) {
      const Key k = MakeKey(c.address1, c.port1, c.address2, c.port2, c.protocol);
      expected[k] += c.records;
      captureOf[k] += (captureOf[k].empty() ? "" : ", ") + name;
    }
  }

  const int udpPort = startStandaloneCollector();
  ASSERT_GT(udpPort, 0);
  const std::string target = "127.0.0.1:" + std::to_string(udpPort);
  for (const auto& [name, list] : datagrams) {
    // One socket per original sender: templates belong to the sender's
    // address and port, and one capture has two.
    std::map<std::string, std::shared_ptr<platform::UdpSocket>> senders;
    for (const CapturedDatagram& d : list) {
      auto& s = senders[d.source];
      talvex::Error err;
      if (!s) s = platform::UdpSocket::Dial(target, err);
      ASSERT_TRUE(s) << err.message();
      s->Send(d.payload, err);
      ASSERT_FALSE(err) << name << ": " << err.message();
      std::this_thread::sleep_for(1ms);
    }
  }

  std::map<Key, long long> seen;
  WaitUntil(
      std::chrono::seconds(8 * kIntervalSeconds + 20),
      [&] {
        seen = uploaded();
        return Total(seen) >= Total(expected);
      },
      50ms);
  // Anything beyond the table would show in the uploads of the next interval at the latest.
  std::this_thread::sleep_for(std::chrono::seconds(kIntervalSeconds + 1));
  seen = uploaded();

  std::ostringstream diff;
  std::map<Key, long long> all = expected;
  all.insert(seen.begin(), seen.end());
  for (const auto& [k, unused] : all) {
    const long long want = expected.count(k) ? expected[k] : 0;
    const long long got = seen.count(k) ? seen[k] : 0;
    if (want != got) {
      diff << "  " << KeyText(k) << ": " << got << " uploaded, " << want << " expected"
           << (captureOf.count(k) ? " (" + captureOf[k] + ")" : "") << "\n";
    }
  }
  EXPECT_EQ(diff.str(), "") << "connections that differ:\n" << diff.str();

  // The options data of the routers and firewalls (sampler, interface and
  // application tables) is known by its options template; only the load
  // balancer's one data set of a template it never sent lacks its template.
  const std::string log = collectorLog();
  static const std::regex without("Without a template: \\d+ records in (\\d+) datagrams");
  long long datagramsWithout = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), without); it != std::sregex_iterator(); ++it) {
    datagramsWithout += std::stoll((*it)[1]);
  }
  EXPECT_EQ(datagramsWithout, 1) << log;
}

}  // namespace
