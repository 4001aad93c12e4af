/*
 * Runs each body on its own std::jthread, kept in a mutex-guarded list with a shared flag that is
 * raised once the body returns. start() and running() drop flagged entries, which joins them;
 * stop_all() refuses later starts, then stops and joins the rest.
 */
#include "runtime/workers.h"

#include <condition_variable>
#include <system_error>

namespace dorima {

std::expected<void, std::string> Workers::start(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    if (stopped_)
        return std::unexpected(std::string("the application is ending"));
    // A take starts a ticker each time: join the ones that have ended before adding another.
    workers_.remove_if([](const Worker& w) { return w.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        std::jthread thread([body = std::move(body), finished](std::stop_token stop) {
            body(stop);
            finished->store(true);
        });
        workers_.push_back({std::move(finished), std::move(thread)});
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

void Workers::stop_all() {
    std::list<Worker> stopping;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Taken out under the lock but joined outside it, so a thread that needs the mutex to
        // finish cannot deadlock.
        stopping.swap(workers_);
    }
    // All are asked before any is joined, so they wind down side by side.
    for (auto& w : stopping)
        w.thread.request_stop();
    stopping.clear(); // joins
}

std::size_t Workers::running() {
    std::lock_guard lock(mutex_);
    workers_.remove_if([](const Worker& w) { return w.finished->load(); });
    return workers_.size();
}

bool sleep_unless_stopped(std::chrono::milliseconds period, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wake-up does not cut the period short.
    woken.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
}

} // namespace dorima
