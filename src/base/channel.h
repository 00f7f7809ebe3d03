// Channel<T>: the bounded, closeable queue that joins the agent's tasks. Every wait takes a
// std::stop_token and returns as soon as it fires; nothing polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kesti::base {

enum class SendStatus { kOk, kFull, kClosed, kCancelled };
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
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendStatus::kClosed;
      if (items_.size() >= capacity_) return SendStatus::kFull;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return SendStatus::kOk;
  }

  // Waits for room until the token fires.
  SendStatus Send(T value, std::stop_token token) {
    return SendUntil(std::move(value), std::chrono::steady_clock::time_point::max(), token);
  }

  // Waits for room until the deadline (kFull when it passes) or the token fires.
  SendStatus SendUntil(T value, std::chrono::steady_clock::time_point deadline,
                       std::stop_token token) {
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || items_.size() < capacity_; };
      bool ok = deadline == std::chrono::steady_clock::time_point::max()
                    ? not_full_.wait(lock, token, ready)
                    : not_full_.wait_until(lock, token, deadline, ready);
      if (closed_) return SendStatus::kClosed;
      if (!ok) return token.stop_requested() ? SendStatus::kCancelled : SendStatus::kFull;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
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
};

}  // namespace kesti::base
