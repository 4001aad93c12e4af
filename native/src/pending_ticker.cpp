/*
 * Emits "pending-tick" at a fixed interval from a detached thread; the loop takes its sleep and
 * tick as functions and ends when sleep returns false.
 */
#include "pending_ticker.h"

#include <shell/app.h>

#include <system_error>
#include <thread>

namespace dorima {

void pending_ticker_loop(const std::function<bool(std::chrono::seconds)>& sleep,
                         const std::function<void()>& tick) {
    while (sleep(pending_tick_interval)) tick();
}

std::expected<void, std::string> start_pending_ticker(shell::App& app) {
    try {
        std::thread([&app] {
            pending_ticker_loop(
                [](std::chrono::seconds s) {
                    std::this_thread::sleep_for(s);
                    // Never false, so the thread runs until the process ends and app must outlive
                    // it.
                    return true;
                },
                [&app] { app.emit("pending-tick", nullptr); });
        }).detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("pending ticker: ") + e.what());
    }
}

} // namespace dorima
