// Files as a stream pair over one opened descriptor; failures raise the file
// exceptions.
#pragma once

#include <cstdint>

#include "framework/exception/exception.h"
#include "framework/stream/stream.h"
#include "runtime/file.h"

namespace file {

class Exception : public exception::RCException {
 public:
  explicit Exception(QELRC code) : RCException(code) {}
};

class NotFoundException : public Exception {
 public:
  NotFoundException() : Exception(QELRC_FILE_NOT_FOUND) {}
};

class ExistsException : public Exception {
 public:
  ExistsException() : Exception(QELRC_FILE_EXISTS) {}
};

// A code of 0 or more passes (remarks included); QELRC_FILE_NOT_FOUND raises
// file::NotFoundException, QELRC_FILE_EXISTS file::ExistsException, any
// other negative code file::Exception.
void ThrowExceptionOnError(QELRC rc);

class FileBase : public stream::IOStream {
 public:
  class InputStream : public stream::IInputStream {
   public:
    explicit InputStream(QELFile& file) : m_pFile(&file) {}
    // One read into the free room; 0 bytes with room is end of stream.
    void Read(buffer::VarBuffer& b) override;

   private:
    QELFile* m_pFile;
  };

  class OutputStream : public stream::IOutputStream {
   public:
    explicit OutputStream(QELFile& file) : m_pFile(&file) {}
    // One write; returns the count taken (possibly fewer than offered).
    uint64_t Write(const buffer::Buffer& b) override;

   private:
    QELFile* m_pFile;
  };

  // Over a descriptor the caller keeps (-1 for none yet).
  explicit FileBase(int fd = -1);

  int GetFd() const { return m_file.fd; }
  // Position after seeking (whence QELFILE_SEEK_SET, _CUR or _END).
  uint64_t Seek(int64_t offset, int whence);
  QELFileStatus GetStatus();

 protected:
  QELFile m_file;
  InputStream m_input;
  OutputStream m_output;

 private:
  FileBase(const FileBase&) = delete;
  FileBase& operator=(const FileBase&) = delete;
};

class File : public FileBase {
 public:
  // Opens with QELFileOpenWithMode (flags QELFILE_O_*); a failure raises from
  // here and leaves no object.
  File(const char* path, uint32_t flags, uint32_t mode);
  // Closes; a failing close is not reported.
  ~File() override;

  // What the open returned: 0, or the remark QELRC_FILE_MODE_DIFFERS.
  QELRC GetOpenResult() const { return m_openResult; }
  // Closes now; the result of the close.
  QELRC Close();

 private:
  QELRC m_openResult = QELRC_OK;
};

}  // namespace file
