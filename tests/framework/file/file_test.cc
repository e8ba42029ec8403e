// file::File over real files: exceptions by code, reading to the end, the
// remark, and a destructor that survives a descriptor it cannot close.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "framework/file/file.h"

namespace {

// Gives each test a fresh directory, so fixed names such as "a" or "rec" cannot collide between
// tests or runs.
struct FileObjectTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zel-ffile-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str())); }
  std::string Path(const char* n) const { return dir + "/" + n; }
};

TEST(ThrowExceptionOnError, ByCode) {
  enum { NONE, NOT_FOUND, EXISTS, OTHER };
  struct Case {
    QELRC rc;
    int raised;
  } cases[] = {{0, NONE},
               {QELRC_FILE_MODE_DIFFERS, NONE},
               {QELRC_FILE_NOT_FOUND, NOT_FOUND},
               {QELRC_FILE_EXISTS, EXISTS},
               {QELRC_FILE_ACCESS, OTHER},
               {-1, OTHER}};
  for (const Case& c : cases) {
    int raised = NONE;
    QELRC code = 0;
    try {
      // The handlers below are tried in order, so OTHER means a file::Exception that is neither of
      // the two named types.
      file::ThrowExceptionOnError(c.rc);
    } catch (const file::NotFoundException& e) {
      raised = NOT_FOUND;
      code = e.GetCode();
    } catch (const file::ExistsException& e) {
      raised = EXISTS;
      code = e.GetCode();
    } catch (const file::Exception& e) {
      raised = OTHER;
      code = e.GetCode();
    }
    EXPECT_EQ(c.raised, raised) << c.rc;
    // When nothing is thrown, code keeps its initial 0 and says nothing about c.rc.
    if (raised != NONE) {
      EXPECT_EQ(c.rc, code);
    }
  }
}

TEST_F(FileObjectTest, OpenFailuresRaiseFromTheConstructor) {
  EXPECT_THROW(file::File(Path("missing").c_str(), QELFILE_O_RDONLY, 0), file::NotFoundException);
  { file::File f(Path("a").c_str(), 0xC1, 0600); }
  // Needs the file left by the line above: with O_CREAT, O_EXCL fails only if the path already
  // exists.
  EXPECT_THROW(file::File(Path("a").c_str(), QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_EXCL, 0600),
               file::ExistsException);
}

TEST_F(FileObjectTest, WriteThenReadToTheEnd) {
  // A fixed mask makes the mode result predictable: 0660 with 022 masked out gives 0640, which
  // differs from the mode asked for. The mask belongs to the whole process, so it is put back
  // afterwards.
  mode_t old = umask(022);
  std::string p = Path("rec");
  {
    file::File f(p.c_str(), 0xC1, 0660);
    EXPECT_EQ(QELRC_FILE_MODE_DIFFERS, f.GetOpenResult());
    stream::IOStream& s = f;
    EXPECT_EQ(10u, s.Write(buffer::Buffer("0123456789", 10)));
    EXPECT_EQ(10u, f.GetStatus().size);
    EXPECT_EQ(QELRC_OK, f.Close());
    EXPECT_EQ(-1, f.GetFd());
  }
  umask(old);
  file::File f(p.c_str(), QELFILE_O_RDONLY, 0);
  // Seek returns the new position, here the file size; without the seek back to 0 the reads below
  // would start at the end.
  EXPECT_EQ(10u, f.Seek(0, QELFILE_SEEK_END));
  f.Seek(0, QELFILE_SEEK_SET);
  std::string got;
  uint8_t mem[4];
  // Ten bytes through a 4-byte buffer arrive as 4, 4 and 2. The short last read does not throw; a
  // fourth would.
  for (int i = 0; i < 3; ++i) {
    buffer::VarBuffer b(mem, 0, sizeof mem);
    f.Input().Read(b);
    got.append(reinterpret_cast<char*>(mem), b.Filled());
  }
  EXPECT_EQ("0123456789", got);
  buffer::VarBuffer full(mem, 4, 4);
  f.Read(full);  // no room: nothing happens
  EXPECT_EQ(4u, full.Filled());
  buffer::VarBuffer b(mem, 0, sizeof mem);
  // The position is still at the end, as for the full buffer above, but now there is room, so the
  // end is reported.
  EXPECT_THROW(f.Read(b), stream::EOSException);
  // Writing to a read-only descriptor is a file error.
  EXPECT_THROW(f.Write(buffer::Buffer("x", 1)), file::Exception);
}

TEST_F(FileObjectTest, DestructorSurvivesAnUnclosableDescriptor) {
  // Held by pointer so that the destructor runs at the delete, after the descriptor has been
  // closed behind the object's back.
  auto* f = new file::File(Path("b").c_str(), 0xC1, 0600);
  close(f->GetFd());  // someone else closed it
  delete f;           // the close fails quietly
  // Getting here is the check: destructors are noexcept by default, so an exception leaving this
  // one would end the whole test process.
  SUCCEED();
}

}  // namespace
