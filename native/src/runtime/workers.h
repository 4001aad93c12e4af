#pragma once
// The threads the core starts besides the main thread (the pending ticker, one ticker per
// take). Each runs with a stop token; stop_all() asks them to stop and joins them, so that
// none outlives the application handle and the core they use.
//
// Threads: start() and stop_all() are called on the main thread.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace dorima {

class Workers {
  public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { stop_all(); }

    // Runs `body` on a thread of its own; refused once stop_all() has run.
    std::expected<void, std::string> start(std::function<void(std::stop_token)> body);
    // Asks every thread to stop and waits until each has returned. Later starts are refused.
    void stop_all();
    // Threads started and not yet joined (finished ones are joined at the next start).
    std::size_t running();

  private:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
    bool stopped_ = false;
};

// Sleeps for `period` unless a stop is requested first; false then.
bool sleep_unless_stopped(std::chrono::milliseconds period, std::stop_token stop);

} // namespace dorima
