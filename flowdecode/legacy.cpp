/*
 * Writes a legacy flow record as readable text, appending to the caller's string so that one
 * buffer can serve many records.
 */
#include "flowdecode/legacy.h"

#include "flowdecode/text.h"

namespace flowdecode {

void LegacyRecord::appendText(std::string& out) const {
  AppendAddress(out, srcAddr());
  out += ':';
  AppendUint(out, srcPort());
  out += " -> ";
  AppendAddress(out, dstAddr());
  out += ':';
  AppendUint(out, dstPort());
}

std::string LegacyRecord::text() const {
  std::string s;
  appendText(s);
  return s;
}

}  // namespace flowdecode
