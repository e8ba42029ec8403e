// Which handler catches which exception, including the two private bases.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "framework/buffer/buffer.h"
#include "framework/exception/exception.h"
#include "framework/file/file.h"
#include "framework/memory/memory.h"
#include "framework/network/exception.h"
#include "framework/set/queue.h"
#include "framework/stream/stream.h"

// A failed allocation must come back as null, as it does without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Returns the first handler, in a fixed chain, that catches what thrower throws.
std::string FirstHandler(const std::function<void()>& thrower) {
  // Two levels are needed because sibling handlers do not see what an earlier one let pass by type
  // until all have been tried: the outer handlers receive only what none of the inner four
  // matched. A handler for a base class does not match when that base is private, so an exception
  // that reaches the outer level shows its base is hidden from callers.
  try {
    try {
      thrower();
    } catch (const stream::StreamException&) {
      return "StreamException";
    } catch (const network::Exception&) {
      // Handlers are tried from top to bottom and the first match wins, so moving a broader type
      // up would change the names the table expects.
      return "network::Exception";
    } catch (const exception::RCException&) {
      return "RCException";
    } catch (const exception::Exception&) {
      return "Exception";
    }
  } catch (const stream::EOSException&) {
    return "EOSException";
  } catch (const network::NameResolutionException& e) {
    // The code becomes part of the result, which lets one string comparison check both type and
    // payload, as in "NameResolutionException -2".
    return "NameResolutionException " + std::to_string(e.GetCode());
  } catch (...) {
    return "catch-all";
  }
  // Reached only when thrower returns normally; no row expects it, so a thrower that stops
  // throwing fails its row.
  return "none";
}

TEST(Exceptions, HandlerTable) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* handler;
  } cases[] = {
      {"eos", [] { throw stream::EOSException(); }, "EOSException"},
      {"name", [] { throw network::NameResolutionException(); }, "NameResolutionException -2"},
      {"wouldblock", [] { throw stream::WouldBlockException(); }, "StreamException"},
      {"incomplete read", [] { throw stream::IncompleteReadException(); }, "StreamException"},
      {"incomplete write", [] { throw stream::IncompleteWriteException(); }, "StreamException"},
      {"packetized", [] { throw stream::PacketizedReadException(7); }, "StreamException"},
      {"network", [] { throw network::Exception(QELRC(0x80010003u)); }, "network::Exception"},
      {"file", [] { throw file::NotFoundException(); }, "RCException"},
      {"memory", [] { throw memory::OutOfMemoryException(); }, "RCException"},
      {"index", [] { throw buffer::IndexOutOfBoundsException(); }, "RCException"},
      {"message", [] { throw exception::MessageException("x"); }, "Exception"},
      {"set", [] { throw set::EmptyException(); }, "Exception"},
      {"foreign", [] { throw 42; }, "catch-all"},
  };
  // FirstHandler returns a std::string, so this compares text and not pointers.
  for (const Case& c : cases) EXPECT_EQ(c.handler, FirstHandler(c.thrower)) << c.name;
}

TEST(Exceptions, Payloads) {
  EXPECT_EQ(QELRC(0x80020002u), file::NotFoundException().GetCode());
  EXPECT_EQ(QELRC(0x80020001u), file::ExistsException().GetCode());
  EXPECT_EQ(-4, buffer::IndexOutOfBoundsException().GetCode());
  EXPECT_EQ(123u, stream::PacketizedReadException(123).GetSize());
  EXPECT_EQ("text", exception::MessageException("text").GetMessage());
  // This code counts as success, so a caller must not take it for a failed open.
  EXPECT_TRUE(QELSucceeded(QELRC_FILE_MODE_DIFFERS));
}

TEST(Exceptions, AllocFailureIsOutOfMemory) {
  try {
    // 2^62 bytes is 4 EiB, more than an allocator can supply. The FAIL below runs only if the call
    // returns; an exception of another type would escape the handler and fail the test too.
    memory::Alloc(size_t(1) << 62);
    FAIL() << "allocation of 4 EiB succeeded";
  } catch (const memory::OutOfMemoryException& e) {
    EXPECT_EQ(-3, e.GetCode());
  }
}

}  // namespace
