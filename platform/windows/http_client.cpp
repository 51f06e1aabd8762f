/*
 * Performs HTTP exchanges through WinHTTP's blocking calls. HttpExchange hands exchangeOnce to the
 * shared redirect code, and each call of exchangeOnce makes one request on a session of its own:
 * it splits the URL, sets time limits and headers, sends, then reads the status, the headers and
 * the body piece by piece. Text crosses between UTF-8 and UTF-16 on the way. A failure comes back
 * as text in the reply, together with notSent, which tells whether the request can have left this
 * machine. A body may be unpacked, limited in size or kept only in part.
 */
#include "platform/http_client.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/common/http_common.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle and closes it on every way out. exchangeOnce declares session,
// connection and request in that order, so they are closed in reverse, the request first.
struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET handle) : h(handle) {}
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// The first conversion call only measures, the second fills the string. The length is passed
// explicitly, so no terminator is counted. An empty text returns early because the conversion call
// reports a length of zero as an error.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string base64(std::string_view in) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, written as four characters of 6 bits each. The bound i + 2 leaves a
  // rest of one or two bytes to the branches below.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One byte left over gives two characters and two pads: "M" is 0x4D, v is 0x4D0000, the indexes
  // are 19 and 16, and the result is "TQ==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Turns an error code into the text shown to the user. Frequent failures have fixed wording; other
// codes are looked up in the message tables of winhttp.dll and the system.
std::string describe(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timeout awaiting the server";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused or unreachable";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "host name not resolved";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure (certificate or host name not valid)";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "invalid URL";
    default:
      break;
  }
  char buf[512] = {0};
  // Inserts are ignored because no arguments are supplied for placeholders in a message. On
  // failure n is 0, the text stays empty, and the bare number is reported below.
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     GetModuleHandleA("winhttp.dll"), code, 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

// Failures that WinHTTP reports before it writes the request: no connection,
// no name, a TLS session that could not be set up.
bool beforeRequest(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return true;
    // Other codes, such as a reset connection, can also occur after bytes have gone out, so they
    // do not prove that nothing was sent. A time-out is ambiguous too; exchangeOnce settles it
    // with the flag from onStatus.
    default:
      return false;
  }
}

// Set by the status callback when WinHTTP starts writing the request, so
// that a time-out can be told apart: before it, nothing left this machine.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  // The context is the address of exchangeOnce's sendingStarted, passed along with
  // WinHttpSendRequest.
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && context != 0) {
    *reinterpret_cast<bool*>(context) = true;
  }
}

// WinHttpSetTimeouts takes 0 as "wait forever", so a limit of zero or less becomes 1 ms. The upper
// bound keeps the value within an int.
int clampMs(std::chrono::milliseconds ms) {
  return static_cast<int>(std::clamp<long long>(ms.count(), 1, 0x7fffffff));
}

// Returns a response header as text. A missing header and an empty one both give an empty string,
// so callers cannot tell them apart.
std::wstring queryHeader(HINTERNET req, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  // Sizes are in bytes. For "gzip" the first call asks for 10, terminator included; after the
  // second call size is 8 without it, and the resize below leaves 4 characters.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Frees the certificate context on each of the early returns in checkAgainstCaFile.
struct CertContext {
  PCCERT_CONTEXT c = nullptr;
  ~CertContext() {
    if (c) CertFreeCertificateContext(c);
  }
};

// With a CA file of its own: the server's chain must end in the CA
// certificate of the given PEM file (WinHTTP has then checked the name and the dates, with the
// unknown root let through). The system's roots are not consulted.
std::string checkAgainstCaFile(HINTERNET req, const std::string& caFile) {
  std::string pem;
  {
    HANDLE f = CreateFileW(widen(caFile).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return "cannot read the CA file";
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) pem.append(buf, got);
    CloseHandle(f);
  }
  // The first call only reports the decoded length; the second decodes into a buffer of that size.
  DWORD derLen = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                            &derLen, nullptr, nullptr)) {
    return "the CA file holds no certificate";
  }
  std::vector<BYTE> der(derLen);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                       &derLen, nullptr, nullptr);
  CertContext ca;
  ca.c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), derLen);
  if (!ca.c) return "the CA file holds no certificate";

  CertContext server;
  DWORD size = sizeof server.c;
  // WinHTTP hands out a certificate context that the caller has to free, which the destructor of
  // server does.
  if (!WinHttpQueryOption(req, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server.c, &size) || !server.c)
    return "no server certificate";
  // The memory store offers the CA certificate to the chain builder as a candidate without
  // installing it on the machine.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!extra) return "cannot check the server certificate";
  CertAddCertificateContextToStore(extra, ca.c, CERT_STORE_ADD_ALWAYS, nullptr);
  CERT_CHAIN_PARA para;
  ZeroMemory(&para, sizeof para);
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built = CertGetCertificateChain(nullptr, server.c, nullptr, extra, &para, 0, nullptr, &chain);
  std::string error;
  if (!built || !chain || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    error = "cannot build the server's certificate chain";
  } else {
    // A CA that Windows does not know always sets the untrusted-root bit, so that bit cannot count
    // as a failure here. The revocation bits only say that the status could not be determined. Any
    // other error bit rejects the chain.
    const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                            CERT_TRUST_IS_OFFLINE_REVOCATION;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    if ((chain->TrustStatus.dwErrorStatus & ~tolerated) != 0 ||
        !CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, ca.c->pCertInfo)) {
      error = "TLS failure (certificate not issued by the trusted CA)";
    }
  }
  // Both the chain and the store are released whether or not the check succeeded; the error text
  // is already a copy.
  if (chain) CertFreeCertificateChain(chain);
  CertCloseStore(extra, 0);
  return error;
}

// Makes a single request and reads its answer. A redirect is not followed: its status and location
// are returned like those of any other answer.
detail::SingleReply exchangeOnce(const HttpRequest& request, const HttpLimits& limits) {
  detail::SingleReply reply;
  // Until the request is handed to WinHTTP nothing can have been sent.
  bool handedOver = false;
  // onStatus writes here through a pointer, so the variable must live until the callback is
  // removed after sending.
  bool sendingStarted = false;
  // Clears the status, the body and the location, so that a failed reply carries no half-read
  // answer.
  auto fail = [&](const std::string& cause) {
    reply.error = cause;
    reply.notSent = !handedOver;
    reply.response = {};
    reply.location.clear();
    return reply;
  };
  if (!detail::HasWebScheme(request.url)) return fail("unsupported protocol scheme");
  const auto deadline = Clock::now() + limits.total;
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };

  const std::wstring url = widen(request.url);
  URL_COMPONENTS uc;
  ZeroMemory(&uc, sizeof uc);
  uc.dwStructSize = sizeof uc;
  // A length of -1 asks WinHttpCrackUrl for pointers into url instead of copies. The parts are not
  // terminated there, so they are copied out by length.
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc)) return fail(describe(GetLastError()));
  const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath ? uc.lpszUrlPath : L"", uc.dwUrlPathLength);
  if (uc.lpszExtraInfo) path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;

  // A new session per exchange, never through a proxy.
  Handle session(
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(describe(GetLastError()));
  // Name lookup and connecting each get this limit, which is never longer than the total.
  const int connectMs = clampMs(std::min(limits.connect, limits.total));
  WinHttpSetTimeouts(session.h, connectMs, connectMs, clampMs(limits.total), clampMs(limits.total));

  Handle connection(WinHttpConnect(session.h, host.c_str(), uc.nPort, 0));
  if (!connection) return fail(describe(GetLastError()));
  const std::wstring method = widen(request.method);
  Handle req(WinHttpOpenRequest(connection.h, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!req) return fail(describe(GetLastError()));
  // Waiting for the answer has a limit of its own, unlimited by default.
  DWORD waitMs = static_cast<DWORD>(clampMs(limits.total));
  WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &waitMs, sizeof waitMs);
  // Redirects are followed one by one by the caller, which checks each target.
  DWORD features = WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // Without this flag a CA unknown to Windows would end the handshake before checkAgainstCaFile
  // could look at the certificate.
  if (secure && !limits.caFile.empty()) {
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(req.h, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
  }

  std::string headerText;
  if (request.auth) {
    headerText +=
        "Authorization: Basic " + base64(request.auth->username + ":" + request.auth->password) + "\r\n";
  }
  for (const auto& [name, value] : request.headers) headerText += name + ": " + value + "\r\n";
  // Unpacked here rather than by WinHTTP, which does so only from Windows 8.1 on.
  if (request.acceptGzip) headerText += "Accept-Encoding: gzip\r\n";
  if (!headerText.empty()) {
    const std::wstring wide = widen(headerText);
    if (!WinHttpAddRequestHeaders(req.h, wide.c_str(), static_cast<DWORD>(wide.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return fail(describe(GetLastError()));
    }
  }

  const auto bodyLen = static_cast<DWORD>(request.body.size());
  // The cast is needed because the API takes a non-const pointer, though it only reads the body.
  LPVOID bodyPtr = bodyLen ? const_cast<std::uint8_t*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
  WinHttpSetStatusCallback(req.h, onStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  // Must precede the send: from here on, fail can no longer claim that nothing left this machine.
  handedOver = true;
  // The body length is given twice, as the data passed now and as the total, so no separate write
  // call has to follow.
  if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyPtr, bodyLen, bodyLen,
                          reinterpret_cast<DWORD_PTR>(&sendingStarted))) {
    const DWORD code = GetLastError();
    fail(describe(code));
    // Replaces the cautious value set by fail. An unresolved name gives true, as does a time-out
    // while connecting; a time-out after sending began, or a reset connection, gives false.
    reply.notSent = beforeRequest(code) || (code == ERROR_WINHTTP_TIMEOUT && !sendingStarted);
    return reply;
  }
  WinHttpSetStatusCallback(req.h, nullptr, 0, 0);
  if (secure && !limits.caFile.empty()) {
    if (auto err = checkAgainstCaFile(req.h, limits.caFile); !err.empty()) return fail(err);
  }
  // The whole exchange shares one deadline: each wait gets what is left.
  auto boundNextWait = [&] {
    const auto left = remaining();
    // Checked before clampMs, which would turn a spent deadline into one more millisecond of
    // waiting. With a total of 10 s and 4 s gone, the next wait gets 6000 ms.
    if (left.count() <= 0) return false;
    DWORD ms = static_cast<DWORD>(clampMs(left));
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
    return true;
  };
  if (!boundNextWait()) return fail(describe(ERROR_WINHTTP_TIMEOUT));
  if (!WinHttpReceiveResponse(req.h, nullptr)) return fail(describe(GetLastError()));

  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  reply.response.status = static_cast<int>(status);
  reply.location = narrow(queryHeader(req.h, WINHTTP_QUERY_LOCATION));

  // A declared length beyond the limit fails before any of the body is read.
  const std::wstring declared = queryHeader(req.h, WINHTTP_QUERY_CONTENT_LENGTH);
  // Skipped with keepBody, where a long body is cut rather than refused. For a packed answer the
  // declared length counts the packed bytes.
  if (limits.keepBody == 0 && !declared.empty() &&
      std::wcstoull(declared.c_str(), nullptr, 10) > limits.maxBody) {
    return fail(detail::BodyTooLarge(limits.maxBody));
  }
  std::wstring encoding = queryHeader(req.h, WINHTTP_QUERY_CONTENT_ENCODING);
  for (wchar_t& ch : encoding) ch = static_cast<wchar_t>(towlower(ch));
  std::optional<detail::GzipInflater> inflater;
  // Unpacking depends on what the server declares, not on whether gzip was asked for.
  if (encoding == L"gzip") inflater.emplace();

  std::string& body = reply.response.body;
  std::vector<std::uint8_t> packed;
  // With keepBody the answer is only shown: a body that breaks off leaves
  // what came of it, and the status stands.
  auto bodyFailed = [&](DWORD code) -> detail::SingleReply {
    if (limits.keepBody == 0) return fail(describe(code));
    reply.response.bodyError = describe(code);
    return reply;
  };
  std::uint64_t received = 0;  // bytes as they came, before any unpacking
  for (;;) {
    if (!boundNextWait()) return bodyFailed(ERROR_WINHTTP_TIMEOUT);
    DWORD available = 0;
    // Waits until data has arrived; 0 available bytes mark the end of the body.
    if (!WinHttpQueryDataAvailable(req.h, &available)) return bodyFailed(GetLastError());
    if (available == 0) break;
    // Tested before reading: with a limit of 1000, 900 bytes held and 200 available, the exchange
    // fails without taking them. An unpacked body is not measured here; the inflater gets the
    // limit instead.
    if (limits.keepBody == 0 && !inflater && body.size() + available > limits.maxBody) {
      return fail(detail::BodyTooLarge(limits.maxBody));
    }
    // Pieces of bounded size, whatever the server has sent ahead.
    available = std::min<DWORD>(available, 65536);
    packed.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(req.h, packed.data(), available, &read)) return bodyFailed(GetLastError());
    if (read == 0) break;
    received += read;
    if (limits.keepBody != 0 && !inflater) {
      detail::KeepBodyPart(body, limits.keepBody,
                           std::string_view(reinterpret_cast<const char*>(packed.data()), read),
                           reply.response.bodyDropped);
    } else if (inflater) {
      if (auto err = inflater->feed(std::span(packed.data(), read), body, limits.maxBody); !err.empty())
        return fail(err);
    } else {
      body.append(reinterpret_cast<const char*>(packed.data()), read);
    }
  }
  // Some WinHTTP versions end a body that the server broke off as if it
  // were whole: its declared length tells.
  if (!declared.empty() && reply.response.status != 204 && reply.response.status != 304) {
    const std::uint64_t expected = std::wcstoull(declared.c_str(), nullptr, 10);
    // Compares the raw count, since body.size() differs once data is unpacked or partly dropped.
    // With 500 declared and 320 received, the cause reads "the answer ended after 320 of its 500
    // bytes".
    if (received < expected) {
      const std::string cause =
          "the answer ended after " + std::to_string(received) + " of its " + std::to_string(expected) + " bytes";
      if (limits.keepBody == 0) return fail(cause);
      // The reply's error stays empty, so the status still counts, and returning here skips the
      // inflater's closing check on a body known to be cut short.
      reply.response.bodyError = cause;
      return reply;
    }
  }
  if (inflater) {
    if (auto err = inflater->finish(); !err.empty()) return fail(err);
  }
  return reply;
}

}  // namespace

// Each call that the redirect code makes to exchangeOnce opens a new session and counts its
// deadline anew from the limits it is given.
HttpResult HttpExchange(const HttpRequest& request, const HttpLimits& limits) {
  return detail::ExchangeFollowingRedirects(request, limits, exchangeOnce);
}

}  // namespace platform
