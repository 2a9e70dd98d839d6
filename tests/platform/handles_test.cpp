/*
 * Tests relocatable memory blocks, which are reached through a handle that points to a master
 * pointer, so a block can move while its handle stays the same. Success or failure is read from
 * MemError, which speaks for the latest call and so is checked straight after it. The later tests
 * inject faults through pt and compare the fault count and call log, both counted from the reset
 * in SetUp. Tests dispose the handles they get, since the fixture expects none live at the end.
 */
#include <platform/base.h>

#include <cstring>

#include "fixture.h"
#include "platform/src/handles_internal.h"

namespace {

using Handles = PlatformTest;

TEST_F(Handles, NewHandleSizesAndClear) {
  for (Size n : {0, 1, 17, 4096, 1 << 20}) {
    SCOPED_TRACE(n);
    Handle h = NewHandleClear(n);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MemError(), noErr);
    // Holds for size 0 too: an empty block still has a non-null master pointer, so null always
    // means failure here.
    ASSERT_NE(*h, nullptr);
    EXPECT_EQ(GetHandleSize(h), n);
    for (Size i = 0; i < n; ++i) ASSERT_EQ((*h)[i], 0) << i;
    Handle plain = NewHandle(n);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(GetHandleSize(plain), n);
    EXPECT_EQ(pt::live("handle"), 2);
    DisposeHandle(h);
    DisposeHandle(plain);
    EXPECT_EQ(MemError(), noErr);
  }
}

TEST_F(Handles, ResizeKeepsBytes) {
  Handle h = NewHandle(8);
  ASSERT_NE(h, nullptr);
  std::memcpy(*h, "abcdefgh", 8);
  SetHandleSize(h, 1 << 16);
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 1 << 16);
  // Reads through *h again because growing from 8 bytes to 65536 may have moved the block; a
  // pointer saved earlier could be stale.
  EXPECT_EQ(std::memcmp(*h, "abcdefgh", 8), 0);
  SetHandleSize(h, 3);
  EXPECT_EQ(GetHandleSize(h), 3);
  EXPECT_EQ(std::memcmp(*h, "abc", 3), 0);
  SetHandleSize(h, 5);  // within the room it already had
  EXPECT_EQ(std::memcmp(*h, "abc", 3), 0);
  // A refused resize changes nothing, so the size is still 5.
  SetHandleSize(h, -1);
  EXPECT_EQ(MemError(), paramErr);
  EXPECT_EQ(GetHandleSize(h), 5);
  DisposeHandle(h);
}

// A locked block must stay where it is: it may shrink, but not grow past its room.
TEST_F(Handles, LockedBlockDoesNotMove) {
  Handle h = NewHandle(16);
  ASSERT_NE(h, nullptr);
  std::memcpy(*h, "0123456789abcdef", 16);
  HLock(h);
  EXPECT_EQ(MemError(), noErr);
  char* where = *h;
  SetHandleSize(h, 4);
  EXPECT_EQ(MemError(), noErr);
  // Shrinking to 4 keeps the original room of 16, so growing back fits without a move. The next
  // request, 1 << 20, doesn't fit and must fail with address and size unchanged.
  SetHandleSize(h, 16);
  EXPECT_EQ(MemError(), noErr);
  SetHandleSize(h, 1 << 20);
  EXPECT_EQ(MemError(), memFullErr);
  EXPECT_EQ(*h, where);
  EXPECT_EQ(GetHandleSize(h), 16);
  HUnlock(h);
  SetHandleSize(h, 1 << 20);
  EXPECT_EQ(MemError(), noErr);
  // Only four bytes are compared, because the shrink to 4 gave up the rest of the contents.
  EXPECT_EQ(std::memcmp(*h, "0123", 4), 0);
  DisposeHandle(h);
}

TEST_F(Handles, ForeignNullAndDisposedHandlesGetNilHandleErr) {
  char bytes[8] = {};
  // &master has the shape of a handle but didn't come from NewHandle, so it must be recognised as
  // foreign and left unwritten.
  char* master = bytes;
  Handle disposed = NewHandle(4);
  DisposeHandle(disposed);
  for (Handle h : {Handle(nullptr), &master, disposed}) {
    SCOPED_TRACE(static_cast<void*>(h));
    EXPECT_FALSE(capvox::platform::is_live_handle(h));
    EXPECT_EQ(GetHandleSize(h), 0);
    EXPECT_EQ(MemError(), nilHandleErr);
    HLock(h);
    EXPECT_EQ(MemError(), nilHandleErr);
    HUnlock(h);
    EXPECT_EQ(MemError(), nilHandleErr);
    SetHandleSize(h, 100);
    EXPECT_EQ(MemError(), nilHandleErr);
    DisposeHandle(h);
    EXPECT_EQ(MemError(), nilHandleErr);
  }
  EXPECT_EQ(master, bytes);
}

TEST_F(Handles, InjectedFaultsFailWithoutActing) {
  pt::fail_next("NewHandle", memFullErr);
  EXPECT_EQ(NewHandle(64), nullptr);
  EXPECT_EQ(MemError(), memFullErr);
  EXPECT_EQ(pt::live("handle"), 0);

  pt::fail_next("NewHandleClear", memWZErr);
  EXPECT_EQ(NewHandleClear(64), nullptr);
  EXPECT_EQ(MemError(), memWZErr);

  Handle h = NewHandle(2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MemError(), noErr);
  pt::fail_next("SetHandleSize", memFullErr);
  SetHandleSize(h, 100);
  EXPECT_EQ(MemError(), memFullErr);
  EXPECT_EQ(GetHandleSize(h), 2);

  // Counting starts when the fault is armed: the first NewHandle passes and the second fails. With
  // the three faults above, that makes four fired.
  pt::fail_kth_call(2, memFullErr);
  Handle first = NewHandle(1);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(NewHandle(1), nullptr);
  EXPECT_EQ(pt::faults_fired(), 4);
  DisposeHandle(first);
  DisposeHandle(h);

  auto log = pt::calls_of("NewHandle");
  // Four calls under this name: 64 (failed), 2, 1 and 1 (failed). NewHandleClear is logged under
  // its own name.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].values, std::vector<int64_t>{64});
  EXPECT_EQ(log[3].values, std::vector<int64_t>{1});
  EXPECT_EQ(pt::count_calls("DisposeHandle"), 2);
}

TEST_F(Handles, APersistentFaultFailsEveryCallFromTheKthUntilCleared) {
  pt::fail_from_kth_call(2, memFullErr);
  Handle first = NewHandle(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(NewHandle(1), nullptr);
  EXPECT_EQ(NewHandleClear(1), nullptr);
  SetHandleSize(first, 8);
  EXPECT_EQ(MemError(), memFullErr);
  EXPECT_EQ(GetHandleSize(first), 1);
  DisposeHandle(first);  // releases are never failed, so nothing leaks
  EXPECT_EQ(pt::live("handle"), 0);
  // The three are NewHandle, NewHandleClear and SetHandleSize. Clearing the faults below stops new
  // ones but keeps this count.
  EXPECT_EQ(pt::faults_fired(), 3);

  pt::clear_faults();
  Handle after = NewHandle(1);
  EXPECT_NE(after, nullptr);
  DisposeHandle(after);
  EXPECT_EQ(pt::faults_fired(), 3);

  // The log tells the calls a fault can reach from the releases and accessors.
  std::vector<std::pair<std::string, bool>> seen;
  // The order is compared as well, so an extra logged call anywhere above would break the match.
  // MemError leaves no entry.
  for (const auto& c : pt::calls()) seen.emplace_back(c.name, c.failable);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"NewHandle", true},     {"NewHandle", true},     {"NewHandleClear", true}, {"SetHandleSize", true},
      {"GetHandleSize", false}, {"DisposeHandle", false}, {"NewHandle", true},      {"DisposeHandle", false}};
  EXPECT_EQ(seen, expected);
}

TEST_F(Handles, NegativeSizeIsParamErr) {
  EXPECT_EQ(NewHandle(-1), nullptr);
  EXPECT_EQ(MemError(), paramErr);
  EXPECT_EQ(NewHandleClear(-5), nullptr);
  EXPECT_EQ(MemError(), paramErr);
}

// Handles made before a reset stay valid after it.
TEST_F(Handles, ResetLeavesLiveHandlesUsable) {
  Handle h = NewHandleClear(10);
  pt::reset();
  EXPECT_EQ(GetHandleSize(h), 10);
  DisposeHandle(h);
  EXPECT_EQ(MemError(), noErr);
}

}  // namespace
