// TestCA: a certificate authority made for one test, and a server certificate it signs, as
// PEM files in a directory of the test's own. A client given ca_file() trusts the server; one
// left with the system's trust store does not.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fakes/http_fake.h"

namespace tests::fakes {

class TestCA {
 public:
  // Files under dir (which must exist): ca.pem, server.pem, server.key. The server's
  // certificate names the given hosts: IPv4 addresses as IP names, anything else as DNS names.
  // Throws std::runtime_error when OpenSSL fails.
  TestCA(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

  const std::string& ca_file() const { return ca_file_; }
  // What HttpFake takes to serve HTTPS with the server certificate.
  TlsFiles ServerFiles() const { return {cert_file_, key_file_}; }

 private:
  std::string ca_file_, cert_file_, key_file_;
};

}  // namespace tests::fakes
