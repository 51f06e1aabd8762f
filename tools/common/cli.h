#pragma once

// The command-line reading the tools share: options as "--name value" or
// "--name=value", numbers checked whole and within bounds.

#include <cstdlib>
#include <string>
#include <vector>

namespace toolcli {

class OptionReader {
 public:
  OptionReader(int argc, char** argv) : args_(argv + 1, argv + argc) {}

  // The next option's name; false when none is left.
  bool next(std::string& name) {
    if (pos_ >= args_.size()) return false;
    name = args_[pos_++];
    inline_.clear();
    hasInline_ = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_ = name.substr(eq + 1);
      name.resize(eq);
      hasInline_ = true;
    }
    return true;
  }

  // The current option's value: after "=" or the following word.
  bool value(std::string& out) {
    if (hasInline_) {
      out = inline_;
      return true;
    }
    if (pos_ >= args_.size()) return false;
    out = args_[pos_++];
    return true;
  }

  // The current option's value as a whole number in [min, max].
  template <typename Int>
  bool number(Int& out, long long min, long long max) {
    std::string text;
    if (!value(text) || text.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || v < min || v > max) return false;
    out = static_cast<Int>(v);
    return true;
  }

  // The same for a decimal fraction.
  bool real(double& out, double min) {
    std::string text;
    if (!value(text) || text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !(v >= min)) return false;
    out = v;
    return true;
  }

 private:
  std::vector<std::string> args_;
  std::size_t pos_ = 0;
  std::string inline_;
  bool hasInline_ = false;
};

}  // namespace toolcli
