/*
 * Emits "pending-tick" from a worker thread after each full sleep, until a sleep answers false and
 * ends the loop.
 */
#include "app/pending_ticker.h"

#include "runtime/workers.h"

#include <shell/app.h>

namespace dorima {

void pending_ticker_loop(const std::function<bool(std::chrono::seconds)>& sleep,
                         const std::function<void()>& tick) {
    while (sleep(pending_tick_interval)) tick();
}

std::expected<void, std::string> start_pending_ticker(shell::App& app, Workers& workers) {
    // The thread keeps a bare reference to `app`, so the workers must be stopped before the
    // application goes.
    auto started = workers.start([&app](std::stop_token stop) {
        pending_ticker_loop(
            [&stop](std::chrono::seconds s) { return sleep_unless_stopped(s, stop); },
            [&app] { app.emit("pending-tick", nullptr); });
    });
    if (!started)
        return std::unexpected("pending ticker: " + started.error());
    return {};
}

} // namespace dorima
