// Writes the seed corpus of the fuzz targets: DIR/netflow and DIR/sflow,
// one datagram per file, made with the packet builders; DIR/settings, the
// texts of settings files, lists and command lines; DIR/templatefile, kept
// template files and their bodies.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flowdecode/template_file.h"
#include "tools/packetbuild/packetbuild.h"

namespace {

using namespace packetbuild;
namespace fs = std::filesystem;

// Creates the file or replaces an earlier one of the same name. The stream makes no directories,
// so dir must exist by now; main sees to that before it calls the seed functions.
void Write(const fs::path& dir, const std::string& name, const Bytes& b) {
  // Binary mode matters because a datagram may hold a byte 10, which text mode would widen to two
  // bytes on some platforms.
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void NetflowSeeds(const fs::path& dir) {
  for (std::uint16_t v : {1, 5, 6, 7}) {
    Write(dir, "v" + std::to_string(v),
          LegacyDatagram(v)
              .record("192.0.2.1", 1024, "198.51.100.7", 80, 6)
              .record("10.0.0.1", 53, "10.0.0.2", 4000, 17)
              .bytes());
  }
  const auto v4 = FiveTupleRecord("10.0.0.1", 1234, "10.0.0.2", 80, 6);
  const auto v6 = FiveTupleRecord("2001:db8::1", 443, "2001:db8::2", 50000, 6);
  // Pass 0 writes the v9 seeds and pass 1 the IPFIX ones. The prefix in the name keeps the second
  // pass from overwriting the first.
  for (int ipfix = 0; ipfix <= 1; ipfix++) {
    const std::string p = ipfix ? "ipfix-" : "v9-";
    // Each call starts a new message, so no seed inherits sets from another. The return type is
    // spelled out because the two branches return different types and deduction would fail.
    auto msg = [ipfix]() -> TemplatedMessage {
      if (ipfix) return IpfixMessage{};
      return V9Datagram{};
    };
    // Each template comes before its data in the same message, so this seed decodes without help
    // from an earlier input.
    Write(dir, p + "template-and-data",
          msg()
              .templateSet(256, FiveTupleV4())
              .dataSet(256, {v4, v4})
              .templateSet(257, FiveTupleV6())
              .dataSet(257, {v6})
              .bytes());
    const std::vector<FieldSpec> router = ipfix ? RouterIpfixTemplate() : RouterV9Template();
    Write(dir, p + "router",
          msg()
              .templateSet(256, router)
              .dataSet(256, {FlowRecord(router, "10.0.0.1", 1234, "10.0.0.2", 80, 6),
                             FlowRecord(router, "10.0.0.3", 53, "10.0.0.4", 4000, 17, 100)})
              .bytes());
    // Both templates share one set here, whereas the seed above gives each template a set of its
    // own.
    Write(dir, p + "template", msg().templateSet({{256, FiveTupleV4()}, {258, FiveTupleV6()}}).bytes());
    // No template comes with this data. It can be decoded only if template 256 was learned from an
    // earlier input, which the cache kept for the whole run allows.
    Write(dir, p + "data", msg().dataSet(256, {v4, v4, v4}).bytes());
    // The two field lists hold four bytes each, so one record is 4 + 4 = 8 bytes, all of value 1.
    Write(dir, p + "options",
          msg()
              .optionsTemplateSet(300, {{field::kSrcIPv4, 4}}, {{field::kPackets, 4}})
              .dataSet(300, {Bytes(8, 1)})
              .bytes());
    // Template 256 is defined twice with different fields. The last record is only two bytes, port
    // 1, and fits the second definition but not the first.
    Write(dir, p + "replace",
          msg()
              .templateSet(256, FiveTupleV4())
              .dataSet(256, {v4})
              .templateSet(256, {{field::kSrcPort, 2}})
              .dataSet(256, {Bytes{0, 1}})
              .bytes());
    // Length 65535 marks a field of variable length in IPFIX. A value shorter than 255 bytes has a
    // one-byte length before it, and a longer one has the byte 255 and then a two-byte length, so
    // values of 3 and 300 bytes cover both forms.
    Write(
        dir, p + "varlen",
        msg()
            .templateSet(256, {{field::kSrcPort, 2}, {field::kInterfaceName, 65535}, {field::kSrcIPv4, 4, 9}})
            .dataSet(256, {Writer{}.u16(1).varlen(Bytes{'e', 't', 'h'}).addr("10.1.1.1").take(),
                           Writer{}.u16(2).varlen(Bytes(300, 'x')).addr("10.1.1.2").take()})
            .bytes());
    // The length is written by hand: 255, then 2000, with only 10 bytes behind it. The field
    // claims to run far beyond the end of its set.
    Write(dir, p + "varlen-past-set",
          msg()
              .templateSet(256, {{field::kSrcPort, 2}, {field::kInterfaceName, 65535}})
              .dataSet(256, {Writer{}.u16(1).u8(255).u16(2000).raw(Bytes(10, 'x')).take()}, false)
              .bytes());
    // A record of template 260 takes no bytes, so a reader that steps by record length would never
    // get through the four bytes of data. Template 261 has no fields at all.
    Write(dir, p + "zero-length",
          msg()
              .templateSet(260, {{field::kSrcPort, 0}})
              .templateSet(261, {})
              .dataSet(260, {Bytes(4, 0)})
              .bytes());
  }
  // In IPFIX a template with id 2 and no fields withdraws all templates, and set id 4 lies in the
  // reserved range 4 to 255.
  Write(dir, "ipfix-withdraw",
        IpfixMessage{}.templateSet(256, FiveTupleV4()).templateSet(2, {}).set(4, Bytes(4, 0)).bytes());
  // The values must follow the template's order and widths: 6 + 4 + 8 + 8 + 8 + 5 + 3 + 3 = 45
  // bytes for the one record.
  Write(dir, "ipfix-types",
        IpfixMessage{}
            .templateSet(256, {{56, 6}, {150, 4}, {152, 8}, {154, 8}, {156, 8}, {82, 5}, {210, 3}, {1, 3}})
            .dataSet(256, {Writer{}
                               .raw(Bytes{0, 1, 2, 3, 4, 5})
                               .u32(1700000000)
                               .u64(1700000000000ULL)
                               .u64(0xe5000000'00000001ULL)
                               .u64(0xe5000000'80000000ULL)
                               .raw(Bytes{'h', 'e', 'l', 'l', 'o'})
                               .raw(Bytes(3, 0))
                               .raw(Bytes{1, 2, 3})
                               .take()})
            .bytes());
}

// The packets are built from the inside out: a transport segment becomes the payload of an IPv4
// packet, which is then sampled bare or inside an Ethernet frame.
void SflowSeeds(const fs::path& dir) {
  const Bytes tcp = Ipv4Packet("192.0.2.10", "198.51.100.20", 6, TcpSegment(443, 4000));
  const Bytes udp = Ipv4Packet("192.0.2.10", "198.51.100.20", 17, UdpDatagram(53, 53));
  const Bytes icmp = Ipv4Packet("192.0.2.10", "198.51.100.20", 1, IcmpEcho());
  Write(
      dir, "flow-tcp",
      SflowDatagram{}.flowSample({RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, tcp))}).bytes());
  Write(dir, "flow-vlan",
        SflowDatagram{}
            .flowSample({RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, tcp, 100))})
            .bytes());
  // Each VLAN tag is four bytes and pushes the EtherType of the payload back. After the 12 bytes
  // of MAC addresses it sits at offset 20 behind two tags and at 24 behind three.
  Write(
      dir, "flow-qinq",
      SflowDatagram{}
          .flowSample(
              {RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, tcp, {{0x88a8, 10}, {0x8100, 20}})),
               RawPacketHeader(kHeaderEthernet,
                               EthernetFrame(kEtherIPv4, tcp, {{0x9100, 10}, {0x9100, 20}, {0x8100, 30}}))})
          .bytes());
  Write(dir, "flow-ipv4",
        SflowDatagram{}
            .flowSample({RawPacketHeader(kHeaderIPv4, tcp), RawPacketHeader(kHeaderIPv4, udp),
                         RawPacketHeader(kHeaderIPv4, icmp)})
            .bytes());
  // An IPv6 agent address takes 16 bytes instead of 4, which moves everything after it in the
  // datagram by 12 bytes.
  Write(dir, "flow-ipv6",
        SflowDatagram{}
            .agent("2001:db8::9")
            .flowSample({RawPacketHeader(
                kHeaderEthernet,
                EthernetFrame(kEtherIPv6, Ipv6Packet("2001:db8::1", "2001:db8::2", 6, TcpSegment(1, 2))))})
            .bytes());
  Write(dir, "counters",
        SflowDatagram{}
            .counterSample({GenericInterfaceCounters(3, 1000, 2000), SflowRecord(2, Bytes(52, 0))})
            .bytes());
  // An sFlow sample type has the enterprise in its upper 20 bits and the format in the lower 12,
  // here 4413 and 5. The expanded samples behind it are reached only by stepping over its 20
  // bytes.
  Write(dir, "mixed",
        SflowDatagram{}
            .counterSample({GenericInterfaceCounters(3, 1, 2)})
            .flowSample({SflowRecord(1001, Bytes(16, 0)), RawPacketHeader(kHeaderIPv4, tcp)})
            .sample((4413 << 12) | 5, Bytes(20, 0xee))
            .expandedFlowSample({RawPacketHeader(
                kHeaderIPv4, Ipv4Packet("192.0.2.10", "198.51.100.20", 6, TcpSegment(1, 2), {64, 0, 8}))})
            .expandedCounterSample({GenericInterfaceCounters(70000, 1, 2)})
            .bytes());
}

void SettingsSeeds(const fs::path& dir) {
  auto text = [&dir](const std::string& name, const std::string& t) {
    Write(dir, name, Bytes(t.begin(), t.end()));
  };
  text("settings-json",
       R"({"enabled": true, "listen_on": "127.0.0.1:2055", "interval": 60, "default_protocol": "TCP",)"
       R"( "ignore_ip": "192.0.2.1 - 192.0.2.3,10.0.0.0/30,::1", "ignore_ports": "80,1000-1002,70000",)"
       R"( "REPORT_ANY_IP": "::ffff:192.0.2.1", "Debug": null, "OnlyStats": false, "Password": "x"})");
  text("companion-json", R"({"netflow": {"enabled": true, "ignore_ip": "192.0.2.5/30", "interval": 300,)"
                         R"( "forward_to": "127.0.0.1:9995"}, "influx": {"mode": "off", "host": ""}})");
  // One range ends at the highest IPv4 address, where counting one further would wrap to 0, and
  // the trailing commas make empty items.
  text("address-list", "192.0.2.1, 192.0.2.2,255.255.255.254-255.255.255.255,::1-::3,2001:db8::/126,,");
  // The bad block stands between two good items, because reading stops at it and keeps only what
  // came before.
  text("bad-block", "192.0.2.1,10.0.0.0/33,192.0.2.9");
  text("port-list", "80, 443,65535-65537,-5--1,tcp,0-70000,");
  // The settings target splits its input at each newline, so this is nine words. A newline at the
  // end would add an empty tenth.
  text("command-line",
       "-debug\n--addr=127.0.0.1:2055\n-i\n30\n-ignore-ip=10.0.0.0/"
       "8\n-ignore-port\n1-3\n-only-stats=false\ninternal");
}

// The writer takes its calls in order: an exporter first, then the domains and templates that
// belong to it. The next exporter call starts a new group.
void TemplateFileSeeds(const fs::path& dir) {
  flowdecode::TemplateFileWriter w(1'700'000'000'000'000'000);
  w.exporter(Bytes{192, 0, 2, 1}, 2055, 0, 1'700'000'000'000'000'000, true, 360000);
  w.domain({9, 0, 100});
  std::vector<flowdecode::TemplateField> v4;
  for (const FieldSpec& f : FiveTupleV4()) v4.push_back({f.id, f.length, f.enterprise});
  w.add(flowdecode::Template(9, 0, 256, v4));
  Bytes v6(16, 0);
  v6[0] = 0x20;
  v6[15] = 1;
  // This exporter differs from the first in each respect: a 16-byte address, a nonzero zone, last
  // heard ten seconds before the file's time, and no known uptime.
  w.exporter(v6, 4739, 2, 1'699'999'990'000'000'000, false, 0);
  w.domain({10, 7, 5000});
  const std::vector<flowdecode::TemplateField> mixed = {{8, 4, 0}, {82, 65535, 0}, {100, 8, 9}};
  w.add(flowdecode::Template(10, 7, 300, mixed));
  const Bytes file = w.finish();
  Write(dir, "two-exporters", file);
  // The target makes the header of a body itself.
  Write(dir, "two-exporters-body", Bytes(file.begin() + flowdecode::kTemplateFileHeaderBytes, file.end()));
  Write(dir, "empty", flowdecode::TemplateFileWriter(0).finish());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root(argv[1]);
  // The directories must exist before any seed is written. The call also makes the root and
  // accepts directories that are already there, so a second run into the same place works; a
  // failure throws and ends the program.
  fs::create_directories(root / "netflow");
  fs::create_directories(root / "sflow");
  fs::create_directories(root / "settings");
  fs::create_directories(root / "templatefile");
  NetflowSeeds(root / "netflow");
  SflowSeeds(root / "sflow");
  SettingsSeeds(root / "settings");
  TemplateFileSeeds(root / "templatefile");
  return 0;
}
