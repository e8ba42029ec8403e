// Descriptor helpers for tests.
#pragma once

namespace kit {

// A non-blocking, close-on-exec pipe, closed at scope end.
struct Pipe {
  int r = -1, w = -1;
  Pipe();
  ~Pipe();
  // Makes the read end readable with one byte.
  void Fill();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// Descriptors open in this process (not counting the one used to count).
int CountFds();

// Raises the soft descriptor limit to at least n where the hard limit allows;
// false when it cannot.
bool RaiseFdLimit(unsigned n);

// A pipe's read end duplicated onto descriptor 1500, beyond what an fd_set
// holds; -1 when the limit cannot be raised. The caller closes it.
int DescriptorBeyondFdSet(int fd);

}  // namespace kit
