#include "request_body.h"

#include <algorithm>

namespace shell::detail {

std::expected<std::string, BodyError> read_body(GInputStream* stream, std::size_t limit) {
    constexpr std::size_t step = std::size_t{1} << 20;
    std::string out;
    std::size_t used = 0;
    for (;;) {
        // Grows in large steps (an upload is a whole take), never more than one byte past the
        // limit, which is enough to tell that the limit was passed.
        if (out.size() == used) {
            std::size_t grown = std::min(std::max(out.size() * 2, used + step), limit + 1);
            if (grown == out.size())
                return std::unexpected(
                    BodyError{413, "larger than " + std::to_string(limit) + " bytes"});
            out.resize(grown);
        }
        GError* error = nullptr;
        gssize n =
            g_input_stream_read(stream, out.data() + used, out.size() - used, nullptr, &error);
        if (n < 0) {
            std::string text = error ? error->message : "read failed";
            g_clear_error(&error);
            return std::unexpected(BodyError{500, text});
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit)
        return std::unexpected(BodyError{413, "larger than " + std::to_string(limit) + " bytes"});
    out.resize(used);
    return out;
}

} // namespace shell::detail
