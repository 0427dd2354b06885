#include "base/queue.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/thread_wait.hpp"

namespace base {
namespace {

using testsupport::Eventually;
using testsupport::SleepsInFutex;
using testsupport::ThisThreadId;

TEST(QueueTest, FifoTrySendAndClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.Send(2));
  EXPECT_FALSE(q.TrySend(3));  // full: dropped
  EXPECT_EQ(1, q.Receive());
  EXPECT_TRUE(q.TrySend(4));
  q.Close();
  q.Close();  // repeatable
  EXPECT_FALSE(q.Send(5));
  EXPECT_FALSE(q.TrySend(6));
  // Items sent before the close are still delivered, then nullopt.
  EXPECT_EQ(2, q.Receive());
  EXPECT_EQ(4, q.Receive());
  EXPECT_EQ(std::nullopt, q.Receive());
  EXPECT_EQ(std::nullopt, q.Receive(std::stop_source().get_token()));
}

TEST(QueueTest, MoveOnlyItems) {
  Queue<std::unique_ptr<std::string>> q(1);
  EXPECT_TRUE(q.Send(std::make_unique<std::string>("a")));
  auto v = q.Receive();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ("a", **v);
}

// A sender that must not block keeps the item when there is no room, and the
// take that makes room writes the eventfd, once; a take from a queue that had
// room writes nothing. Also across threads, as the monitor and the daemon
// loop use it.
TEST(QueueTest, TrySendOrNotifyKeepsTheItemAndWakesOnRoom) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(efd, 0);
  auto count = [efd] {
    uint64_t v = 0;
    return ::read(efd, &v, sizeof v) == sizeof v ? v : 0;
  };
  Queue<std::unique_ptr<int>> q(2);
  q.NotifyRoom(efd);
  auto item = std::make_unique<int>(1);
  EXPECT_TRUE(q.TrySendOrNotify(item));
  EXPECT_EQ(nullptr, item);  // moved into the queue
  item = std::make_unique<int>(2);
  EXPECT_TRUE(q.TrySendOrNotify(item));
  EXPECT_EQ(1, **q.Receive());  // there was room before: no write
  EXPECT_EQ(0u, count());
  item = std::make_unique<int>(3);
  EXPECT_TRUE(q.TrySendOrNotify(item));
  auto held = std::make_unique<int>(4);
  EXPECT_FALSE(q.TrySendOrNotify(held));
  EXPECT_FALSE(q.TrySendOrNotify(held));
  ASSERT_NE(nullptr, held);  // still the sender's
  EXPECT_EQ(4, *held);
  EXPECT_EQ(0u, count());

  std::thread taker([&] { EXPECT_EQ(2, **q.Receive()); });
  pollfd p{efd, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 10000));
  taker.join();
  EXPECT_EQ(1u, count());  // one write for the take that made room
  EXPECT_TRUE(q.TrySendOrNotify(held));
  EXPECT_EQ(3, **q.Receive());
  EXPECT_EQ(4, **q.Receive());
  EXPECT_EQ(0u, count());
  // Unset: a take after another failed send writes nothing.
  for (int i = 5; i < 7; ++i) {
    auto v = std::make_unique<int>(i);
    ASSERT_TRUE(q.TrySendOrNotify(v));
  }
  EXPECT_FALSE(q.TrySendOrNotify(held = std::make_unique<int>(7)));
  q.NotifyRoom(-1);
  EXPECT_EQ(5, **q.Receive());
  EXPECT_EQ(0u, count());
  ::close(efd);
}

TEST(QueueTest, SendWaitsWhileFullAndLosesNothing) {
  Queue<int> q(16);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(q.TrySend(i));
  std::atomic<bool> sent{false};
  std::atomic<pid_t> tid{0};
  std::thread sender([&] {
    tid = ThisThreadId();
    EXPECT_TRUE(q.Send(16));
    sent = true;
  });
  EXPECT_TRUE(Eventually([&] { return sent.load() || SleepsInFutex(tid.load()); }));
  EXPECT_FALSE(sent.load());  // the 17th waits
  EXPECT_EQ(0, q.Receive());
  sender.join();
  EXPECT_TRUE(sent.load());
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(i, q.Receive());
}

TEST(QueueTest, CloseReleasesBlockedSenderAndReceiver) {
  Queue<int> full(1);
  ASSERT_TRUE(full.Send(1));
  Queue<int> empty(1);
  std::atomic<pid_t> senderTid{0}, receiverTid{0};
  std::thread sender([&] {
    senderTid = ThisThreadId();
    EXPECT_FALSE(full.Send(2));
  });
  std::thread receiver([&] {
    receiverTid = ThisThreadId();
    EXPECT_EQ(std::nullopt, empty.Receive());
  });
  // Both are waiting before the queues close.
  EXPECT_TRUE(Eventually(
      [&] { return SleepsInFutex(senderTid.load()) && SleepsInFutex(receiverTid.load()); }));
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
  EXPECT_EQ(1, full.Receive());
}

TEST(QueueTest, ReceiveEndsOnStop) {
  Queue<int> q(1);
  std::stop_source stop;
  std::atomic<pid_t> tid{0};
  std::thread receiver([&] {
    tid = ThisThreadId();
    EXPECT_EQ(std::nullopt, q.Receive(stop.get_token()));
  });
  EXPECT_TRUE(Eventually([&] { return SleepsInFutex(tid.load()); }));  // waiting before the stop
  stop.request_stop();
  receiver.join();
  // A stop already requested wins over a waiting item; the item stays queued.
  ASSERT_TRUE(q.Send(7));
  EXPECT_EQ(std::nullopt, q.Receive(stop.get_token()));
  EXPECT_EQ(7, q.Receive(std::stop_source().get_token()));
}

// A receiver busy with one item has a stop requested as soon as the next
// one is there: at once when it is there already, else on its send (from
// another thread too), and no more once cleared.
TEST(QueueTest, StopOnItem) {
  Queue<int> q(4);
  std::stop_source waiting;
  ASSERT_TRUE(q.TrySend(1));
  q.StopOnItem(waiting);
  EXPECT_TRUE(waiting.stop_requested());
  EXPECT_EQ(1, q.TryReceive());

  std::stop_source next;
  q.StopOnItem(next);
  EXPECT_FALSE(next.stop_requested());
  std::thread sender([&] { EXPECT_TRUE(q.Send(2)); });
  sender.join();
  EXPECT_TRUE(next.stop_requested());
  EXPECT_EQ(2, q.TryReceive());

  std::stop_source cleared;
  q.StopOnItem(cleared);
  q.ClearStopOnItem();
  int v = 3;
  ASSERT_TRUE(q.TrySendOrNotify(v));
  EXPECT_FALSE(cleared.stop_requested());
}

TEST(QueueTest, ConcurrentSendersKeepEachOrder) {
  constexpr int kPerSender = 20000;
  Queue<std::pair<int, int>> q(16);
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&q, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(q.Send({s, i}));
    });
  }
  std::vector<int> next(3, 0);
  for (int n = 0; n < 3 * kPerSender; ++n) {
    auto v = q.Receive();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(next[v->first], v->second);
    ++next[v->first];
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(0u, q.Size());
}

TEST(SelectTest, TakesFromWhicheverHoldsItems) {
  Queue<int> a(4);
  Queue<std::string> b(4);
  ASSERT_TRUE(b.Send("x"));
  auto v = SelectReceive(a, b);
  ASSERT_EQ(1u, v.index());
  EXPECT_EQ("x", std::get<1>(v));
  ASSERT_TRUE(a.Send(3));
  v = SelectReceive(a, b);
  ASSERT_EQ(0u, v.index());
  EXPECT_EQ(3, std::get<0>(v));
}

TEST(SelectTest, PicksAtRandomWhenBothHoldItems) {
  Queue<int> a(1);
  Queue<int> b(1);
  int fromA = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(a.TrySend(1));
    ASSERT_TRUE(b.TrySend(2));
    auto v = SelectReceive(a, b);
    if (v.index() == 0) ++fromA;
    // Drain the other so both are full again next round.
    if (v.index() == 0) {
      EXPECT_EQ(2, b.Receive());
    } else {
      EXPECT_EQ(1, a.Receive());
    }
  }
  // A fair pick lands in this range with overwhelming probability.
  EXPECT_GT(fromA, 100);
  EXPECT_LT(fromA, 300);
}

TEST(SelectTest, WaitsUntilASendOnEitherQueue) {
  for (int which = 0; which < 2; ++which) {
    Queue<int> a(1);
    Queue<int> b(1);
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    std::variant<int, int> got;
    std::thread receiver([&] {
      tid = ThisThreadId();
      got = SelectReceive(a, b);
      done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load() || SleepsInFutex(tid.load()); }));
    EXPECT_FALSE(done.load());
    ASSERT_TRUE((which == 0 ? a : b).Send(40 + which));
    receiver.join();
    EXPECT_EQ(static_cast<size_t>(which), got.index());
    EXPECT_EQ(40 + which, which == 0 ? std::get<0>(got) : std::get<1>(got));
  }
}

TEST(SelectTest, WithADeadline) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  Queue<int> a(2);
  Queue<std::string> b(2);
  // Nothing comes: nullopt once the deadline has passed, the queues as they were.
  auto none = SelectReceive(a, b, Clock::now() + 20ms);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(0u, a.Size() + b.Size());
  // An item that is there is taken, even with the deadline gone.
  ASSERT_TRUE(b.Send("late"));
  auto there = SelectReceive(a, b, Clock::now() - 1s);
  ASSERT_TRUE(there.has_value());
  ASSERT_EQ(1u, there->index());
  EXPECT_EQ("late", std::get<1>(*there));
  // A send while it waits ends the wait with that item.
  std::optional<std::variant<int, std::string>> got;
  std::thread receiver([&] { got = SelectReceive(a, b, Clock::now() + 60s); });
  ASSERT_TRUE(a.Send(7));
  receiver.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(0u, got->index());
  EXPECT_EQ(7, std::get<0>(*got));
}

TEST(SelectTest, ConcurrentSendersNothingLostOrReordered) {
  constexpr int kCount = 20000;
  Queue<int> a(16);
  Queue<int> b(1);
  std::thread sa([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a.Send(i));
  });
  std::thread sb([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(b.Send(i));
  });
  int nextA = 0, nextB = 0;
  while (nextA < kCount || nextB < kCount) {
    auto v = SelectReceive(a, b);
    if (v.index() == 0) {
      ASSERT_EQ(nextA++, std::get<0>(v));
    } else {
      ASSERT_EQ(nextB++, std::get<1>(v));
    }
  }
  sa.join();
  sb.join();
  EXPECT_TRUE(Eventually([&] { return a.Size() == 0 && b.Size() == 0; }));
}

}  // namespace
}  // namespace base
