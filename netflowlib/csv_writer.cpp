/*
 * Turns rows of fields into CSV text and passes it through a fixed buffer to the sink. Write
 * quotes fields where needed and hands the pieces to put, which fills the buffer and calls Flush
 * when a piece does not fit. Both put and Flush reach the sink through send, which records a
 * failure in err_; once that is set, no call sends more.
 */
#include "netflowlib/csv_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace netflow {

bool CsvWriter::FieldNeedsQuotes(std::string_view field) {
  // front() below needs a non-empty field.
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  switch (field.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

void CsvWriter::send(std::string_view data) {
  std::string error = sink_(data);
  if (!error.empty()) err_ = talvex::Error(std::move(error));
}

void CsvWriter::put(std::string_view data) {
  while (data.size() > kBufferSize - n_ && !err_) {
    std::size_t taken;
    if (n_ == 0) {
      // A write larger than the whole buffer goes to the sink directly.
      taken = data.size();
      send(data);
    } else {
      // With 4090 bytes buffered and 10 to add, 6 top up the buffer, Flush empties it, and the
      // last 4 are copied after the loop.
      taken = kBufferSize - n_;
      std::memcpy(buf_.data() + n_, data.data(), taken);
      n_ += taken;
      Flush();
    }
    data.remove_prefix(taken);
  }
  if (err_) return;
  std::memcpy(buf_.data() + n_, data.data(), data.size());
  n_ += data.size();
}

talvex::Error CsvWriter::Flush() {
  if (err_) return err_;
  if (n_ == 0) return {};
  send(std::string_view(buf_.data(), n_));
  // On error the bytes stay buffered and, with the error kept, never leave.
  if (!err_) n_ = 0;
  return err_;
}

talvex::Error CsvWriter::Write(std::span<const std::string_view> fields) {
  if (err_) return err_;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) put(',');
    const std::string_view f = fields[i];
    if (!FieldNeedsQuotes(f)) {
      put(f);
      continue;
    }
    put('"');
    std::size_t start = 0;
    // For the field a"b the pieces are a", then ", then b, which gives "a""b" with the outer
    // quotes.
    for (std::size_t q = f.find('"'); q != std::string_view::npos; q = f.find('"', start)) {
      put(f.substr(start, q + 1 - start));  // through the quote
      put('"');
      start = q + 1;
    }
    put(f.substr(start));
    put('"');
  }
  put('\n');
  return err_;
}

}  // namespace netflow
