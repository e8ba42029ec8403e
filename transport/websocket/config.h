// websocketpp configuration: the core server settings over the system's own
// transport policy, logging into the process log.
#pragma once

#include <websocketpp/config/core.hpp>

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
}  // namespace websocketpp
