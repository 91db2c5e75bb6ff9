/*
 * Pins the 64-bit codes that Status gives, their agreement with the C helpers, and how CallGuarded
 * turns a body's result or exception into a code. A table covers the ways to make a Status, and
 * later tests compare values with each other. Compile-time checks hold the size and the
 * conversions that must stay impossible.
 */
#include "base/status.h"

#include <errno.h>

#include <new>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

#include "base/c_boundary.h"

namespace {

using inst::Status;

// The codes a caller sees, written out: a change of layout shows here.
TEST(Status, EachConstructorGivesItsCode) {
  struct Case {
    const char *what;
    Status status;
    uint64_t code;
  };
  // The 11-bit row works out as 0x1803 & 0x7FF = 3, so only the 3 is left under the errno kind
  // word.
  const Case cases[] = {
      {"ok", Status::OK(), 0},
      {"default", Status(), 0},
      {"failed", Status::Failed(), 0x40101278CA100801ull},
      {"no memory", Status::NoMemory(), 0x40101278CA100802ull},
      {"invalid", Status::Invalid(), 0x40101278CA100803ull},
      {"other number", Status::Error(INSTCOMM_E_OPEN), 0x40101278CA100805ull},
      {"errno form", Status::Errno(ENOENT), 0x40001278CA100002ull},
      {"errno form keeps 11 bits", Status::Errno(0x1803), 0x40001278CA100003ull},
      {"plain ENOMEM", Status::PlainErrno(ENOMEM), 12},
      {"plain EINVAL", Status::PlainErrno(EINVAL), 22},
      {"whole code", Status::Code(0x30101278CA10081Bull), 0x30101278CA10081Bull},
      {"whole zero", Status::Code(0), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.ok(), c.code == 0);
  }
}

TEST(Status, SameAsTheCHelpers) {
  EXPECT_EQ(Status::Failed().code(), instcomm_status_error(INSTCOMM_E_FAILED));
  EXPECT_EQ(Status::Errno(EACCES).code(), instcomm_status_errno(EACCES));
  EXPECT_EQ(Status::Error(INSTCOMM_E_LOW_SPACE).code(), instcomm_status_error(INSTCOMM_E_LOW_SPACE));
  // The values sit around the 11-bit limit: 0x7FF passes whole, 0x800 is cut to 0 and 0xFFFF to
  // 0x7FF, and both sides must cut alike.
  for (int e : {0, 1, ENOMEM, 0x7FF, 0x800, 0xFFFF}) EXPECT_EQ(Status::Errno(e).code(), instcomm_status_errno(e)) << e;
  // Constant expressions, for tables and static codes.
  static_assert(Status::NoMemory().code() == 0x40101278CA100802ull);
}

TEST(Status, ComparesAndCopiesByCode) {
  const Status a = Status::Invalid();
  Status b = a;
  EXPECT_EQ(a, b);
  b = Status::Code(a.code());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Status::Failed());
  // The same errno in two forms: one carries the kind word, the other is the bare 12, so they must
  // not compare equal.
  EXPECT_NE(Status::Errno(ENOMEM), Status::PlainErrno(ENOMEM));
  EXPECT_EQ(Status::Code(0), Status::OK());
  // A value as small as its code, and no silent way in or out of one.
  static_assert(sizeof(Status) == sizeof(uint64_t));
  static_assert(std::is_trivially_copyable_v<Status>);
  static_assert(!std::is_convertible_v<Status, uint64_t>);
  static_assert(!std::is_convertible_v<uint64_t, Status>);
  // The deleted operator bool keeps this false, so a Status cannot stand as a condition by itself.
  static_assert(!std::is_constructible_v<bool, Status>);
}

TEST(StatusBoundary, GivesTheBodysCodeOrTheFailureOne) {
  // With two statuses given, the first answers for bad_alloc and the second for another exception;
  // a body that returns has its own code passed on, even an error such as 22.
  EXPECT_EQ(inst::CallGuarded(Status::NoMemory(), Status::Failed(), [] { return Status::OK(); }), 0u);
  EXPECT_EQ(inst::CallGuarded(Status::NoMemory(), Status::Failed(), [] { return Status::PlainErrno(EINVAL); }), 22u);
  EXPECT_EQ(inst::CallGuarded(Status::NoMemory(), Status::Failed(), []() -> Status { throw std::bad_alloc(); }),
            Status::NoMemory().code());
  EXPECT_EQ(inst::CallGuarded(Status::NoMemory(), Status::Failed(), []() -> Status { throw std::runtime_error("x"); }),
            Status::Failed().code());
  EXPECT_EQ(inst::CallGuarded(Status::PlainErrno(ENOMEM), Status::Failed(), []() -> Status { throw std::bad_alloc(); }),
            12u);
  // With a single status, that one answers for bad_alloc too.
  EXPECT_EQ(inst::CallGuarded(Status::Invalid(), []() -> Status { throw std::bad_alloc(); }), Status::Invalid().code());
  static_assert(std::is_same_v<decltype(inst::CallGuarded(Status::Failed(), [] { return Status(); })), uint64_t>);
}

}  // namespace
