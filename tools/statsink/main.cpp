// statsink: a receiver for the collector's statistics uploads, for trying the
// collector out and for end-to-end tests. It accepts the management server's
// path (with basic authentication) and the companion service's path, gunzips
// the body, decodes the 85-byte records and prints them.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/cli.h"
#include "tools/statsink/sink.h"

namespace {

// Both constants must match the request path exactly as the collector sends it. This one already
// starts with a slash, and main registers it a second time with one more slash in front, so
// "/api/1.0/..." and "//api/1.0/..." reach the same handler.
constexpr const char* kServerPath = "/api/1.0/service_ip_port_packet/compressed/";
constexpr const char* kCompanionPath = "/netflow-processing";

// Filled once by parseOptions and only read afterwards, so the request handlers use it without a
// lock. An empty string or a zero count means that the feature is off; port 0 instead asks for a
// free port.
struct Options {
  std::string bind = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string user;
  std::string password;
  std::string out;                // table destination; empty: standard output
  std::string json;               // JSON lines destination; empty: none
  std::string portFile;           // where to write the port actually bound
  int exitAfter = 0;              // uploads; 0: run until interrupted
  std::string update;             // file offered as a new build; empty: none (204)
  std::string cert;               // HTTPS certificate chain (PEM); empty: plain HTTP
  std::string key;                // its private key (PEM)
  int bigReplyEvery = 0;          // every Nth accepted upload gets a big reply; 0: none
  std::int64_t bigReplyMB = 200;  // its size in MB (10^6 bytes)
};

const char* kUsage =
    "usage: statsink [options]\n"
    "  --bind ADDR        address to listen on (default 127.0.0.1)\n"
    "  --port N           port to listen on (default 0: any free port)\n"
    "  --port-file FILE   write the bound port into FILE\n"
    "  --user NAME        user expected on the server path (basic authentication)\n"
    "  --password TEXT    password expected on the server path\n"
    "  --out FILE         append the tables to FILE instead of standard output\n"
    "  --json FILE        append every record as one JSON line to FILE\n"
    "  --exit-after N     stop after N accepted uploads\n"
    "  --update FILE      answer the update check with FILE as the new build (default: 204, none)\n"
    "  --cert FILE        serve HTTPS with this certificate chain (PEM); needs --key\n"
    "  --key FILE         the certificate's private key (PEM)\n"
    "  --big-reply-every N  answer every Nth accepted upload with a big body (streamed)\n"
    "  --big-reply-mb N   the big body's size in MB (default 200)\n"
    "Paths: POST /api/1.0/service_ip_port_packet/compressed/ (authenticated when --user is given),\n"
    "       POST /netflow-processing (no authentication) and\n"
    "       POST /api/1.0/remote_agent_update/ (the update check).\n";

// Fills o from the command line and stops at the first option it cannot accept. Asking for help
// also returns false, so in main both cases print the usage text and exit with status 2.
bool parseOptions(int argc, char** argv, Options& o) {
  toolcli::OptionReader r(argc, argv);
  std::string name;
  while (r.next(name)) {
    bool ok = true;
    if (name == "-h" || name == "--help") {
      return false;
    } else if (name == "--bind") {
      ok = r.value(o.bind) && !o.bind.empty();
    } else if (name == "--port") {
      ok = r.number(o.port, 0, 65535);
    } else if (name == "--port-file") {
      ok = r.value(o.portFile) && !o.portFile.empty();
    } else if (name == "--user") {
      // An empty user is accepted here, unlike an empty path for the file options: it has the same
      // meaning as leaving the option out, which is no credential check.
      ok = r.value(o.user);
    } else if (name == "--password") {
      ok = r.value(o.password);
    } else if (name == "--out") {
      ok = r.value(o.out) && !o.out.empty();
    } else if (name == "--json") {
      ok = r.value(o.json) && !o.json.empty();
    } else if (name == "--exit-after") {
      ok = r.number(o.exitAfter, 0, 1000000);
    } else if (name == "--update") {
      ok = r.value(o.update) && !o.update.empty();
    } else if (name == "--cert") {
      ok = r.value(o.cert) && !o.cert.empty();
    } else if (name == "--key") {
      ok = r.value(o.key) && !o.key.empty();
    } else if (name == "--big-reply-every") {
      ok = r.number(o.bigReplyEvery, 0, 1000000);
    } else if (name == "--big-reply-mb") {
      ok = r.number(o.bigReplyMB, 1, 100000);
    } else {
      std::cerr << "statsink: unknown option " << name << "\n";
      return false;
    }
    if (!ok) {
      std::cerr << "statsink: bad or missing value for " << name << "\n";
      return false;
    }
  }
  // Holds when exactly one of the two is set. makeServer depends on this, since it looks only at
  // cert to choose between HTTP and HTTPS and then uses both.
  if (o.cert.empty() != o.key.empty()) {
    std::cerr << "statsink: --cert and --key go together\n";
    return false;
  }
  return true;
}

// Returns the server as its base type, so the rest of main is the same for HTTP and HTTPS. A null
// result means that the reason has already been printed and main only has to exit.
std::unique_ptr<httplib::Server> makeServer(const Options& o) {
  if (o.cert.empty()) return std::make_unique<httplib::Server>();
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  auto server = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
  // The constructor does not report a certificate or key it could not load, so this has to be
  // asked before the server is used.
  if (!server->is_valid()) {
    std::cerr << "statsink: cannot use the certificate " << o.cert << " with the key " << o.key << "\n";
    return nullptr;
  }
  return server;
#else
  // Without TLS support in the build, a given certificate ends the program instead of silently
  // falling back to plain HTTP.
  std::cerr << "statsink: this build serves plain HTTP only\n";
  return nullptr;
#endif
}

// Replaces out with the raw bytes of the file. Binary mode keeps line-end translation from
// altering a build that is later sent as it is.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// A reply far larger than any the collector should hold or log, made as it
// is sent: lines of text with a control character in each, so that a reader
// that logs a reply whole, or unescaped, shows it.
void bigReply(httplib::Response& res, std::int64_t bytes) {
  // Built on the first call and shared by later ones. It holds whole lines only: a line has 44
  // bytes, 1489 of them fit into 65,536, and the chunk is 65,516 bytes long, so its end joins its
  // start without a broken line. Being static, it also outlives this function, which matters
  // because the provider below runs after the handler has returned.
  static const std::string chunk = [] {
    std::string line = "big reply line\x1b[0m with a control character\n";
    std::string c;
    while (c.size() + line.size() <= 64 * 1024) c += line;
    return c;
  }();
  res.set_content_provider(static_cast<std::size_t>(bytes), "text/plain",
                           [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // The body is the chunk repeated, so the position in it is the offset
                             // modulo its size. At offset 65,500 only 16 bytes are left, so at
                             // most 16 are sent; the next call comes with offset 65,516 and starts
                             // again at 0. The server keeps calling until the announced length is
                             // reached, so a short piece is fine.
                             const std::size_t at = offset % chunk.size();
                             const std::size_t n = std::min(length, chunk.size() - at);
                             return sink.write(chunk.data() + at, n);
                           });
}

// Set from the signal handler and polled by main's wait loop. The handler does nothing but this
// store, because locking a mutex or notifying a condition variable is not allowed in a signal
// handler.
std::atomic<bool> interrupted{false};
extern "C" void onSignal(int) {
  interrupted = true;
}

// An empty path selects standard output. It is flushed each time so that a reader on a pipe sees
// an upload at once; a file is opened and closed per call, so its text is written out on return.
void appendTo(const std::string& path, const std::string& text) {
  if (path.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

}  // namespace

// Start-up runs in a fixed order: options, update file, server, handlers, bind, port file, and
// only then the listener thread. The main thread next waits for enough uploads or a signal and
// shuts down. The exit status is 2 for bad usage, 1 when start-up fails and 0 after a normal stop.
int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, opt)) {
    std::cerr << kUsage;
    return 2;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  // Read once, so later changes to the file are not picked up. The handler tests this text, not
  // the option, which means an empty file is answered with 204 too.
  std::string update;
  if (!opt.update.empty() && !readFile(opt.update, update)) {
    std::cerr << "statsink: cannot read " << opt.update << "\n";
    return 1;
  }
  std::unique_ptr<httplib::Server> serverPtr = makeServer(opt);
  if (!serverPtr) return 1;
  httplib::Server& server = *serverPtr;
  // Short waits: stopping must not sit out a keep-alive period.
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(10, 0);
  // 256 << 20 is 268,435,456 bytes. It limits the body as received; the inflated size has its own
  // limit in Gunzip.
  server.set_payload_max_length(std::size_t{256} << 20);

  // Guards accepted and, since the handler holds it from start to end, also keeps the output of
  // two simultaneous uploads from mixing.
  std::mutex mu;
  std::condition_variable done;
  int accepted = 0;

  auto handle = [&](const httplib::Request& req, httplib::Response& res, bool authenticated) {
    std::lock_guard lock(mu);
    statsink::UploadInfo info;
    // A provisional number: accepted grows only on success, so a rejected upload leaves no gap in
    // the numbering.
    info.number = accepted + 1;
    info.path = req.path;
    info.sourceTag = req.get_header_value("X-Talvex-Source");
    info.contentType = req.get_header_value("Content-Type");
    info.compressedBytes = req.body.size();
    info.authorization = req.has_header("Authorization");
    if (authenticated) {
      const auto expected = httplib::make_basic_authentication_header(opt.user, opt.password);
      const std::string got = req.get_header_value("Authorization");
      // Compares the whole header value with the one built from user and password. A missing
      // header reads as an empty string and so fails as well. This comes before any decoding, so
      // an unauthorized body is never inflated.
      if (!opt.user.empty() && got != expected.second) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"statsink\"");
        res.set_content("unauthorized\n", "text/plain");
        std::cerr << "statsink: rejected an upload on " << req.path << " without the expected credentials\n";
        return;
      }
      info.user = opt.user;
    }
    std::vector<std::uint8_t> payload;
    std::vector<statsink::Record> records;
    std::string error;
    const auto* body = reinterpret_cast<const std::uint8_t*>(req.body.data());
    // Decoding runs only if inflating succeeded, so error comes from the step that failed. Either
    // failure returns before anything is printed or counted.
    if (!statsink::Gunzip({body, req.body.size()}, payload, error) ||
        !statsink::DecodeRecords(payload, records, error)) {
      res.status = 400;
      res.set_content("bad upload: " + error + "\n", "text/plain");
      std::cerr << "statsink: rejected an upload on " << req.path << ": " << error << "\n";
      return;
    }
    appendTo(opt.out, statsink::TableText(info, records));
    // The test is needed because appendTo would take an empty path as standard output and mix the
    // JSON into the table.
    if (!opt.json.empty()) appendTo(opt.json, statsink::JsonLines(info, records));
    // Counted after the output is written, so reaching the exit count implies that the tables and
    // JSON lines were handled first.
    ++accepted;
    // With bigReplyEvery at 3, uploads 3, 6 and 9 get the big body. The size is computed in 64
    // bits: the default 200 gives 200,000,000 bytes.
    if (opt.bigReplyEvery > 0 && accepted % opt.bigReplyEvery == 0) {
      bigReply(res, opt.bigReplyMB * 1000000);
    } else {
      res.set_content("ok", "text/plain");
    }
    done.notify_all();
  };
  server.Post(kServerPath,
              [&](const httplib::Request& req, httplib::Response& res) { handle(req, res, true); });
  server.Post(kCompanionPath,
              [&](const httplib::Request& req, httplib::Response& res) { handle(req, res, false); });
  // The server's path joined to a Hostname with a trailing slash.
  server.Post(std::string("/") + kServerPath,
              [&](const httplib::Request& req, httplib::Response& res) { handle(req, res, true); });

  // The collector's update check in standalone mode: no build unless one
  // was given.
  server.Post("/api/1.0/remote_agent_update/", [&](const httplib::Request& req, httplib::Response& res) {
    // This handler takes no lock, as update no longer changes once the server runs, and these
    // requests do not count towards the exit limit.
    std::cerr << "statsink: update check: " << req.body
              << (update.empty() ? ", answered 204\n" : ", sent the new build\n");
    if (update.empty()) {
      res.status = 204;
    } else {
      res.set_content(update, "application/octet-stream");
    }
  });

  // Binding is separate from listening so that the real port is known, and can be published,
  // before the listener starts. Both ways of failing end up as a value of 0 or less.
  const int port = opt.port == 0 ? server.bind_to_any_port(opt.bind)
                                 : (server.bind_to_port(opt.bind, opt.port) ? opt.port : -1);
  if (port <= 0) {
    std::cerr << "statsink: cannot listen on " << opt.bind << ":" << opt.port << "\n";
    return 1;
  }
  if (!opt.portFile.empty()) {
    // Written whole under a temporary name, so a reader never sees half a number.
    const std::string tmp = opt.portFile + ".tmp";
    {
      // The inner block closes the stream, and so flushes it, before the rename makes the file
      // visible under its final name.
      std::ofstream f(tmp, std::ios::trunc);
      f << port << "\n";
    }
    std::rename(tmp.c_str(), opt.portFile.c_str());
  }
  std::cerr << "statsink: listening on " << (opt.cert.empty() ? "http" : "https") << "://" << opt.bind << ":"
            << port << "\n";

  // listen_after_bind blocks until the server is stopped, hence the thread of its own.
  std::thread listener([&] { server.listen_after_bind(); });
  {
    std::unique_lock lock(mu);
    // The wait releases mu, so handlers can run meanwhile. It wakes on each accepted upload, and
    // every 100 ms at the latest, because a signal sets the flag without notifying.
    while (!interrupted && (opt.exitAfter == 0 || accepted < opt.exitAfter)) {
      done.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  // stop() only takes effect on a running server.
  for (int i = 0; i < 200 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.stop();
  // The join must come before main returns, since the handlers refer to its local variables. It
  // also lets accepted be read below without the lock.
  listener.join();
  std::cerr << "statsink: stopped after " << accepted << " upload(s)\n";
  return 0;
}
