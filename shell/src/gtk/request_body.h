#pragma once
// Reading a request body that a page sent to our scheme (the bridge's byte-array uploads).
// Called on the main thread; blocks until the web process has handed over the whole body.
#include <gio/gio.h>

#include <cstddef>
#include <expected>
#include <string>

namespace shell::detail {

struct BodyError {
    int status;       // the HTTP status to answer with
    std::string text; // for the answer and the log
};

// The whole body; larger than `limit` bytes is an error (413), so is a failed read (500): a
// body cut short is never taken for a complete one.
std::expected<std::string, BodyError> read_body(GInputStream* stream, std::size_t limit);

} // namespace shell::detail
