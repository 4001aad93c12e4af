#pragma once
// Paces the recording tickers. The product sleeps for real; tests move time by hand.
//
// Threads: both calls are made on a ticker thread, which holds no lock while in them.
#include <chrono>
#include <memory>
#include <stop_token>

namespace dorima {

class TickClock {
  public:
    virtual ~TickClock() = default;
    // Blocks for one period, or less when `stop` is requested. False ends the ticker without
    // another look at the recorder; a requested stop always answers false.
    virtual bool sleep(std::chrono::milliseconds period, std::stop_token stop) = 0;
    // The ticker is about to end.
    virtual void ticker_ended() {}
};

std::shared_ptr<TickClock> real_tick_clock();

} // namespace dorima
