/*
 * Makes connections from a binding and a stream over its socket, by a blocking connect, a connect
 * the loop waits for, or an accept. A Connection deletes the Binding object it points to, so a
 * borrowed binding is first wrapped in a new view. Connector starts a connect and holds the
 * pending Connection until it is moved out or dropped; the blocking constructors wait on such a
 * Connector themselves. Acceptor turns a pending peer into a Connection that owns its socket.
 */
#include "framework/network/connection.h"

#include <errno.h>

#include <cstring>
#include <utility>

#include "framework/memory/memory.h"
#include "runtime/pool.h"

namespace network {

ConnectionBase::~ConnectionBase() {
  delete m_pStream;
  m_pStream = nullptr;
}

BindingBase& ConnectionBase::GetBinding() const {
  QEL_ASSERT_MSG(m_pBindingBase, "m_pBindingBase");
  return *m_pBindingBase;
}

SocketStream& ConnectionBase::GetStream() const {
  QEL_ASSERT_MSG(m_pStream, "m_pStream");
  return *m_pStream;
}

Address ConnectionBase::GetRemoteAddress() const {
  QELSocketAddress address;
  std::memset(&address, 0, sizeof(address));
  QELRC rc = QELSocketGetRemoteAddress(GetBinding().GetSocket().GetQELSocket(), &address);
  if (rc < 0) throw Exception(rc);
  return Address(address);
}

void ConnectionBase::SetBinding(BindingBase* pBinding) {
  QEL_ASSERT_MSG(pBinding, "pBinding");
  // The new stream is built before the old one goes, so if this raises, the connection keeps its
  // former stream and binding.
  SocketStream* pStream = new SocketStream(pBinding->GetSocket());
  delete m_pStream;
  m_pStream = pStream;
  m_pBindingBase = pBinding;
}

Connection::Connection(BindingBase& binding) {
  Binding* pView = new Binding(static_cast<const BindingBase&>(binding));
  try {
    SetBinding(pView);
  } catch (...) {
    // The destructor does not run for an object whose constructor raised, and SetBinding stores
    // the pointer as its last step, so the view must be deleted here.
    delete pView;
    throw;
  }
}

Connection::Connection(Binding&& binding) {
  Binding* pOwned = new Binding(std::move(binding));
  try {
    SetBinding(pOwned);
  } catch (...) {
    delete pOwned;
    throw;
  }
}

Connection::Connection(ConnectionBase& other) : Connection(other.GetBinding()) {}

// Nulling the source's pointers leaves its destructor nothing to delete, which lets a moved-from
// connection be destroyed at any time.
Connection::Connection(Connection&& other) noexcept {
  m_pBindingBase = other.m_pBindingBase;
  m_pStream = other.m_pStream;
  other.m_pBindingBase = nullptr;
  other.m_pStream = nullptr;
}

Connection::Connection(BindingBase& binding, const Address& remote) {
  WaitConnected(binding, remote);
  Connection view(binding);
  // This object's members are still null, so after the swaps the local holds nulls and its
  // destructor frees nothing.
  std::swap(m_pBindingBase, view.m_pBindingBase);
  std::swap(m_pStream, view.m_pStream);
}

Connection::Connection(Binding&& binding, const Address& remote) {
  // Ownership moves in only once the connect has succeeded.
  WaitConnected(binding, remote);
  Connection owned(std::move(binding));
  std::swap(m_pBindingBase, owned.m_pBindingBase);
  std::swap(m_pStream, owned.m_pStream);
}

Connection::~Connection() {
  delete m_pBindingBase;
  m_pBindingBase = nullptr;
  delete m_pStream;
  // Cleared because the base destructor, which runs next, deletes this pointer again.
  m_pStream = nullptr;
}

void Connection::WaitConnected(const BindingBase& binding, const Address& remote) {
  // The connector works on a view of the binding, so the caller's binding stays usable after the
  // connector is gone.
  Connector connector(binding, remote);
  QELWaitSet set;
  QELWaitSetInit(&set);
  QELWaitSetEntry entry;
  bool reported = false;
  if (QELWaitSetAdd(&set, connector.AsWaitObject(), &entry) >= 0) {
    QELRC rc;
    size_t count;
    do {
      QELWaitSetEntry* out = nullptr;
      // Both are reset on every round: the wait overwrites count, and an EINTR left over from an
      // earlier call would otherwise repeat a wait that failed for another reason.
      count = 1;
      errno = 0;
      rc = QELWaitSetWait(&set, &out, &count, true);
    } while (rc < 0 && errno == EINTR);
    reported = rc >= 0 && count == 1;
    // The entry lives on this stack frame and must leave the set before the set is terminated; the
    // assertion below checks that it did.
    QELWaitSetRemove(&set, &entry);
  }
  QEL_ASSERT(QELWaitSetGetSize(&set) == 0);
  QELWaitSetTerminate(&set);
  if (!reported) throw Exception(QELRC_FAILURE);
  // Being writable says only that the connect has ended. The socket error tells success (0) from
  // failure, such as a refusal.
  QELRC error = const_cast<SocketBase&>(binding.GetSocket()).GetError();
  if (error != 0) throw Exception(error);
}

Acceptor::Acceptor(ListenerBase& listener) : m_pListener(new ListenerBase(&listener.GetBinding())) {}

Acceptor::Acceptor(Listener&& listener) : m_pListener(new Listener(std::move(listener))) {}

Acceptor::~Acceptor() {
  delete m_pListener;
  m_pListener = nullptr;
}

ListenerBase& Acceptor::GetListener() const {
  QEL_ASSERT_MSG(m_pListener, "m_pListener");
  return *m_pListener;
}

waitable::WaitObject Acceptor::AsWaitObject() {
  return QELSocketAsReadWaitObject(GetListener().GetBinding().GetSocket().GetQELSocket());
}

Connection Acceptor::MoveConnection() {
  _QELSocketInternal* record = static_cast<_QELSocketInternal*>(QELMemAllocZero(sizeof(_QELSocketInternal)));
  if (!record) throw memory::OutOfMemoryException();
  QELRC rc = QELSocketAccept(GetListener().GetBinding().GetSocket().GetQELSocket(), record);
  if (rc < 0) {
    // Until the Socket below takes the record, a failed accept has to free it here.
    QELMemFree(record);
    throw Exception(rc);
  }
  Socket socket(record);
  return Connection(Binding(std::move(socket)));
}

Connector::Connector(const Address& remote) : m_address(remote) {}

Connector::Connector(const BindingBase& binding, const Address& remote) : m_address(remote) { Connect(binding); }

Connector::Connector(Binding&& binding, const Address& remote) : m_address(remote) { Connect(std::move(binding)); }

Connector::~Connector() { Disconnect(); }

// Drops any pending connection first, so if the connect raises, HasConnection is false.
void Connector::Start(const BindingBase& binding) {
  Disconnect();
  QELRC rc = QELSocketConnect(binding.GetSocket().GetQELSocket(), &m_address.AsQELSocketAddress());
  // On a non-blocking socket the connect normally reports that it is in progress. That counts as
  // started; the outcome comes later through AsWaitObject and GetError.
  if (rc != QELRC_OK && rc != QELRC_SOCKET_IN_PROGRESS) throw Exception(rc);
}

void Connector::Connect(const BindingBase& binding) {
  Start(binding);
  m_pConnection = new Connection(const_cast<BindingBase&>(binding));
}

void Connector::Connect(Binding&& binding) {
  Start(binding);
  m_pConnection = new Connection(std::move(binding));
}

waitable::WaitObject Connector::AsWaitObject() {
  QEL_ASSERT_MSG(m_pConnection, "m_pConnection");
  return QELSocketAsWriteWaitObject(m_pConnection->GetBinding().GetSocket().GetQELSocket());
}

Connection Connector::MoveConnection() {
  if (!m_pConnection) throw Exception(QELRC_SOCKET_NOT_CONNECTED_CONNECTOR);
  // The move empties the heap object, so deleting it afterwards closes nothing, and the connector
  // can start another connect.
  Connection connection(std::move(*m_pConnection));
  delete m_pConnection;
  m_pConnection = nullptr;
  return connection;
}

QELRC Connector::GetError() {
  QEL_ASSERT_MSG(m_pConnection, "m_pConnection");
  return m_pConnection->GetBinding().GetSocket().GetError();
}

void Connector::Disconnect() {
  delete m_pConnection;
  m_pConnection = nullptr;
}

namespace tcp {
namespace ipv4 {

Connection::Connection(const network::Address& remote) : network::Connection(tcp::ipv4::Binding(true, false), remote) {}

}  // namespace ipv4
}  // namespace tcp

}  // namespace network
