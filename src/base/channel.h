// Channel<T>: the bounded, closeable queue that joins the agent's tasks. Every wait takes a
// std::stop_token and returns as soon as it fires; nothing polls.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace kesti::base {

enum class SendStatus { kOk, kFull, kClosed, kCancelled };

// How long a stage of the event pipeline lets a burst gather before taking it, once a burst is
// under way: far below what a reader of the events notices, and under load one wake-up per burst
// rather than per event. A value that comes alone is taken at once.
inline constexpr std::chrono::microseconds kBurstLinger{250};
enum class RecvStatus { kValue, kTimeout, kClosed, kCancelled };

template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set when status is kValue
};

template <typename T>
class Channel {
 public:
  // capacity must be at least 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Offers without waiting: kFull when no room, kClosed after Close.
  SendStatus TrySend(T value) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendStatus::kClosed;
      if (items_.size() >= capacity_) return SendStatus::kFull;
      items_.push_back(std::move(value));
      wake = items_.size() >= wake_at_;
    }
    if (wake) not_empty_.notify_one();
    return SendStatus::kOk;
  }

  // Waits for room until the token fires.
  SendStatus Send(T value, std::stop_token token) {
    return SendUntil(std::move(value), std::chrono::steady_clock::time_point::max(), token);
  }

  // Waits for room until the deadline (kFull when it passes) or the token fires.
  SendStatus SendUntil(T value, std::chrono::steady_clock::time_point deadline,
                       std::stop_token token) {
    bool wake;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || items_.size() < capacity_; };
      bool ok = deadline == std::chrono::steady_clock::time_point::max()
                    ? not_full_.wait(lock, token, ready)
                    : not_full_.wait_until(lock, token, deadline, ready);
      if (closed_) return SendStatus::kClosed;
      if (!ok) return token.stop_requested() ? SendStatus::kCancelled : SendStatus::kFull;
      items_.push_back(std::move(value));
      wake = items_.size() >= wake_at_;
    }
    if (wake) not_empty_.notify_one();
    return SendStatus::kOk;
  }

  // Waits for a value; nullopt once the channel is closed and empty, or when the token fires.
  std::optional<T> Recv(std::stop_token token) {
    return RecvUntil(std::chrono::steady_clock::time_point::max(), token).value;
  }

  // Waits for a value until the deadline. Values queued before Close are still delivered.
  Received<T> RecvUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) {
    std::optional<T> value;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || !items_.empty(); };
      bool ok = deadline == std::chrono::steady_clock::time_point::max()
                    ? not_empty_.wait(lock, token, ready)
                    : not_empty_.wait_until(lock, token, deadline, ready);
      if (!items_.empty()) {
        value.emplace(std::move(items_.front()));
        items_.pop_front();
      } else if (closed_) {
        return {RecvStatus::kClosed, std::nullopt};
      } else if (!ok) {
        return {token.stop_requested() ? RecvStatus::kCancelled : RecvStatus::kTimeout,
                std::nullopt};
      }
    }
    not_full_.notify_one();
    return {RecvStatus::kValue, std::move(value)};
  }

  // Waits for a value until the deadline, then takes it and every value queued behind it, up to
  // max in all, appended to out in order: one wake-up for a burst. With a linger, a burst smaller
  // than max is given that long to fill before it is taken, and senders do not wake the receiver
  // meanwhile: under load, a wake-up per burst instead of per value. kValue when any was taken.
  RecvStatus RecvBatch(std::vector<T>& out, std::size_t max,
                       std::chrono::steady_clock::time_point deadline, std::stop_token token,
                       std::chrono::microseconds linger = {}) {
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || !items_.empty(); };
      bool ok = deadline == std::chrono::steady_clock::time_point::max()
                    ? not_empty_.wait(lock, token, ready)
                    : not_empty_.wait_until(lock, token, deadline, ready);
      if (items_.empty()) {
        if (closed_) return RecvStatus::kClosed;
        if (!ok) return token.stop_requested() ? RecvStatus::kCancelled : RecvStatus::kTimeout;
      }
      // Only while a burst is under way (the previous take found more than one value waiting):
      // a lone alert is not held back for company that may not come.
      if (linger.count() > 0 && bursting_ && items_.size() < max && !closed_ &&
          !token.stop_requested()) {
        wake_at_ = std::min(max, capacity_);
        auto until = std::min(deadline, std::chrono::steady_clock::now() + linger);
        not_empty_.wait_until(lock, token, until,
                              [&] { return closed_ || items_.size() >= wake_at_; });
        wake_at_ = 1;
      }
      bursting_ = items_.size() > 1;
      for (std::size_t n = 0; n < max && !items_.empty(); ++n) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    not_full_.notify_all();
    return RecvStatus::kValue;
  }

  // Queues values in order, waiting for room as it comes, until the token fires or the channel
  // is closed. Returns how many were queued (all of them unless cancelled or closed).
  std::size_t SendBatch(std::vector<T>& values, std::stop_token token) {
    std::size_t sent = 0;
    bool wake = false;
    while (sent < values.size()) {
      {
        std::unique_lock lock(mu_);
        if (!not_full_.wait(lock, token, [&] { return closed_ || items_.size() < capacity_; }) ||
            closed_) {
          return sent;
        }
        while (sent < values.size() && items_.size() < capacity_) {
          items_.push_back(std::move(values[sent++]));
        }
        wake = items_.size() >= wake_at_;
      }
      if (wake) not_empty_.notify_all();
    }
    return sent;
  }

  // Takes a value only if one is queued now.
  std::optional<T> TryRecv() {
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return value;
  }

  // Refuses further sends and wakes every waiter; queued values can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t wake_at_ = 1;  // queued values that make a send wake the receiver
  bool bursting_ = false;    // the last RecvBatch found more than one value waiting
};

}  // namespace kesti::base
