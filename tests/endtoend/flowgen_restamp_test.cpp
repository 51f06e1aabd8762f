// flowgen sends a datagram it built once again with new sequence numbers
// and clock readings; the bytes must be those a fresh build gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/flowgen/exporters.h"

namespace {

std::vector<flowgen::Flow> Flows(std::size_t n) {
  std::vector<flowgen::Flow> flows;
  for (std::size_t i = 0; i < n; ++i) {
    flows.push_back({"10.1.0." + std::to_string(i + 1), static_cast<std::uint16_t>(20000 + i), "10.2.0.1",
                     443, static_cast<std::uint8_t>(i % 2 ? 17 : 6)});
  }
  return flows;
}

TEST(FlowgenRestamp, GivesTheBytesOfAFreshBuild) {
  struct Stamp {
    std::uint32_t sequence, uptimeMs;
  };
  // Small clocks exercise the first-switched time that stops at zero.
  const Stamp kFirst{7, 61000}, kStamps[] = {{8, 61001}, {0xfffffff0u, 500}, {123456, 0x7fffffffu}};
  for (const char* name : {"v1", "v5", "v7", "v9", "ipfix", "sflow"}) {
    const flowgen::Format* format = flowgen::FindFormat(name);
    ASSERT_NE(format, nullptr) << name;
    if (format->restamp == nullptr) continue;
    for (std::size_t n : {std::size_t{1}, format->maxRecords}) {
      const std::vector<flowgen::Flow> flows = Flows(n);
      flowgen::SampleNumbers samples;  // only sFlow numbers samples, and it is not restamped
      packetbuild::Bytes kept = format->build(flows, kFirst.sequence, kFirst.uptimeMs, samples);
      for (const Stamp& s : kStamps) {
        format->restamp(kept, s.sequence, s.uptimeMs);
        EXPECT_EQ(kept, format->build(flows, s.sequence, s.uptimeMs, samples))
            << name << ", " << n << " records, sequence " << s.sequence << ", uptime " << s.uptimeMs;
      }
    }
  }
}

}  // namespace
