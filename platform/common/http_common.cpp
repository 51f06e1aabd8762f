#include "platform/common/http_common.h"

#include <cctype>

namespace platform::detail {

std::string HttpErrorPrefix(const std::string& method, const std::string& url) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    word.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return word + " \"" + url + "\": ";
}

bool HasWebScheme(std::string_view url) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return startsWithNoCase("http://") || startsWithNoCase("https://");
}

}  // namespace platform::detail
