// sFlow version 5: the decoder, the sampled-header decoding and every text form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "flowdecode/sflow.h"

// No state outlives a call, so an input that traps does so again when run alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  flowdecode::SflowDatagram datagram;
  std::string text;
  const flowdecode::Error err = flowdecode::DecodeSflow(std::span(data, size), datagram);
  if (err) {
    flowdecode::AppendErrorText(text, err);
    return 0;
  }
  flowdecode::SflowDatagram::SampleReader samples(datagram);
  flowdecode::SflowSample sample;
  std::uint32_t n = 0;
  while (samples.next(sample)) {
    n++;
    flowdecode::SflowSample::RecordReader records(sample);
    flowdecode::SflowRecord rec;
    while (records.next(rec)) {
      // sFlow numbers flow records and counter records separately, so the kind of the sample has
      // to choose the text form.
      if (sample.isFlow()) {
        // TCP may be reported only together with IPv4; the flag without it traps.
        const flowdecode::DecodedHeaders h = rec.raw.decoded();
        if (h.hasTcp && !h.hasIPv4) __builtin_trap();
        rec.appendFlowText(text);
      } else {
        rec.appendCounterText(text);
      }
    }
  }
  // A checked datagram delivers every sample it counts.
  if (n != datagram.sampleCount) __builtin_trap();
  // Drops the text gathered from the records before the whole datagram is printed.
  text.clear();
  datagram.appendText(text);
  return 0;
}
