/*
 * Creates an EC P-256 certificate authority and server certificates signed by it, all passed
 * around as PEM text. Both public functions make a fresh key, build the certificate in make_cert
 * and turn the two into PEM. Issuing first parses the authority's PEM back into OpenSSL objects.
 * OpenSSL handles are held in unique_ptrs, and a failure found by check leaves as a runtime_error.
 */
#include "dev-cloud/certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace zorvane::devcloud {

namespace {

// One deleter with an overload per OpenSSL type, so that each unique_ptr picks the matching free
// function.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificates: ") + what);
}

Key make_key() {
  // EC P-256: fast to generate, accepted everywhere.
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names issuer and subject because "hash" is computed from the subject's public key
// and "keyid" is taken from the issuer. X509_add_ext stores a copy, so ext is still freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// A null issuer makes the certificate self-signed: it names itself as issuer and is signed with
// its own key. Issuer and issuer_key therefore go together, both null or both set.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, const std::string& san, int days) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Process id and counter keep serials apart within a run and between processes: pid 4321 gives
  // 4321001, then 4321002.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(::getpid()) * 1000 + serial++);
  // Starting an hour back lets a client with a slightly slow clock accept the certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zorvane Dev"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The subject has to be filled in by now: for a self-signed certificate it is copied as the
  // issuer name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Refers to the issuer's subject key identifier, which is why the CA branch adds one.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers all fields set above. X509_sign returns the
  // signature's length, hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// The memory belongs to the BIO, so it is copied out before the caller's BIO is freed.
std::string bio_string(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
  return bio_string(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bio_string(bio.get());
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read cert");
  return cert;
}

Key read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

std::string san_of(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  return san;
}

}  // namespace

CertAndKey make_ca(const std::string& common_name, int days) {
  Key key = make_key();
  Cert cert = make_cert(key.get(), common_name, nullptr, nullptr, true, "", days);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

CertAndKey issue_certificate(const CertAndKey& ca, const std::vector<std::string>& dns,
                             const std::vector<std::string>& ips, int days) {
  Cert ca_cert = read_cert(ca.cert_pem);
  Key ca_key = read_key(ca.key_pem);
  Key key = make_key();
  // The common name is the first DNS name, else the first IP address, else "server".
  std::string cn = !dns.empty() ? dns.front() : (!ips.empty() ? ips.front() : "server");
  Cert cert = make_cert(key.get(), cn, ca_cert.get(), ca_key.get(), false, san_of(dns, ips), days);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace zorvane::devcloud
