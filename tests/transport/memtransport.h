// A bottom transport layer in memory for the layers above it: it hands out
// one connection over a stream the caller owns, once. The scripted stream
// reads what the test pushes and keeps every write apart, so a test sees
// exactly how an upper layer splits its output into lower writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/kit/scripted.h"
#include "transport/transport.h"

namespace kit {

class MemConnection : public transport::StreamConnection {
 public:
  explicit MemConnection(transport::Stream* s) : m_pStream(s) {}
  transport::Stream& AsStream() override { return *m_pStream; }
  const transport::Stream& AsStream() const override { return *m_pStream; }

 private:
  transport::Stream* m_pStream;
};

// Ready while it still holds its one connection.
class MemAcceptor : public transport::cls::service::IAcceptor {
 public:
  explicit MemAcceptor(transport::Stream* s) : m_pStream(s) {
    if (s) m_ready.Set();
  }
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }
  transport::cls::connected::IConnection* NewConnection() override {
    m_ready.Unset();
    if (!m_pStream) throw transport::NotReadyException();
    return new MemConnection(std::exchange(m_pStream, nullptr));
  }
  void DeleteConnection(transport::cls::connected::IConnection* c) override { delete c; }

 private:
  transport::Stream* m_pStream;
  waitable::FastEvent m_ready;
};

class MemListener : public transport::cls::service::IListener {
 public:
  explicit MemListener(transport::Stream* s) : m_pStream(s) {}
  transport::cls::service::IAcceptor* Accept() override { return new MemAcceptor(std::exchange(m_pStream, nullptr)); }
  void Cancel(transport::cls::service::IAcceptor* a) override { delete a; }

 private:
  transport::Stream* m_pStream;
};

class MemEndpoint : public transport::cls::service::IServerEndpoint {
 public:
  explicit MemEndpoint(transport::Stream* s) : m_pStream(s) {}
  const transport::IAddress* GetLocalAddress() const override { return nullptr; }
  transport::cls::service::IListener* Listen(size_t) override { return new MemListener(m_pStream); }
  void Cancel(transport::cls::service::IListener* l) override { delete l; }

 private:
  transport::Stream* m_pStream;
};

class MemTransport : public transport::cls::service::IServerTransport {
 public:
  explicit MemTransport(transport::Stream* s) : m_pStream(s) {}
  transport::IEndpoint* AcquireEndpoint(const transport::IAddress*) override { return new MemEndpoint(m_pStream); }
  void ReleaseEndpoint(transport::IEndpoint* e) override { delete e; }

 private:
  transport::Stream* m_pStream;
};

// Unencrypted; knows no other property.
class PlainStreamProperties : public transport::Stream {
 public:
  void SetProperty(const std::string&, const std::string&) override { throw transport::UnknownPropertyException(); }
  std::string GetProperty(const std::string& name) override {
    if (name == "+common.security.encrypted") return "0";
    throw transport::UnknownPropertyException();
  }
};

// Reads what the test pushes; takes every write whole and keeps it apart.
class ScriptedStream : public PlainStreamProperties {
 public:
  ScriptedStream() {
    Attach(static_cast<stream::IWaitableInputStream&>(input));
    Attach(static_cast<stream::IWaitableOutputStream&>(output));
    output.ready.Set();
  }
  // Every write so far, one entry each.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    size_t at = 0;
    for (uint64_t n : output.sizes) {
      out.push_back(output.taken.substr(at, size_t(n)));
      at += size_t(n);
    }
    return out;
  }

  ScriptInput input;
  ScriptOutput output;
};

}  // namespace kit
