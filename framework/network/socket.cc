/*
 * Opens, configures, binds and listens on sockets through the QELSocket calls, turning negative
 * result codes into Exception. The layers wrap one another by pointer: a listener holds a binding,
 * which holds a socket object, which holds the record. An owning destructor deletes the heap
 * object below it, and the record is terminated and freed only when a Socket, not a plain
 * SocketBase, sits at the bottom. Bind and listen run before ownership moves, so when they throw,
 * the caller's object still owns its socket.
 */
#include "framework/network/socket.h"

#include <cstring>

#include "framework/memory/memory.h"
#include "runtime/qel.h"

namespace network {

namespace {
void Check(QELRC rc) {
  if (rc < 0) throw Exception(rc);
}
}  // namespace

_QELSocketInternal* SocketBase::Checked() const {
  QEL_ASSERT_MSG(m_pSocket, "m_pSocket");
  return m_pSocket;
}

Address::Protocol SocketBase::GetProtocol() const {
  int version = 0;
  Check(QELSocketGetProtocolVersion(Checked(), &version));
  return Address::Protocol(version);
}

Address::Type SocketBase::GetType() const {
  int type = 0;
  Check(QELSocketGetType(Checked(), &type));
  return Address::Type(type);
}

void SocketBase::SetBlocking(QELBool blocking) { Check(QELSocketSetBlocking(Checked(), blocking)); }
void SocketBase::SetReuseAddr(QELBool on) { Check(QELSocketSetReUseAddr(Checked(), on)); }
void SocketBase::SetNoDelay(QELBool on) { Check(QELSocketSetNoDelay(Checked(), on)); }
void SocketBase::SetSendBufferSize(int size) { Check(QELSocketSetSendBufferSize(Checked(), size)); }
void SocketBase::SetRecvBufferSize(int size) { Check(QELSocketSetRecvBufferSize(Checked(), size)); }

uint64_t SocketBase::GetSendBufferSize() const {
  uint64_t size = 0;
  Check(QELSocketGetSendBufferSize(Checked(), &size));
  return size;
}

uint64_t SocketBase::GetRecvBufferSize() const {
  uint64_t size = 0;
  Check(QELSocketGetRecvBufferSize(Checked(), &size));
  return size;
}

// Two codes are in play: a failure of the query itself throws, while the socket's pending error is
// returned as a value, even when negative.
QELRC SocketBase::GetError() {
  QELRC code = 0;
  Check(QELSocketGetError(Checked(), &code));
  return code;
}

int SocketBase::GetDescriptor() const { return QELSocketGetDescriptor(Checked()); }

void SocketBase::SetQELSocket(_QELSocketInternal* pSocket) {
  QEL_ASSERT_MSG(pSocket, "pSocket");
  m_pSocket = pSocket;
}

Socket::Socket(Address::Protocol protocol, Address::Type type, bool blocking, bool reuseAddr) {
  _QELSocketInternal* record = static_cast<_QELSocketInternal*>(QELMemAllocZero(sizeof(_QELSocketInternal)));
  if (!record) throw memory::OutOfMemoryException();
  QELRC rc = QELSocketInit(record, int(protocol), int(type));
  if (rc < 0) {
    // Initialisation failed, so only the memory is released, without the terminate call used once
    // it has succeeded.
    QELMemFree(record);
    throw Exception(rc);
  }
  // Must be set before the two setters below, which reach the record through Checked().
  m_pSocket = record;
  // The destructor does not run for a constructor that throws.
  try {
    SetBlocking(blocking);
    SetReuseAddr(reuseAddr);
  } catch (...) {
    QELSocketTerminate(record);
    QELMemFree(record);
    m_pSocket = nullptr;
    throw;
  }
}

Socket::~Socket() {
  // Null after a move, when the new owner releases the record instead.
  if (m_pSocket) {
    QELSocketTerminate(m_pSocket);
    QELMemFree(m_pSocket);
    m_pSocket = nullptr;
  }
}

SocketBase& BindingBase::GetSocket() {
  QEL_ASSERT_MSG(m_pSocket, "m_pSocket");
  return *m_pSocket;
}

const SocketBase& BindingBase::GetSocket() const {
  QEL_ASSERT_MSG(m_pSocket, "m_pSocket");
  return *m_pSocket;
}

void BindingBase::SetSocket(SocketBase* pSocket) {
  QEL_ASSERT_MSG(pSocket, "pSocket");
  m_pSocket = pSocket;
}

Address BindingBase::GetAddress() const {
  QELSocketAddress address;
  std::memset(&address, 0, sizeof(address));
  Check(QELSocketGetLocalAddress(GetSocket().GetQELSocket(), &address));
  return Address(address);
}

namespace {
void Bind(const SocketBase& socket, const Address& local) {
  QEL_ASSERT_MSG(socket.GetQELSocket(), "m_pSocket");
  Check(QELSocketBind(socket.GetQELSocket(), &local.AsQELSocketAddress()));
}
}  // namespace

Binding::Binding(const SocketBase& socket, const Address& local) {
  Bind(socket, local);
  // A plain SocketBase even if the argument is a Socket, so deleting it leaves the record to its
  // owner.
  m_pSocket = new SocketBase(socket);
}

Binding::Binding(Socket&& socket, const Address& local) {
  Bind(socket, local);
  m_pSocket = new Socket(std::move(socket));
}

Binding::Binding(const SocketBase& socket) { m_pSocket = new SocketBase(socket); }

Binding::Binding(Socket&& socket) { m_pSocket = new Socket(std::move(socket)); }

Binding::Binding(const BindingBase& other) { m_pSocket = new SocketBase(other.GetSocket()); }

Binding::~Binding() {
  delete m_pSocket;
  m_pSocket = nullptr;
}

BindingBase& ListenerBase::GetBinding() {
  QEL_ASSERT_MSG(m_pBindingBase, "m_pBindingBase");
  return *m_pBindingBase;
}

const BindingBase& ListenerBase::GetBinding() const {
  QEL_ASSERT_MSG(m_pBindingBase, "m_pBindingBase");
  return *m_pBindingBase;
}

void ListenerBase::SetBinding(BindingBase* pBinding) {
  QEL_ASSERT_MSG(pBinding, "pBinding");
  m_pBindingBase = pBinding;
}

namespace {
void Listen(BindingBase& binding, unsigned long backlog) {
  // Capped before narrowing to int: 3000000000 becomes 2147483647 rather than a negative number,
  // while 128 stays 128.
  int n = backlog > 0x7fffffffUL ? 0x7fffffff : int(backlog);
  Check(QELSocketListen(binding.GetSocket().GetQELSocket(), n));
}
}  // namespace

Listener::Listener(BindingBase& binding, unsigned long backlog) {
  Listen(binding, backlog);
  // Only a view of the socket, so the record's owner must outlive the use of this listener.
  m_pBindingBase = new Binding(static_cast<const BindingBase&>(binding));
}

Listener::Listener(Binding&& binding, unsigned long backlog) {
  Listen(binding, backlog);
  m_pBindingBase = new Binding(std::move(binding));
}

Listener::~Listener() {
  delete m_pBindingBase;
  m_pBindingBase = nullptr;
}

namespace tcp {
namespace ipv4 {

// The temporaries are rvalues, which selects the owning constructors: the record passes from the
// temporary Socket to a heap Socket, whose pointer then moves into the listener's heap Binding.
// The emptied temporaries close nothing when they die.
Listener::Listener(unsigned short port, unsigned long backlog, bool blocking, bool reuseAddr)
    : network::Listener(network::Binding(Socket(blocking, reuseAddr), ipv4::Address(port)), backlog) {}

}  // namespace ipv4
}  // namespace tcp
}  // namespace network
