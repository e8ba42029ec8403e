// The recording chain: a multiplexer whose output goes through time stamps
// and packet framing into a file, read back by an independent Python reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/mux/mux.h"
#include "common/stream/packetized/packetized.h"
#include "common/stream/timed/timed.h"
#include "framework/stream/fdstream.h"
#include "runtime/qel.h"
#include "tests/kit/loop.h"

namespace {

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned: with a signed char, 0xff would shift to a negative index.
  // Here it gives 15 and 15, hence "ff".
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(Recording, PythonReaderSeesEveryMessageInOrder) {
  // mkstemp replaces the X characters in place, so this must be a writable array; the resulting
  // name is used again for the reader and for unlink.
  char path[] = "/tmp/zel-recording-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int idle[2];  // the recording's multiplexer reads nothing
  // The write end stays open until the loop is done. Closing it earlier would give the multiplexer
  // an end of input, and the session would count as ended.
  ASSERT_EQ(0, pipe2(idle, O_NONBLOCK | O_CLOEXEC));

  struct Message {
    unsigned char channel;
    std::string data;
  };
  // Covers zero bytes, high bytes, a long message and an empty one. The second entry needs its
  // explicit length because its data starts with a zero byte.
  const std::vector<Message> messages = {
      {1, "first primitive"},      {3, std::string("\x00\x80\x0f\xb8\x08", 5)}, {1, std::string(100000, 'x')}, {4, ""},
      {1, std::string(3, '\xff')},
  };
  uint64_t t0 = 0, t1 = 0;
  kit::RunInLoop([&] {
    // Built from the file outwards, since each layer refers to the one before it. A channel write
    // passes through the multiplexer, the time stamp and the packet framing before it reaches the
    // file.
    stream::posix::fd::InputStream in(idle[0]);
    stream::posix::fd::OutputStream file(fd);
    stream::packetized::OutputStream packets(file, 0x600000, stream::packetized::AUTOMATIC_THRESHOLD);
    stream::timed::OutputStream timed(packets);
    stream::WaitableIOStream chain(in, timed);
    common::mux::Mux mux(chain);
    common::mux::Stream ch1(mux, 1), ch3(mux, 3), ch4(mux, 4);
    common::mux::Stream* byId[5] = {nullptr, &ch1, nullptr, &ch3, &ch4};
    t0 = QELTimeNow();
    for (const Message& m : messages) {
      // Waiting for an empty output buffer before each write keeps the multiplexer from refusing
      // it with WouldBlockException.
      ASSERT_TRUE(kit::RunUntil([&] { return mux.GetBufferedOutput() == 0; }, 2000));
      byId[m.channel]->Write(buffer::Buffer(m.data.data(), m.data.size()));
    }
    // Both the multiplexer and the packet layer must drain before the file is closed, or the
    // reader would miss the tail of the recording.
    ASSERT_TRUE(kit::RunUntil([&] { return mux.GetBufferedOutput() == 0 && packets.Buffered() == 0; }, 2000));
    t1 = QELTimeNow();
    EXPECT_FALSE(mux.IsEnded());
  });
  close(fd);
  close(idle[0]);
  close(idle[1]);

  std::string cmd = std::string("python3 ") + MUX_TEST_DIR "/read_recording.py " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  EXPECT_EQ(0, pclose(p));
  unlink(path);

  std::istringstream lines(output);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    // Stops on surplus lines before messages is indexed past its end.
    ASSERT_LT(i, messages.size());
    std::istringstream f(line);
    uint64_t t = 0;
    int channel = -1;
    std::string hex;
    // For the empty message there is no third field, so hex stays empty and matches Hex("").
    f >> t >> channel >> hex;
    EXPECT_LE(t0, t);
    EXPECT_GE(t1, t);
    EXPECT_EQ(messages[i].channel, channel) << i;
    EXPECT_EQ(Hex(messages[i].data), hex) << i;
    ++i;
  }
  // Catches a recording that ends early, which the checks inside the loop would not notice.
  EXPECT_EQ(messages.size(), i);
}

}  // namespace
