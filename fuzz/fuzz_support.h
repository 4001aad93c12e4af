#pragma once
// Shared by the fuzz targets: a property check that ends the run the way a crash does (so
// libFuzzer keeps the input and the corpus replay fails), and a splitter that cuts one input
// into the several texts a reader takes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

// The product's log lines (std::cerr) would drown the fuzzer's own; DORIMA_FUZZ_LOGS=1 keeps
// them. Sanitizer reports and failed properties write to the descriptor and still show.
inline const bool logs_quiet = [] {
    static std::ios_base::Init streams; // this may run before <iostream> made std::cerr
    const char* keep = std::getenv("DORIMA_FUZZ_LOGS");
    if (!keep || std::string_view(keep) != "1")
        std::cerr.setstate(std::ios::badbit);
    return true;
}();

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz property failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    ((condition) ? void() : ::fuzz::property_failed(#condition, __FILE__, __LINE__))

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Consumes the input from the front: a selector byte, then texts cut at a separator byte, the
// last one taking the rest. Cutting at a separator (rather than at length prefixes) keeps the
// parts stable while the fuzzer mutates them.
class Input {
  public:
    explicit Input(std::string_view bytes) : rest_(bytes) {}
    Input(const std::uint8_t* data, std::size_t size) : rest_(as_text(data, size)) {}

    std::uint8_t byte() {
        if (rest_.empty())
            return 0;
        auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    // Up to the next `separator` (dropped), or everything left.
    std::string_view part(char separator = '\0') {
        auto at = rest_.find(separator);
        std::string_view out = rest_.substr(0, at);
        rest_ = at == std::string_view::npos ? std::string_view{} : rest_.substr(at + 1);
        return out;
    }
    std::string_view rest() { return std::exchange(rest_, {}); }
    bool empty() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

} // namespace fuzz
