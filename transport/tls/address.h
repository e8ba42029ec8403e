#pragma once

#include <string>

#include "transport/transport.h"

namespace transport {
namespace tls {

// The certificate and key are read from their files only when both paths are
// set; otherwise a self-signed certificate is generated.
class Address : public decorator::Address {
 public:
  explicit Address(const IAddress* lower = nullptr, std::string certificatePath = std::string(),
                   std::string keyPath = std::string())
      : decorator::Address(lower), m_certificatePath(std::move(certificatePath)), m_keyPath(std::move(keyPath)) {}
  const std::string& GetCertificatePath() const { return m_certificatePath; }
  const std::string& GetKeyPath() const { return m_keyPath; }

 private:
  std::string m_certificatePath;
  std::string m_keyPath;
};

}  // namespace tls
}  // namespace transport
