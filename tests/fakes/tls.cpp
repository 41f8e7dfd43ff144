/*
 * Builds a test certificate authority with OpenSSL. NewKey makes a P-256 EC key, and NewCert fills
 * an X.509 v3 certificate, adding CA extensions when it is self-issued. The constructor signs the
 * CA, then a server certificate issued by it, and writes both plus the server key as PEM files.
 * Key and Cert free their objects when they leave scope, also when Check throws. Each checked
 * OpenSSL failure becomes a std::runtime_error naming the step.
 */
#include "tests/fakes/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tests::fakes {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (ok) return;
  char text[256] = "unknown error";
  // Only the first queued OpenSSL error is shown; with none queued, the text stays "unknown
  // error".
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, text, sizeof text);
  throw std::runtime_error(std::string(what) + ": " + text);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "generate key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both set, so "hash" for subjectKeyIdentifier can be computed from the
  // certificate's key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "certificate extension");
  // -1 appends at the end; the certificate keeps its own copy, so the local extension is freed
  // afterwards.
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// A certificate for key, named cn, issued by issuer (null: a CA of its own); signed later.
Cert NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
  Cert cert(X509_new(), X509_free);
  Check(cert != nullptr, "new certificate");
  // Value 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before now to seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With a null issuer the certificate is self-issued: the issuer name is its own subject.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // Only a self-issued certificate is made a CA; the server's extensions are added by the
  // constructor.
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  return cert;
}

void WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open PEM file");
  // Writes the certificate when one is given, otherwise the private key, unencrypted.
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before Check, so a failed write does not leave the file open.
  std::fclose(f);
  Check(ok, "write PEM file");
}

}  // namespace

TestCA::TestCA(const std::filesystem::path& dir, const std::vector<std::string>& hosts)
    : ca_file_((dir / "ca.pem").string()),
      cert_file_((dir / "server.pem").string()),
      key_file_((dir / "server.key").string()) {
  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), "tolvane test CA", nullptr, 1);
  Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  Key key = NewKey();
  // With no hosts the common name falls back to "server", and no subjectAltName is added.
  Cert cert = NewCert(key.get(), hosts.empty() ? "server" : hosts.front(), ca.get(), 2);
  std::string names;
  for (const std::string& h : hosts) {
    in_addr addr{};
    if (!names.empty()) names += ",";
    names += (::inet_pton(AF_INET, h.c_str(), &addr) == 1 ? "IP:" : "DNS:") + h;
  }
  AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (!names.empty()) AddExtension(cert.get(), ca.get(), NID_subject_alt_name, names);
  // All extensions are added before signing, because the signature covers them.
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server certificate");

  WritePEM(ca_file_, ca.get(), nullptr);
  WritePEM(cert_file_, cert.get(), nullptr);
  WritePEM(key_file_, nullptr, key.get());
}

}  // namespace tests::fakes
