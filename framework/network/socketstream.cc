/*
 * Turns the results of socket reads and writes into byte counts or stream exceptions. The streams
 * keep a pointer to the SocketBase and fetch its record on each call, so that object must outlive
 * them.
 */
#include "framework/network/socketstream.h"

namespace network {

namespace {
_QELSocketInternal* Record(SocketBase* pSocket) {
  QEL_ASSERT_MSG(pSocket && pSocket->GetQELSocket(), "m_pSocket");
  return pSocket->GetQELSocket();
}
}  // namespace

void SocketInputStream::Read(buffer::VarBuffer& b) {
  uint64_t count = 0;
  QELRC rc = QELSocketRead(Record(m_pSocket), b.End(), b.Room(), &count);
  // Tested ahead of the general sign check, so that waiting for data keeps its own exception type.
  if (rc == QELRC_SOCKET_WOULD_BLOCK) throw stream::WouldBlockException();
  if (rc < 0) throw Exception(rc);
  if (count == 0) throw stream::EOSException();
  b.AddFilled(count);
}

waitable::WaitObject SocketInputStream::AsWaitObject() { return QELSocketAsReadWaitObject(Record(m_pSocket)); }

uint64_t SocketOutputStream::Write(const buffer::Buffer& b) {
  uint64_t count = 0;
  QELRC rc = QELSocketWrite(Record(m_pSocket), b.Data(), b.Size(), &count);
  if (rc == QELRC_SOCKET_WOULD_BLOCK) throw stream::WouldBlockException();
  if (rc == QELRC_SOCKET_PIPE) throw stream::EOSException();
  if (rc < 0) throw Exception(rc);
  return count;
}

waitable::WaitObject SocketOutputStream::AsWaitObject() { return QELSocketAsWriteWaitObject(Record(m_pSocket)); }

SocketStream::SocketStream(SocketBase& socket) : m_pSocket(&socket), m_input(socket), m_output(socket) {
  // This overload sets both the plain and the waitable pointer, so Read() and WaitableInput()
  // reach the same member.
  Attach(static_cast<stream::IWaitableInputStream&>(m_input));
  Attach(static_cast<stream::IWaitableOutputStream&>(m_output));
}

}  // namespace network
