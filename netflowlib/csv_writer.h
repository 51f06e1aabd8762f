#pragma once

// A CSV writer: separator ",", rows ended by a line feed, and a 4096-byte
// buffer in front of its sink (the report file). Like a buffered stream, the
// buffer keeps the first error the sink reports: from then on nothing more
// reaches the sink, and every call returns that error.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace netflow {

class CsvWriter {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Writes all of data, or returns why not (empty on success).
  using Sink = std::function<std::string(std::string_view data)>;

  explicit CsvWriter(Sink sink) : sink_(std::move(sink)) {}

  // Buffers one row; a field is enclosed in double quotes (inner ones
  // doubled) when it holds a comma, a double quote, CR or LF, or begins with
  // white space.
  talvex::Error Write(std::span<const std::string_view> fields);
  // Hands the buffered bytes to the sink.
  talvex::Error Flush();
  // The sticky error, if any.
  talvex::Error Error() const { return err_; }

  static bool FieldNeedsQuotes(std::string_view field);

 private:
  void put(std::string_view data);
  void put(char c) { put(std::string_view(&c, 1)); }

  void send(std::string_view data);

  Sink sink_;
  std::array<char, kBufferSize> buf_{};
  std::size_t n_ = 0;
  talvex::Error err_;
};

}  // namespace netflow
