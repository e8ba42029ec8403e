/*
 * Presents one descriptor as an input and an output stream and raises negative result codes as
 * exceptions, except those of a close. Both streams point at the one QELFile in FileBase, so they
 * see the descriptor File opens later.
 */
#include "framework/file/file.h"

namespace file {

void ThrowExceptionOnError(QELRC rc) {
  if (rc >= 0) return;
  if (rc == QELRC_FILE_NOT_FOUND) throw NotFoundException();
  if (rc == QELRC_FILE_EXISTS) throw ExistsException();
  throw Exception(rc);
}

void FileBase::InputStream::Read(buffer::VarBuffer& b) {
  // A buffer filled to its capacity or beyond gives 0, where bare unsigned subtraction could wrap;
  // 6 of 10 filled gives 4.
  uint64_t room = b.Filled() < b.Capacity() ? b.Capacity() - b.Filled() : 0;
  uint64_t count = 0;
  ThrowExceptionOnError(QELFileRead(m_pFile, b.End(), room, &count));
  if (count == 0) {
    if (room) throw stream::EOSException();
    return;
  }
  b.AddFilled(count < room ? count : room);
}

uint64_t FileBase::OutputStream::Write(const buffer::Buffer& b) {
  uint64_t count = 0;
  ThrowExceptionOnError(QELFileWrite(m_pFile, b.Data(), b.Size(), &count));
  return count;
}

FileBase::FileBase(int fd) : m_file{fd}, m_input(m_file), m_output(m_file) {
  Attach(static_cast<stream::IInputStream&>(m_input));
  Attach(static_cast<stream::IOutputStream&>(m_output));
}

uint64_t FileBase::Seek(int64_t offset, int whence) {
  uint64_t position = 0;
  ThrowExceptionOnError(QELFileSeek(&m_file, offset, whence, &position));
  return position;
}

QELFileStatus FileBase::GetStatus() {
  QELFileStatus status{};
  ThrowExceptionOnError(QELFileGetStatus(&m_file, &status));
  return status;
}

File::File(const char* path, uint32_t flags, uint32_t mode) {
  m_openResult = QELFileOpenWithMode(&m_file, path, flags, mode);
  ThrowExceptionOnError(m_openResult);
}

File::~File() {
  if (m_file.fd >= 0) QELFileClose(&m_file);
}

QELRC File::Close() {
  if (m_file.fd < 0) return QELRC_OK;
  QELRC rc = QELFileClose(&m_file);
  // Reset even when the close failed, so a second Close returns QELRC_OK and the destructor cannot
  // close a reused descriptor number.
  m_file.fd = -1;
  return rc;
}

}  // namespace file
