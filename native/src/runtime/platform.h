#pragma once
// The platform services the core runs on, handed to run() in one bundle: the real Linux
// ones in the product, fakes with fault switches in tests. Each service header says which
// thread calls it and what it may block on.
#include "audio/audio_host.h"
#include "runtime/tick_clock.h"

#include <memory>

namespace dorima {

class SecretStore;   // records/keystore.h
class Clipboard;     // desktop/inject.h
class SyntheticKeys; // desktop/inject.h

struct Platform {
    // Null in builds and tests without a store: every session operation then falls back.
    std::shared_ptr<SecretStore> secrets;
    // Null: no input device.
    std::shared_ptr<AudioHost> audio_host;
    // Paces the recording tickers; null: real time.
    std::shared_ptr<TickClock> tick_clock;
    // Null: no clipboard ("clipboard init: …") and no synthetic keys (not trusted).
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<SyntheticKeys> keys;
};

Platform linux_platform();

} // namespace dorima
