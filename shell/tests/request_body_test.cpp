/*
 * Checks that read_body returns a stream's bytes whole up to the limit, and otherwise an error
 * with an HTTP status: 413 for too much, 500 for a failed read.
 */
#include "../src/gtk/request_body.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>

#include <gtest/gtest.h>

using shell::detail::read_body;

namespace {
std::expected<std::string, shell::detail::BodyError> read_bytes(const std::string& bytes,
                                                                std::size_t limit) {
    // The stream borrows the bytes without copying them, so `bytes` has to live until the unref.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), bytes.size(), nullptr);
    auto body = read_body(stream, limit);
    g_object_unref(stream);
    return body;
}
} // namespace

TEST(RequestBody, ReadsUpToTheLimitAndRefusesMore) {
    const std::size_t limit = (std::size_t{3} << 20) + 5; // more than one growth step
    // One byte more than the limit is prepared; the loop takes prefixes of it and the last check
    // sends it all.
    std::string bytes(limit + 1, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, limit}) {
        SCOPED_TRACE(size);
        auto body = read_bytes(bytes.substr(0, size), limit);
        ASSERT_TRUE(body) << body.error().text;
        EXPECT_EQ(*body, bytes.substr(0, size));
    }
    auto over = read_bytes(bytes, limit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().status, 413);
}

TEST(RequestBody, AReadErrorIsAnErrorNotAShortBody) {
    // Reading a directory fails at once (EISDIR).
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // TRUE hands the descriptor to the stream, which closes it, so the test must not.
    GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
    auto body = read_body(stream, 1 << 20);
    g_object_unref(stream);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().status, 500);
    EXPECT_FALSE(body.error().text.empty());
}
