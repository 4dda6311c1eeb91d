/*
 * Tests the base helpers: errors that carry a chain of causes, a channel between threads and a
 * handle that asks for a repaint. The channel tests turn on whether a sender is still alive, since
 * that separates a queue that is empty for now from one that is closed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "base/repaint.h"

namespace vexa {
namespace {

TEST(Error, ChainPrintsOutermostFirst) {
  Error inner("Truncated metadata value");
  Error e = Error("Could not connect").caused_by(inner.context("Reading resources"));
  EXPECT_EQ(e.display(), "Could not connect: Reading resources: Truncated metadata value");
  EXPECT_EQ(e.message(), "Could not connect");
  Result<int> r = fail("x");
  EXPECT_EQ(with_context(r, "outer").error().display(), "outer: x");
}

TEST(Channel, TellsEmptyFromClosed) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_TRUE(tx.send(4));
  auto copy = tx;
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value, 4);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // a copy is still alive
  copy.send(5);
  { auto gone = std::move(copy); }
  EXPECT_EQ(*rx.try_recv().value, 5);  // queued values outlive the senders
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, SendToDroppedReceiverFailsQuietly) {
  auto [tx, rx] = make_channel<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("lost"));
  EXPECT_FALSE(tx.connected());
}

TEST(Channel, TimeoutWakesOnValueAndOnClose) {
  auto [tx, rx] = make_channel<int>();
  // The sender moves into the thread, so none is left once the thread has ended, and the second
  // receive reports Closed instead of waiting for a value.
  std::thread t([tx = std::move(tx)] { tx.send(1); });
  auto got = rx.recv_timeout(std::chrono::seconds(5));
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(5)).status, RecvStatus::Closed);
  auto [tx2, rx2] = make_channel<int>();
  EXPECT_EQ(rx2.recv_timeout(std::chrono::milliseconds(5)).status, RecvStatus::Empty);
}

TEST(Repaint, CountsAndStaysHarmlessAfterDetach) {
  int woken = 0;
  auto handle = RepaintHandle::create([&] { ++woken; });
  handle.request();
  handle.detach();
  // Still counted, but not passed on: after detach the callback, which holds woken by reference,
  // must not run.
  handle.request();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(handle.requests(), 2u);
  RepaintHandle inert;
  inert.request();
  EXPECT_EQ(inert.requests(), 0u);
}

}  // namespace
}  // namespace vexa
