// The websocketpp transport policy of the system's own: websocketpp reads
// and writes the lower transport::Stream and keeps its timers on the event
// loop. Single-threaded; nothing blocks.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/common/memory.hpp>
#include <websocketpp/common/system_error.hpp>
#include <websocketpp/logger/levels.hpp>
#include <websocketpp/transport/base/connection.hpp>
#include <websocketpp/transport/base/endpoint.hpp>
#include <websocketpp/uri.hpp>

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "runtime/qel.h"
#include "transport/connectionacceptor.h"
#include "transport/exception.h"
#include "transport/listener.h"
#include "transport/tls/exception.h"

namespace websocketpp {
namespace transport {
namespace transport {

namespace terror = websocketpp::transport::error;

// A loop timer shared between websocketpp and its pending registration;
// cancelling removes the registration, so the handler never runs.
class qel_timer : public waitable::Timer {
 public:
  // The registration owns the handler (not the timer), so a timer held by
  // the connection its handler refers to forms no cycle; destroying the
  // timer removes the registration with the handler.
  void start(uint64_t expiry, timer_handler handler) {
    SetExpiry(expiry);
    m_registration.AddOnce(*this, [handler] {
      if (handler) handler(lib::error_code());
    });
  }
  void cancel() { m_registration.Remove(); }

 private:
  dispatch::Registration m_registration;
};

template <typename config>
class endpoint;

template <typename config>
class connection : public lib::enable_shared_from_this<connection<config>> {
 public:
  typedef connection<config> type;
  typedef lib::shared_ptr<type> ptr;
  typedef typename config::concurrency_type concurrency_type;
  typedef typename config::alog_type alog_type;
  typedef typename config::elog_type elog_type;
  typedef typename concurrency_type::scoped_lock_type scoped_lock_type;
  typedef typename concurrency_type::mutex_type mutex_type;
  typedef lib::shared_ptr<qel_timer> timer_ptr;

  connection(bool, const lib::shared_ptr<alog_type>& alog, const lib::shared_ptr<elog_type>& elog)
      : m_alog(alog), m_elog(elog) {
    m_writable.Set();
  }
  ~connection() { DropRegistrations(); }

  ptr get_shared() { return type::shared_from_this(); }
  void set_uri(uri_ptr) {}
  std::string get_remote_endpoint() const { return "transport stream"; }
  connection_hdl get_handle() const { return m_hdl; }

  // True when the lower stream is encrypted.
  bool is_secure() const {
    if (!m_pLower) return false;
    try {
      std::string v = m_pLower->AsStream().GetProperty("+common.security.encrypted");
      if (v == "1") return true;
      if (v == "0") return false;
      throw ::transport::InvalidPropertyValueException(v);
    } catch (...) {
      return false;
    }
  }

  timer_ptr set_timer(long duration, timer_handler handler) {
    timer_ptr t = std::make_shared<qel_timer>();
    uint64_t expiry = QELTimeNow() + uint64_t(duration > 0 ? duration : 0) * 1000000ull;
    // Until the connection is handed up, websocketpp's timers (the opening
    // handshake's) end no later than the limit that runs from the accept.
    if (Negotiating() && m_deadline != 0 && m_deadline < expiry) expiry = m_deadline;
    t->start(expiry, std::move(handler));
    for (auto it = m_timers.begin(); it != m_timers.end();) it = it->expired() ? m_timers.erase(it) : it + 1;
    m_timers.push_back(t);
    return t;
  }

  // The transport part: the lower connection and the output readiness.
  ::transport::Connection* Lower() const { return m_pLower.get(); }
  // A lower connection taken for a new handshake, to finish by deadline.
  void SetLower(std::unique_ptr<::transport::Connection> lower, uint64_t deadline) {
    m_pLower = std::move(lower);
    m_acceptedAt = m_pLower ? m_pLower->AcceptedAt() : 0;
    m_deadline = deadline;
    m_unclaimed = true;
  }
  uint64_t AcceptedAt() const { return m_acceptedAt; }
  // In its handshake, or opened and waiting for an acceptor.
  bool Negotiating() const { return m_pLower && m_unclaimed; }
  // Handed to an acceptor: no longer counted against the cap.
  void Claim() { m_unclaimed = false; }
  waitable::FastEvent& Writable() { return m_writable; }
  bool Writing() const { return m_write.Present() || !m_writes.empty(); }

  // Drops the lower connection at once, without waiting for any handshake.
  void Shutdown() {
    DropRegistrations();
    // A timer's handler holds websocketpp's connection: with the transport
    // gone nothing waits for the close handshake, so the connection goes now
    // rather than when its timers fire.
    for (auto& w : m_timers)
      if (timer_ptr t = w.lock()) t->cancel();
    m_timers.clear();
    // The handlers hold websocketpp's connection: let it go.
    m_readHandler = nullptr;
    m_writeHandler = nullptr;
    m_writes.clear();
    m_staging.clear();
    m_pLower.reset();
  }

 protected:
  void init(init_handler handler) {
    m_alog->write(log::alevel::devel, "transport connection init");
    handler(lib::error_code());
  }

  void async_read_at_least(size_t n, char* buf, size_t len, read_handler handler) {
    if (!m_pLower) {
      handler(terror::make_error_code(terror::action_after_shutdown), 0);
      return;
    }
    if (m_readHandler) {
      if (buf != m_readBuf || len != m_readCapacity) handler(terror::make_error_code(terror::double_read), 0);
      return;
    }
    if (m_alog->static_test(log::alevel::devel)) {
      std::stringstream s;
      s << "transport async_read_at_least: " << n;
      m_alog->write(log::alevel::devel, s.str());
    }
    m_readBuf = buf;
    m_readCapacity = len;
    m_readFilled = 0;
    m_readAtLeast = n;
    m_readHandler = std::move(handler);
    // Bytes the lower stream already holds are taken at once; the nesting
    // this makes through websocketpp's handler is bounded.
    if (m_readDepth < MAX_READ_DEPTH) {
      ++m_readDepth;
      bool done = TryRead();
      --m_readDepth;
      if (done) return;
    }
    try {
      m_read.Add(m_pLower->AsStream().WaitableInput(), [this] { OnReadable(); });
    } catch (...) {
      // A descriptor the loop cannot wait for ends this connection only.
      CompleteRead(terror::make_error_code(terror::general));
    }
  }

  void async_write(char const* buf, size_t len, write_handler handler) {
    std::vector<buffer> bufs(1, buffer(buf, len));
    async_write(bufs, std::move(handler));
  }

  void async_write(std::vector<buffer> const& bufs, write_handler handler) {
    if (!m_pLower) {
      handler(terror::make_error_code(terror::action_after_shutdown));
      return;
    }
    Queue(bufs);
    lib::error_code ec = WriteSome();
    if (ec || m_writes.empty()) {
      if (ec) m_writes.clear();
      m_writable.Set();
      handler(ec);
      return;
    }
    m_writeHandler = std::move(handler);
    m_writable.Unset();
    if (!m_write.Present()) {
      try {
        m_write.Add(m_pLower->AsStream().WaitableOutput(), [this] { OnWritable(); });
      } catch (...) {
        m_writes.clear();
        CompleteWrite(terror::make_error_code(terror::general));
      }
    }
  }

  void set_handle(connection_hdl hdl) { m_hdl = hdl; }

  lib::error_code dispatch(dispatch_handler handler) {
    if (!dispatch::DispatcherBase::Get()) return terror::make_error_code(terror::general);
    dispatch::Dispatch(
        waitable::READY, [handler] { handler(); }, true);
    return lib::error_code();
  }

  void async_shutdown(shutdown_handler handler) {
    m_alog->write(log::alevel::devel, "transport connection async_shutdown");
    if (!m_pLower) {
      handler(terror::make_error_code(terror::action_after_shutdown));
      return;
    }
    // Pending handlers are dropped unrun: websocketpp is terminating.
    m_readHandler = nullptr;
    m_writeHandler = nullptr;
    Shutdown();
    handler(lib::error_code());
  }

 private:
  struct View {
    const char* data;
    size_t length;
    size_t index;  // written so far: large buffers advance, never move
  };

  // websocketpp hands a frame over as header and payload: small pieces are
  // gathered into one staging copy so that a frame (and a run of small
  // frames) goes below in one write; large pieces stay where they are.
  void Queue(std::vector<buffer> const& bufs) {
    size_t small = 0;
    for (const buffer& b : bufs)
      if (b.len < GATHER_BELOW) small += b.len;
    std::string* staging = nullptr;
    if (small > 0) {
      m_staging.emplace_back();
      staging = &m_staging.back();
      // Views point into it: it never grows past this.
      staging->reserve(small);
    }
    size_t runStart = 0;
    for (const buffer& b : bufs) {
      if (b.len == 0) continue;
      if (b.len < GATHER_BELOW) {
        staging->append(b.buf, b.len);
        continue;
      }
      if (staging && staging->size() > runStart) {
        m_writes.push_back(View{staging->data() + runStart, staging->size() - runStart, 0});
        runStart = staging->size();
      }
      m_writes.push_back(View{b.buf, b.len, 0});
    }
    if (staging && staging->size() > runStart)
      m_writes.push_back(View{staging->data() + runStart, staging->size() - runStart, 0});
  }

  void DropRegistrations() {
    m_read.Remove();
    m_write.Remove();
    m_writable.Set();
  }

  void OnReadable() { TryRead(); }

  // Reads what is there; true when the read completed.
  bool TryRead() {
    lib::error_code ec;
    try {
      ::buffer::VarBuffer b(m_readBuf, m_readFilled, m_readCapacity);
      m_pLower->AsStream().Read(b);
      m_readFilled = size_t(b.Filled());
      if (m_readFilled < m_readAtLeast) return false;
    } catch (const stream::WouldBlockException&) {
      return false;
    } catch (const stream::EOSException&) {
      ec = terror::make_error_code(terror::eof);
    } catch (...) {
      ec = terror::make_error_code(terror::general);
    }
    CompleteRead(ec);
    return true;
  }

  void CompleteRead(lib::error_code ec) {
    m_read.Remove();
    read_handler h = std::move(m_readHandler);
    m_readHandler = nullptr;
    size_t filled = m_readFilled;
    m_readBuf = nullptr;
    m_readCapacity = m_readFilled = m_readAtLeast = 0;
    if (h) h(ec, filled);
  }

  lib::error_code WriteSome() {
    while (!m_writes.empty()) {
      View& v = m_writes.front();
      try {
        uint64_t n = m_pLower->AsStream().Write(::buffer::Buffer(v.data + v.index, v.length - v.index));
        v.index += size_t(n);
      } catch (const stream::WouldBlockException&) {
        return lib::error_code();
      } catch (const stream::EOSException&) {
        return terror::make_error_code(terror::eof);
      } catch (...) {
        return terror::make_error_code(terror::general);
      }
      if (v.index < v.length) return lib::error_code();
      m_writes.pop_front();
    }
    m_staging.clear();
    return lib::error_code();
  }

  void OnWritable() {
    lib::error_code ec = WriteSome();
    if (!ec && !m_writes.empty()) return;
    if (ec) m_writes.clear();
    CompleteWrite(ec);
  }

  void CompleteWrite(lib::error_code ec) {
    m_write.Remove();
    m_writable.Set();
    write_handler h = std::move(m_writeHandler);
    m_writeHandler = nullptr;
    if (h) h(ec);
  }

  lib::shared_ptr<alog_type> m_alog;
  lib::shared_ptr<elog_type> m_elog;
  connection_hdl m_hdl;
  std::unique_ptr<::transport::Connection> m_pLower;
  uint64_t m_acceptedAt = 0;
  uint64_t m_deadline = 0;
  bool m_unclaimed = false;

  static const int MAX_READ_DEPTH = 4;
  int m_readDepth = 0;
  char* m_readBuf = nullptr;
  size_t m_readCapacity = 0;
  size_t m_readFilled = 0;
  size_t m_readAtLeast = 0;
  read_handler m_readHandler;
  dispatch::Registration m_read;

  std::vector<std::weak_ptr<qel_timer>> m_timers;

  static const size_t GATHER_BELOW = 4096;
  std::deque<View> m_writes;
  std::deque<std::string> m_staging;
  write_handler m_writeHandler;
  dispatch::Registration m_write;
  waitable::FastEvent m_writable;

  friend class endpoint<config>;
};

template <typename config>
class endpoint {
 public:
  typedef endpoint<config> type;
  typedef typename config::concurrency_type concurrency_type;
  typedef typename config::alog_type alog_type;
  typedef typename config::elog_type elog_type;
  typedef connection<config> transport_con_type;
  typedef typename transport_con_type::ptr transport_con_ptr;

  endpoint() = default;
  ~endpoint() { StopListening(); }

  void set_secure(bool) {}
  bool is_secure() const { return false; }

  // The lower listener websocketpp accepts from; created by the first Listen.
  void SetLowerListener(std::unique_ptr<::transport::Listener> listener) { m_pLowerListener = std::move(listener); }
  ::transport::Listener* GetLowerListener() const { return m_pLowerListener.get(); }
  // Connections refused at the cap so far.
  uint64_t Refused() const { return m_refusals.Count(); }

  // Withdraws the current lower acceptor and the lower listener: the accept
  // loop stops.
  void StopListening() {
    // Connections still in their handshake give their lower connections
    // back while the lower listener exists.
    for (auto& w : m_cons)
      if (transport_con_ptr c = w.lock()) c->Shutdown();
    m_cons.clear();
    m_accept.Remove();
    m_pAcceptor.reset();
    m_pendingCon.reset();
    m_acceptHandler = nullptr;
    m_pLowerListener.reset();
  }

 protected:
  void init_logging(const lib::shared_ptr<alog_type>& a, const lib::shared_ptr<elog_type>& e) {
    m_alog = a;
    m_elog = e;
  }

  bool is_listening() const { return m_pLowerListener != nullptr; }

  void async_accept(transport_con_ptr tcon, accept_handler callback, lib::error_code& ec) {
    ec = lib::error_code();
    if (!m_pLowerListener) {
      ec = websocketpp::error::make_error_code(websocketpp::error::async_accept_not_listening);
      return;
    }
    m_alog->write(log::alevel::devel, "transport::async_accept");
    // An accept is already under way: nothing more for this connection object.
    if (m_pAcceptor) return;
    m_pAcceptor.reset(new ::transport::Acceptor(*m_pLowerListener));
    m_pendingCon = tcon;
    m_acceptHandler = std::move(callback);
    m_accept.Add(*m_pAcceptor, [this] { OnLowerReady(); });
  }

  lib::error_code init(transport_con_ptr) { return lib::error_code(); }

  void async_connect(transport_con_ptr, uri_ptr, connect_handler cb) { cb(terror::make_error_code(terror::general)); }

 private:
  void OnLowerReady() {
    m_accept.Remove();
    std::unique_ptr<::transport::Acceptor> acceptor = std::move(m_pAcceptor);
    transport_con_ptr con = std::move(m_pendingCon);
    accept_handler handler = std::move(m_acceptHandler);
    m_acceptHandler = nullptr;
    // A lower negotiation that failed, or a connection refused at the cap,
    // is dropped: the first read on this connection fails and websocketpp
    // terminates it.
    try {
      std::unique_ptr<::transport::Connection> lower(new ::transport::Connection(std::move(*acceptor)));
      size_t negotiating = 0;
      for (auto it = m_cons.begin(); it != m_cons.end();) {
        transport_con_ptr c = it->lock();
        if (!c) {
          it = m_cons.erase(it);
          continue;
        }
        if (c->Negotiating()) ++negotiating;
        ++it;
      }
      if (negotiating >= ::transport::NEGOTIATION_CAP) {
        m_refusals.Refused(negotiating);
      } else {
        m_refusals.Admitted();
        const uint64_t acceptedAt = lower->AcceptedAt();
        con->SetLower(std::move(lower), acceptedAt ? acceptedAt + uint64_t(::transport::NEGOTIATION_LIMIT_NS) : 0);
        m_cons.push_back(con);
      }
    } catch (...) {
    }
    acceptor.reset();
    handler(lib::error_code());
  }

  lib::shared_ptr<alog_type> m_alog;
  lib::shared_ptr<elog_type> m_elog;
  std::unique_ptr<::transport::Listener> m_pLowerListener;
  std::unique_ptr<::transport::Acceptor> m_pAcceptor;
  dispatch::Registration m_accept;
  transport_con_ptr m_pendingCon;
  accept_handler m_acceptHandler;
  std::vector<std::weak_ptr<transport_con_type>> m_cons;
  ::transport::CapRefusals m_refusals{"transport.websocket.Listener"};
};

}  // namespace transport
}  // namespace transport
}  // namespace websocketpp
