// Self-signed certificate for the fake hub's HTTPS mode, made with OpenSSL's
// C API at run time so that no key material lives in the source tree.

#include <cstdio>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/fake_hub.h"

namespace nimbrel::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::string openssl_error(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool write_pem(const std::filesystem::path& path, bool is_key, EVP_PKEY* key, X509* cert) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  if (is_key) {
    return PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  return PEM_write_X509(file.get(), cert) == 1;
}

}  // namespace

std::optional<CertificateFiles> make_self_signed_certificate(const std::filesystem::path& dir,
                                                             std::string* error) {
  auto fail = [&](const char* what) -> std::optional<CertificateFiles> {
    if (error) *error = openssl_error(what);
    return std::nullopt;
  };

  // An EC key is generated in microseconds, unlike RSA.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return fail("generating the key");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return fail("creating the certificate");

  X509_set_version(cert.get(), 2);  // v3, needed for the extensions
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  // The certificate is its own authority: the client is given it as the CA
  // file. The names cover connecting by address and by "localhost".
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), NID_authority_key_identifier, "keyid:always") ||
      !add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    return fail("adding the certificate extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("signing the certificate");

  CertificateFiles files{dir / "fake-hub-cert.pem", dir / "fake-hub-key.pem"};
  if (!write_pem(files.certificate, false, key.get(), cert.get())) {
    return fail("writing the certificate");
  }
  if (!write_pem(files.key, true, key.get(), cert.get())) return fail("writing the key");
  return files;
}

}  // namespace nimbrel::testing
