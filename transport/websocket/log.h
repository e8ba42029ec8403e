// websocketpp's own logs go into the process log at Debug, never to
// standard output or error: a viewer that closes without a close frame is
// routine, not something to print.
#pragma once

#include <string>

#include <websocketpp/logger/levels.hpp>

#include "framework/logging/processlogfile.h"

namespace transport {
namespace websocket {

// The logger interface websocketpp expects of its access and error logs.
template <typename concurrency, typename names>
class ProcessLog {
 public:
  typedef websocketpp::log::level level;

  explicit ProcessLog(websocketpp::log::channel_type_hint::value = websocketpp::log::channel_type_hint::access)
      : m_static(0xffffffff) {}
  explicit ProcessLog(level channels,
                      websocketpp::log::channel_type_hint::value = websocketpp::log::channel_type_hint::access)
      : m_static(channels) {}

  void set_channels(level channels) {
    if (channels == names::none) {
      clear_channels(names::all);
      return;
    }
    m_dynamic |= channels & m_static;
  }
  void clear_channels(level channels) { m_dynamic &= ~channels; }

  void write(level channel, const std::string& text) { write(channel, text.c_str()); }
  void write(level channel, const char* text) {
    if (!dynamic_test(channel)) return;
    // The text is websocketpp's, with what a peer sent in it: never a format.
    logging::ProcessLogFile::Debug("transport.websocket.websocketpp", "[%s] %s", names::channel_name(channel), text);
  }

  constexpr bool static_test(level channel) const { return (channel & m_static) != 0; }
  bool dynamic_test(level channel) const {
    return (channel & m_dynamic) != 0 && logging::ProcessLogFile::IsEnabled(logging::LogFile::DEBUG);
  }

 private:
  level m_static;
  level m_dynamic = 0;
};

}  // namespace websocket
}  // namespace transport
