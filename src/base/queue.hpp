// A bounded first-in first-out queue between threads, with blocking and
// non-blocking sends, receives that can also watch a std::stop_token, close,
// and SelectReceive, which waits on two queues at once (for ever, or until a
// deadline). A sender that runs an
// event loop instead of blocking learns of room through an eventfd; a
// receiver busy with one item can have a stop requested when the next comes.
//
// Every wait is a condition-variable wait: an idle receiver or a sender
// blocked on a full queue is never woken until something changes. Waiting on
// two queues uses one waiter registered with both, which either queue's Send
// or Close wakes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "base/eventfd.hpp"

namespace base {

namespace detail {

// A wake-up flag shared by the queues a SelectReceive waits on.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_one();
  }
};

// A fair coin for picking between two ready queues.
inline bool PickFirst() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) == 0;
}

}  // namespace detail

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Puts v at the end, waiting while the queue is full. False when the queue
  // is (or becomes, while waiting) closed; v is then dropped.
  bool Send(T v) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    Push(lock, std::move(v));
    return true;
  }

  // Puts v at the end when there is room at once. False (v dropped) when the
  // queue is full or closed.
  bool TrySend(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    Push(lock, std::move(v));
    return true;
  }

  // Puts v at the end when there is room at once, moving from v. Otherwise
  // (full or closed) false, v is left as it was, and the next take that
  // leaves room writes to the descriptor given to NotifyRoom: a sender that
  // must not block holds the item and waits for room in its own event loop.
  bool TrySendOrNotify(T& v) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) {
      wantRoom_ = true;
      return false;
    }
    Push(lock, std::move(v));
    return true;
  }

  // The eventfd that a take writes 1 to when a TrySendOrNotify found no room
  // before it; -1 for none. The caller keeps it open until it sets another.
  void NotifyRoom(int eventfd) {
    std::lock_guard lock(mu_);
    roomFd_ = eventfd;
    wantRoom_ = false;
  }

  // From now on, until ClearStopOnItem, the queue requests stop on `source`
  // as soon as it holds an item: at once when it holds one already, else
  // when the next is sent (on the sender's thread, so the stop callbacks
  // run there and must not block or use the queue).
  void StopOnItem(std::stop_source source) {
    std::lock_guard lock(mu_);
    stopOnItem_ = std::move(source);
    if (!items_.empty()) stopOnItem_->request_stop();
  }
  void ClearStopOnItem() {
    std::lock_guard lock(mu_);
    stopOnItem_.reset();
  }

  // Takes the first item, waiting while the queue is empty. nullopt once the
  // queue is closed and every item sent before the close has been taken.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return Pop(lock);
  }

  // As Receive, but also gives nullopt as soon as stop is requested on st; a
  // stop that is already requested wins over items that are waiting.
  std::optional<T> Receive(std::stop_token st) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, st, [&] { return closed_ || !items_.empty(); });
    if (st.stop_requested()) return std::nullopt;
    return Pop(lock);
  }

  // Takes the first item if there is one, without waiting.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return Pop(lock);
  }

  // Closes the queue: senders fail from now on (also those waiting), and
  // receivers get the items still queued, then nullopt. Repeatable.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Under the lock: a waiter unregisters (under the same lock) before it
      // goes away, so it cannot vanish while it is being woken.
      for (auto* w : waiters_) w->Wake();
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  template <typename A, typename B>
  friend std::optional<std::variant<A, B>> SelectReceive(
      Queue<A>& a, Queue<B>& b, std::optional<std::chrono::steady_clock::time_point> deadline);

  // Called with the lock held; releases it. Select waiters are woken under
  // the lock (see Close), plain receivers after it.
  void Push(std::unique_lock<std::mutex>& lock, T v) {
    items_.push_back(std::move(v));
    if (stopOnItem_) stopOnItem_->request_stop();
    for (auto* w : waiters_) w->Wake();
    lock.unlock();
    notEmpty_.notify_one();
  }

  std::optional<T> Pop(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    if (wantRoom_ && roomFd_ >= 0) {
      // Under the lock, so that the descriptor cannot be changed and closed
      // meanwhile; an eventfd write does not block.
      wantRoom_ = false;
      WakeEventFd(roomFd_);
    }
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  bool HasItems() const {
    std::lock_guard lock(mu_);
    return !items_.empty();
  }

  void AddWaiter(detail::SelectWaiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }

  void RemoveWaiter(detail::SelectWaiter* w) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<detail::SelectWaiter*> waiters_;
  int roomFd_ = -1;
  bool wantRoom_ = false;
  std::optional<std::stop_source> stopOnItem_;
};

// Waits until either queue holds an item and takes one; when both hold items
// the queue is picked at random. Index 0 of the result came from a, 1 from b.
// With a deadline, gives nullopt once it has passed with both queues empty
// (an item that is there is still taken after the deadline). A closed queue
// counts as ready only while it still holds items, so this is meant for
// queues that are never closed (the daemon's two).
template <typename A, typename B>
std::optional<std::variant<A, B>> SelectReceive(
    Queue<A>& a, Queue<B>& b, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Built in place: a variant moved into the optional makes g++ 12 warn of
  // members that may be used uninitialized.
  using Result = std::optional<std::variant<A, B>>;
  detail::SelectWaiter waiter;
  a.AddWaiter(&waiter);
  b.AddWaiter(&waiter);
  struct Unregister {
    Queue<A>& a;
    Queue<B>& b;
    detail::SelectWaiter* w;
    ~Unregister() {
      a.RemoveWaiter(w);
      b.RemoveWaiter(w);
    }
  } unregister{a, b, &waiter};

  for (;;) {
    bool aReady = a.HasItems();
    bool bReady = b.HasItems();
    bool fromA = aReady && (!bReady || detail::PickFirst());
    if (fromA) {
      if (auto v = a.TryReceive())
        return Result(std::in_place, std::in_place_index<0>, std::move(*v));
    } else if (bReady) {
      if (auto v = b.TryReceive())
        return Result(std::in_place, std::in_place_index<1>, std::move(*v));
    }
    if (aReady || bReady) continue;  // another receiver took it: look again
    std::unique_lock lock(waiter.mu);
    if (!deadline) {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    } else if (!waiter.cv.wait_until(lock, *deadline, [&] { return waiter.woken; })) {
      return std::nullopt;
    }
    waiter.woken = false;
  }
}

// Waits without a deadline until either queue holds an item and takes one.
template <typename A, typename B>
std::variant<A, B> SelectReceive(Queue<A>& a, Queue<B>& b) {
  return *SelectReceive(a, b, std::nullopt);
}

}  // namespace base
