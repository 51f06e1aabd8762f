#pragma once

// A private certificate authority and two server certificates made with the
// openssl command when a test first asks for them: one for 127.0.0.1 and
// localhost, one for another name. Linux only; nothing here is trusted by
// the system.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace testsupport {

struct TestCertificates {
  TempFolder dir{"talvex-certs"};
  std::string caCert;      // PEM of the CA
  std::string serverCert;  // for 127.0.0.1 and localhost
  std::string serverKey;
  std::string otherCert;  // for other.example only
  std::string otherKey;
  std::string error;  // empty when all of the above exist

  // Made once per process; the folder goes at exit.
  static const TestCertificates& Get() {
    static const TestCertificates certs = make();
    return certs;
  }

 private:
  static bool run(const std::string& command, std::string& error) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      error = "failed: " + command;
      return false;
    }
    return true;
  }

  static TestCertificates make() {
    TestCertificates c;
    const std::string d = c.dir.path().string() + "/";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    c.caCert = d + "ca.pem";
    c.serverCert = d + "server.pem";
    c.serverKey = d + "server.key";
    c.otherCert = d + "other.pem";
    c.otherKey = d + "other.key";
    auto leaf = [&](const std::string& name, const std::string& san) {
      std::ofstream(d + name + ".ext") << "subjectAltName=" << san
                                       << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                          "extendedKeyUsage=serverAuth\n";
      return run("openssl req " + key + " -keyout " + d + name + ".key -out " + d + name +
                     ".csr -subj /CN=" + name,
                 c.error) &&
             run("openssl x509 -req -days 2 -in " + d + name + ".csr -CA " + c.caCert + " -CAkey " + d +
                     "ca.key -CAcreateserial -out " + d + name + ".pem -extfile " + d + name + ".ext",
                 c.error);
    };
    const bool ok = run("openssl req -x509 " + key + " -days 2 -keyout " + d + "ca.key -out " + c.caCert +
                            " -subj /CN=Talvex-Test-CA -addext basicConstraints=critical,CA:TRUE"
                            " -addext keyUsage=critical,keyCertSign,cRLSign",
                        c.error) &&
                    leaf("server", "DNS:localhost,IP:127.0.0.1") && leaf("other", "DNS:other.example");
    if (!ok && c.error.empty()) c.error = "cannot make the test certificates";
    return c;
  }
};

}  // namespace testsupport
