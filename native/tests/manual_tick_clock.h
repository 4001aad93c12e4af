#pragma once
// A tick clock whose time moves only when the test says so. advance_to() wakes the sleeping
// tickers in time order and, after each wake-up, waits until every woken ticker has done
// its round (looked at the recorder, sent its event) and is asleep again or has ended.
#include "runtime/tick_clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace dorima {

class ManualTickClock : public TickClock {
  public:
    using ms = std::chrono::milliseconds;
    static constexpr std::chrono::seconds limit{10};

    bool sleep(ms period, std::stop_token stop) override {
        // Made before the lock: it runs at once, on this thread, if the stop came already.
        std::stop_callback on_stop(stop, [this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        settle();
        if (shut_ || stop.stop_requested())
            return false;
        auto wake = wakes_.insert(now_ + period);
        changed_.notify_all();
        changed_.wait(lock, [&] { return shut_ || stop.stop_requested() || now_ >= *wake; });
        wakes_.erase(wake);
        const bool go_on = !shut_ && !stop.stop_requested();
        if (go_on) {
            awake_here = true;
            ++awake_;
        }
        changed_.notify_all();
        return go_on;
    }

    void ticker_ended() override {
        std::lock_guard lock(mutex_);
        settle();
        ++ended_;
        changed_.notify_all();
    }

    // False when the tickers did not settle in time.
    bool advance_to(ms target) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!changed_.wait_for(lock, limit, [&] { return awake_ == 0; }))
                return false;
            if (wakes_.empty() || *wakes_.begin() > target)
                break;
            now_ = *wakes_.begin();
            changed_.notify_all();
            if (!changed_.wait_for(lock, limit, [&] {
                    return awake_ == 0 && (wakes_.empty() || *wakes_.begin() > now_);
                }))
                return false;
        }
        now_ = target;
        return true;
    }

    // Waits until exactly `count` tickers sleep and none is between two sleeps.
    bool wait_sleeping(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return awake_ == 0 && wakes_.size() == count; });
    }

    // Ends every ticker at its current sleep; they leave the recorder alone from then on.
    bool shut_down() {
        std::unique_lock lock(mutex_);
        shut_ = true;
        changed_.notify_all();
        return changed_.wait_for(lock, limit, [&] { return awake_ == 0 && wakes_.empty(); });
    }

    ms now() {
        std::lock_guard lock(mutex_);
        return now_;
    }
    int ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    std::size_t sleeping() {
        std::lock_guard lock(mutex_);
        return wakes_.size();
    }

  private:
    // The calling ticker has finished the round it was woken for.
    void settle() {
        if (awake_here) {
            awake_here = false;
            --awake_;
        }
    }

    static inline thread_local bool awake_here = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    ms now_{0};
    std::multiset<ms> wakes_;
    int awake_ = 0;
    int ended_ = 0;
    bool shut_ = false;
};

} // namespace dorima
