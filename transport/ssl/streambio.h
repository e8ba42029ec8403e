// The stream BIO under the stand-alone TLS stream: a source/sink BIO named
// "QEL stream" over a stream it does not own, behaving as the transport
// layer's (a would-block becomes a retry, an end of stream 0, any other
// failure -1, never an exception through OpenSSL).
#pragma once

#include <openssl/bio.h>

#include "framework/stream/stream.h"

namespace ssl {
namespace openssl {

// Created on first use and kept for the life of the process.
BIO_METHOD* StreamBioMethod();
// Null when BIO_new fails.
BIO* StreamBIONew(::stream::WaitableIOStream& stream);

}  // namespace openssl
}  // namespace ssl
