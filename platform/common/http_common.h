#pragma once

// Private to platform/: what the libcurl and WinHTTP clients share.

#include <string>
#include <string_view>

namespace platform::detail {

// The start of every failure text: the method as a word ("Post", "Get") and
// the URL in quotes, e.g. Post "http://127.0.0.1:10252/netflow-processing": .
std::string HttpErrorPrefix(const std::string& method, const std::string& url);

// True for http:// and https:// URLs (scheme in any letter case). Anything
// else is refused rather than guessed at.
bool HasWebScheme(std::string_view url);

}  // namespace platform::detail
