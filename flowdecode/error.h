#pragma once

// Why a decoder refused a datagram. Bad input is normal for a collector, so
// refusals are plain values; the text is built only when someone prints it.

#include <cstdint>
#include <string>

namespace flowdecode {

enum class ErrorCode : std::uint8_t {
  kNone = 0,
  // NetFlow and IPFIX
  kTooShort,            // a: datagram length
  kUnsupportedVersion,  // a: the first two bytes
  kBadCount,            // a: header count
  kHeaderTruncated,     // a: bytes present
  kRecordTruncated,     // a: 1-based record number, b: records counted
  kSetTooShort,         // a: set id, b: set length
  kSetTruncated,        // a: set id, b: set length
  kBadSetId,            // a: set id
  kBadMessageLength,    // a: length field, b: datagram length
  kTemplateTruncated,   // a: template id
  kDataTruncated,       // a: set id
  // sFlow
  kSflowVersion,          // a: version
  kSflowAddressType,      // a: address type
  kSflowTruncated,        // a: offset
  kSflowSampleTruncated,  // a: 1-based sample number
  kSflowRecordTruncated,  // a: 1-based sample number, b: 1-based record number
};

struct Error {
  ErrorCode code = ErrorCode::kNone;
  std::uint16_t version = 0;  // the format that was being read
  std::uint32_t a = 0;
  std::uint32_t b = 0;

  explicit operator bool() const { return code != ErrorCode::kNone; }
};

void AppendErrorText(std::string& out, const Error& e);
std::string ErrorText(const Error& e);

}  // namespace flowdecode
