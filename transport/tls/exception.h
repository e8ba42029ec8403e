// Failures of the TLS layer. The three session failures are ends of stream,
// so every handler of end of stream also handles the end of a TLS session.
#pragma once

#include "framework/stream/stream.h"
#include "transport/exception.h"

namespace transport {
namespace tls {

class Exception : public transport::Exception {};
class FileException : public Exception {};
// The key file cannot be opened or holds no usable PEM private key.
class KeyFileException : public FileException {};
// The certificate file cannot be opened or holds no PEM certificate.
class CertFileException : public FileException {};
class CtxCreationFailedException : public Exception {};
class CertError : public Exception {};
class KeyError : public Exception {};
class KeyCertMismatchException : public Exception {};

// The peer ended the TLS session.
class ConnectionShutdownException : public stream::EOSException {};
class SSLProtocolException : public stream::EOSException {};
class SSLSysCallException : public stream::EOSException {};

}  // namespace tls
}  // namespace transport
