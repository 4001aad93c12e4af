#pragma once
// A one-shot channel between two threads: one value, sent at most once. Either end may be
// dropped at any time; the other end then sees that instead of blocking forever.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dorima {

enum class RecvError {
    Timeout,      // nothing arrived within the wait
    Disconnected, // the sending end is gone without sending
};

namespace detail {
template <class T> struct OneShotState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
} // namespace detail

template <class T> class OneShotSender {
  public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // Delivers the value and closes this end. False when the receiver is already gone.
    bool send(T value) {
        if (!state_)
            return false;
        bool delivered;
        {
            std::lock_guard lock(state_->mutex);
            delivered = !state_->receiver_gone;
            if (delivered)
                state_->value = std::move(value);
            state_->sender_gone = true;
        }
        state_->changed.notify_all();
        state_.reset();
        return delivered;
    }

  private:
    void close() {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->changed.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T> class OneShotReceiver {
  public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { close(); }

    // Blocks until the value arrives or the sender is gone.
    std::expected<T, RecvError> recv() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->value || state_->sender_gone; });
        return take(lock);
    }

    // As recv(), giving up after `wait`.
    std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration wait) {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, wait,
                                      [&] { return state_->value || state_->sender_gone; }))
            return std::unexpected(RecvError::Timeout);
        return take(lock);
    }

  private:
    std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
        if (!state_->value)
            return std::unexpected(RecvError::Disconnected);
        T value = std::move(*state_->value);
        state_->value.reset();
        return value;
    }

    void close() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->value.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T> std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace dorima
