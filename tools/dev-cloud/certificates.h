#pragma once

#include <string>
#include <vector>

namespace zorvane::devcloud {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// A new self-signed certificate authority (EC P-256), valid from an hour ago for `days`.
CertAndKey make_ca(const std::string& common_name, int days);

// A server certificate for the given names, signed by `ca`, valid for `days`.
CertAndKey issue_certificate(const CertAndKey& ca, const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses, int days);

}  // namespace zorvane::devcloud
