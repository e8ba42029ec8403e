// websocketpp configuration: the core server settings over the system's own
// transport policy, logging into the process log.
#pragma once

#include <cstring>

#include <websocketpp/config/core.hpp>
#include <websocketpp/processors/hybi13.hpp>

#include "transport/websocket/log.h"
#include "transport/websocket/policy.h"

namespace websocketpp {
namespace config {

struct transport : public core {
  typedef transport type;
  typedef core base;

  typedef ::transport::websocket::ProcessLog<concurrency_type, websocketpp::log::elevel> elog_type;
  typedef ::transport::websocket::ProcessLog<concurrency_type, websocketpp::log::alevel> alog_type;

  struct transport_config : public core::transport_config {
    typedef type::elog_type elog_type;
    typedef type::alog_type alog_type;
  };
  typedef websocketpp::transport::transport::endpoint<transport_config> transport_type;

  static const long timeout_open_handshake = 5000;
  static const long timeout_close_handshake = 5000;
  static const long timeout_pong = 5000;
  static const size_t max_message_size = 32000000;
  static const size_t max_http_body_size = 32000000;
  // One lower read takes up to sixteen TLS records: a large message needs
  // fewer reads and passes (the buffer lives in each connection object).
  static const size_t connection_read_buffer_size = 262144;
};

}  // namespace config

namespace processor {

// A viewer's frames are unmasked eight bytes at a time: the library's own
// loop goes byte by byte, and on bulk input that loop is the server's
// largest cost after the cipher. Otherwise as the library's own.
template <>
inline size_t hybi13<config::transport>::process_payload_bytes(uint8_t* buf, size_t len, lib::error_code& ec) {
  static_assert(sizeof(size_t) == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the key is laid out for LE64");
  if (frame::get_masked(m_basic_header)) {
    // The prepared key holds the four key bytes twice, rotated to where the
    // frame's payload stands.
    const size_t key = m_current_msg->prepared_key;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t w;
      memcpy(&w, buf + i, 8);
      w ^= key;
      memcpy(buf + i, &w, 8);
    }
    for (; i < len; ++i) buf[i] ^= uint8_t(key >> (8 * (i % 4)));
    m_current_msg->prepared_key = frame::circshift_prepared_key(key, len % 4);
  }
  std::string& out = m_current_msg->msg_ptr->get_raw_payload();
  const size_t offset = out.size();
  if (m_permessage_deflate.is_enabled() && m_current_msg->msg_ptr->get_compressed()) {
    ec = m_permessage_deflate.decompress(buf, len, out);
    if (ec) return 0;
  } else {
    out.append(reinterpret_cast<char*>(buf), len);
  }
  if (m_current_msg->msg_ptr->get_opcode() == frame::opcode::TEXT &&
      !m_current_msg->validator.decode(out.begin() + offset, out.end())) {
    ec = make_error_code(error::invalid_utf8);
    return 0;
  }
  m_bytes_needed -= len;
  return len;
}

}  // namespace processor
}  // namespace websocketpp
