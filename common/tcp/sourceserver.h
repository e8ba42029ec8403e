// A stand-alone server of one kind of input: it accepts viewer connections
// on a TCP port of its own, builds a client (a connection with its decoder)
// for each, and merges them into one event source through a broadcast that
// forwards to the one attached observer. A client whose input ends is
// dropped; a connection the loop cannot wait for is refused; the others and
// the listener go on.
//
// Source is the source interface (with its INotify), Broadcast both a Source
// and a Source::INotify, and Client a Source built from a connection whose
// GetDecoder().Ended() tells when its input ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/tcp/acceptloop.h"
#include "common/tcp/clientlist.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "framework/network/connection.h"

namespace common {
namespace tcp {

template <class Source, class Client, class Broadcast>
class SourceServer : public Source {
 public:
  typedef typename Source::INotify Notify;

  // Listens on all IPv4 interfaces at port (0: one the system picks).
  SourceServer(unsigned short port, unsigned long backlog, const char* category)
      : m_category(category),
        m_accept(
            port, backlog, [this](network::Connection&& c) { OnConnected(std::move(c)); }, category) {}
  // Connections go first, in accept order, then the listener.
  virtual ~SourceServer() { m_clients.Clear(); }

  // The one observer; it hears every connection, those still to come too.
  void AttachNotify(Notify& notify) override { m_broadcast.AttachNotify(notify); }
  void DetachNotify(Notify& notify) override { m_broadcast.DetachNotify(notify); }

  uint16_t GetPort() const { return m_accept.GetPort(); }
  size_t Connections() const { return m_clients.Size(); }

 protected:
  // A connection has joined; connections counts those open now.
  virtual void OnJoined(size_t connections) { (void)connections; }

 private:
  SourceServer(const SourceServer&) = delete;
  SourceServer& operator=(const SourceServer&) = delete;

  void OnConnected(network::Connection&& connection) {
    try {
      std::unique_ptr<Client> client(new Client(std::move(connection)));
      auto& ended = client->GetDecoder().Ended();
      m_clients.Add(std::move(client), ended).AttachNotify(m_broadcast);
    } catch (const exception::RCException& e) {
      // A descriptor the loop cannot wait for: that connection only.
      logging::ProcessLogFile::Warning(m_category, "connection dropped: 0x%x", unsigned(e.GetCode()));
      return;
    }
    OnJoined(m_clients.Size());
  }

  const char* m_category;
  Broadcast m_broadcast;
  ClientList<Client> m_clients;
  AcceptLoop m_accept;
};

}  // namespace tcp
}  // namespace common
