#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "awake_clock.hpp"
#include <optional>
#include <utility>

namespace monitor {

// A bounded first-in, first-out queue between one sending thread and one
// receiving thread. `send` waits while the queue is full and fails once the
// receiver is gone; the receiver gets every item sent before the sender went
// away and then learns that the queue is closed.
template <class T>
class QueueState {
 public:
  explicit QueueState(std::size_t capacity) : capacity_(capacity) {}

  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return !receiver_alive_ || items_.size() < capacity_; });
    if (!receiver_alive_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  enum class Status { Item, TimedOut, Closed };

  Status receive_until(AwakeClock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    // The wait itself runs on the standard clock, which may keep running
    // while the system sleeps: the deadline is checked again on ours.
    const auto ready = [&] { return !items_.empty() || !sender_alive_; };
    while (!ready()) {
      const auto left = deadline - AwakeClock::now();
      if (left <= AwakeClock::duration::zero()) return Status::TimedOut;
      not_empty_.wait_for(lock, left, ready);
    }
    if (items_.empty()) return Status::Closed;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return Status::Item;
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    sender_alive_ = false;
    not_empty_.notify_all();
  }

  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  // Guards the items and both liveness flags; the two condition variables
  // wake the sender (room freed, receiver gone) and the receiver (item or
  // sender gone).
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
};

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&&) = delete;
  ~QueueSender() {
    if (state_) state_->drop_sender();
  }

  bool send(T item) { return state_->send(std::move(item)); }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  using Status = typename QueueState<T>::Status;

  explicit QueueReceiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  ~QueueReceiver() {
    if (state_) state_->drop_receiver();
  }

  Status receive_until(AwakeClock::time_point deadline, std::optional<T>& out) {
    return state_->receive_until(deadline, out);
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace monitor
