/*
 * Turns a refusal value into one line of text. The code alone decides what the numbers a and b
 * mean, so each case must read them just as the decoder filled them in. AppendErrorText adds to
 * the caller's string and keeps what is already there; ErrorText wraps it for callers that want a
 * string of their own.
 */
#include "flowdecode/error.h"

#include <fmt/format.h>

#include <iterator>

namespace flowdecode {

namespace {

const char* FormatName(std::uint16_t version) {
  return version == 10 ? "ipfix" : "netflow";
}

}  // namespace

void AppendErrorText(std::string& out, const Error& e) {
  auto it = std::back_inserter(out);
  const char* fmtName = FormatName(e.version);
  // There is no default case, so a compiler can warn about an enumerator that is not handled; a
  // code without a case would append nothing.
  switch (e.code) {
    case ErrorCode::kNone:
      fmt::format_to(it, "no error");
      break;
    case ErrorCode::kTooShort:
      fmt::format_to(it, "datagram of {} bytes is too short for a version number", e.a);
      break;
    case ErrorCode::kUnsupportedVersion:
      fmt::format_to(it, "unsupported netflow version {} in the first two bytes", e.a);
      break;
    case ErrorCode::kBadCount:
      // The 32 is kLegacyMaxCount written out; the two have to change together.
      fmt::format_to(it, "netflow v{}: record count {} is not in 1-32", e.version, e.a);
      break;
    case ErrorCode::kHeaderTruncated:
      fmt::format_to(it, "{} v{}: datagram of {} bytes ends inside the header", fmtName, e.version, e.a);
      break;
    case ErrorCode::kRecordTruncated:
      // The decoder passes the number of whole records plus one. A v5 datagram that counts 5
      // records but has 100 bytes after its header holds 100 / 48 = 2 whole ones and reads "inside
      // record 3 of 5".
      fmt::format_to(it, "netflow v{}: datagram ends inside record {} of {}", e.version, e.a, e.b);
      break;
    case ErrorCode::kSetTooShort:
      fmt::format_to(it, "{} v{}: set {} has length {}, shorter than its header", fmtName, e.version, e.a,
                     e.b);
      break;
    case ErrorCode::kSetTruncated:
      fmt::format_to(it, "{} v{}: set {} of length {} runs past the end of the message", fmtName, e.version,
                     e.a, e.b);
      break;
    case ErrorCode::kBadSetId:
      fmt::format_to(it, "{} v{}: invalid set id {}", fmtName, e.version, e.a);
      break;
    case ErrorCode::kBadMessageLength:
      fmt::format_to(it, "{} v{}: message length {} does not fit a datagram of {} bytes", fmtName, e.version,
                     e.a, e.b);
      break;
    case ErrorCode::kTemplateTruncated:
      fmt::format_to(it, "{} v{}: template {} runs past the end of its set", fmtName, e.version, e.a);
      break;
    case ErrorCode::kDataTruncated:
      fmt::format_to(it, "{} v{}: a variable-length field runs past the end of data set {}", fmtName,
                     e.version, e.a);
      break;
    case ErrorCode::kSflowVersion:
      fmt::format_to(it, "sflow: unsupported version {}", e.a);
      break;
    case ErrorCode::kSflowAddressType:
      fmt::format_to(it, "sflow: unknown agent address type {}", e.a);
      break;
    case ErrorCode::kSflowTruncated:
      fmt::format_to(it, "sflow: datagram ends at byte {} inside its header", e.a);
      break;
    case ErrorCode::kSflowSampleTruncated:
      fmt::format_to(it, "sflow: sample {} runs past the end of the datagram", e.a);
      break;
    case ErrorCode::kSflowRecordTruncated:
      // The arguments are swapped on purpose: a is the sample and b the record, but the text names
      // the record first.
      fmt::format_to(it, "sflow: record {} of sample {} runs past the end of its sample", e.b, e.a);
      break;
  }
}

std::string ErrorText(const Error& e) {
  std::string s;
  AppendErrorText(s, e);
  return s;
}

}  // namespace flowdecode
