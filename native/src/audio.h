#pragma once
// The one capture object of the process.
#include <cstdint>

namespace dorima {

struct Recorder {
    bool recording = false;
    std::uint32_t sample_rate = 48000;
};

} // namespace dorima
