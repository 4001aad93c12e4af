#pragma once
// "pending-tick" every 60 seconds from start-up, for as long as the process runs.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace shell { class App; }

namespace dorima {

class Workers;

inline constexpr std::chrono::seconds pending_tick_interval{60};

// Sleeps first, then ticks, forever; `sleep` answers false only to end the loop (tests).
void pending_ticker_loop(const std::function<bool(std::chrono::seconds)>& sleep,
                         const std::function<void()>& tick);

// Starts the ticker among the core's workers; it holds only the application handle.
std::expected<void, std::string> start_pending_ticker(shell::App& app, Workers& workers);

} // namespace dorima
