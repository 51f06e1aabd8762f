/*
 * Sends one form-encoded POST and takes the answer through a chain of checks, each of which logs
 * its outcome and ends the check with false. They run in the order URL, status, size, equality
 * with the running file, connection and executable format. Only when all have passed is the file
 * on disk replaced, and only after that is the new process started, so a refused offer leaves the
 * executable untouched.
 */
#include "collector/update_check.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "collector/version.h"

namespace collector {

namespace {

// A shorter body, such as an error page sent with status 200, is not taken for a build: 1999 bytes
// are refused, 2000 go on.
constexpr std::size_t kMinimumBuildSize = 2000;

// Letters, digits and - _ . ~ stay as they are, a space becomes a plus, and any other byte becomes
// a percent sign with two hex digits: {"a turns into %7B%22a.
std::string formEncode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // A plain char may be negative; as unsigned, a byte such as 0xC3 comes out as %C3.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Why a request cannot be made for url; empty when it can. A scheme or host
// that is missing is the transport's failure, as for any other request.
std::string urlProblem(const std::string& url) {
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return fmt::format("parse {:?}: invalid control character in URL", url);
  }
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
  std::string_view hostPort = authority;
  // User information ends at the last @; its own colon must not be taken for the one before the
  // port.
  if (const auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only behind the bracket:
  // [::1]:8443 leaves :8443, while [::1]x leaves x, which is refused below for lacking the colon.
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return fmt::format("parse {:?}: missing ']' in host", url);
    port = hostPort.substr(close + 1);
  } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    port = hostPort.substr(colon);
  }
  if (!port.empty()) {
    // The port still carries its colon, so digits are checked from index 1: host:80a is refused,
    // and a lone colon with nothing after it passes.
    if (port.front() != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos)
      return fmt::format("parse {:?}: invalid port {:?} after host", url, std::string(port));
  }
  return {};
}

bool sameAsFile(const std::string& path, const std::string& bytes) {
  // Opening at the end makes tellg give the size; only when that equals the offer's is the file
  // rewound and read. A file that cannot be opened counts as different.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f || static_cast<std::size_t>(f.tellg()) != bytes.size()) return false;
  f.seekg(0);
  return std::equal(bytes.begin(), bytes.end(), std::istreambuf_iterator<char>(f));
}

void printToStdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string UpdateRequestBody(const std::string& platformWord) {
  const std::string payload = std::string("{\"type\":\"") + std::string(agent_type) + "\",\"version\":\"" +
                              std::string(version) + "\",\"platform\":\"" + platformWord + "\"}";
  return "payload=" + formEncode(payload);
}

bool checkForUpdate(talvex::TalvexLogger& logger, const netflow::Settings& settings,
                    const UpdateOptions& options) {
  const std::string apiurl = settings.Hostname + options.path;
  const std::string platformWord = PlatformWord(options.build);
  logger.Info("Checking for available update");

  const std::string body = UpdateRequestBody(platformWord);
  if (const std::string problem = urlProblem(apiurl); !problem.empty()) {
    logger.Errorf("Failed to create request: {}", problem);
    return false;
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = apiurl;
  request.auth = platform::BasicAuth{settings.Username, settings.Password};
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Only a view: body has to stay alive and unchanged until HttpExchange returns.
  request.body = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  request.maxRedirects = 5;
  request.acceptGzip = true;

  platform::HttpResult result = platform::HttpExchange(request, options.limits);
  if (!result.ok()) {
    logger.Error("Failed when hitting the api");
    logger.Errorf("[Error]: {}", result.error);
    return false;
  }
  if (result.response.status == 204) {
    logger.Info("No update available");
    return false;
  }
  if (result.response.status != 200) {
    logger.Error("Failed when hitting the api");
    return false;
  }
  // Only the body is moved out; url and verifiedHttps of the same response are still read below.
  const std::string responseData = std::move(result.response.body);
  if (responseData.size() < kMinimumBuildSize) {
    logger.Errorf("Bad data in response body, update failed, response length: {}", responseData.size());
    return false;
  }

  talvex::Error pathErr;
  // An error can arise only when the system is asked for the path. It skips the comparison below
  // and is reported after the offer has been logged.
  const std::string exePath = options.exePath.empty() ? platform::ExecutablePath(pathErr) : options.exePath;
  // A server that keeps offering the running build must not make the
  // collector restart itself over and over.
  if (!pathErr && sameAsFile(exePath, responseData)) {
    logger.Info("No update available");
    return false;
  }
  logger.Info("Update available, applying...");
  auto refuse = [&](const std::string& reason) {
    logger.Error("Applying update failed, continue without updating");
    logger.Error(reason);
    return false;
  };
  if (pathErr) return refuse("Cannot find the running executable: " + pathErr.message());
  // Whoever can answer a plain connection could otherwise make the
  // collector run any program.
  if (!result.response.verifiedHttps) {
    return refuse(
        fmt::format("Updates are only taken over HTTPS with a verified certificate; refused the one from {}",
                    result.response.url));
  }
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(responseData.data()), responseData.size());
  // An empty string means that the bytes fit the build; any text is the reason they do not.
  if (const std::string mismatch = ExecutableMismatch(bytes, options.build); !mismatch.empty()) {
    return refuse(fmt::format("The update is not an executable for {}: {}", platformWord, mismatch));
  }

  const platform::ReplaceResult replaced = platform::ReplaceExecutable(exePath, bytes, options.fileOps);
  if (replaced.err) {
    logger.Error("Applying update failed, continue without updating");
    logger.Errorf("Replacing the executable failed: {}", replaced.err.message());
    // Here the old file could not be put back either, so the message goes to printLine or standard
    // output as well as the log.
    if (replaced.rollbackErr) {
      logger.Error("Rolling back failed, the file may be corrupt now");
      const std::string line =
          fmt::format("Failed to rollback from bad update: {}", replaced.rollbackErr.message());
      if (options.printLine) {
        options.printLine(line);
      } else {
        printToStdout(line);
      }
    }
    return false;
  }

  logger.Info("Starting child process with new update");
  // From the file just replaced, not from the first argument, which may be
  // relative or found through PATH.
  if (const talvex::Error err = options.start(exePath, options.args)) {
    // The new build is in place and starts with the next start of the
    // service; until then this process goes on.
    logger.Errorf("Failed to start child process with new update: {}", err.message());
    return false;
  }
  logger.Info("Child process started with new update");
  return true;
}

}  // namespace collector
