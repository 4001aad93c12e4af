/*
 * Checks how a list of arguments becomes service options, without starting a service. Parsing
 * yields either a result holding the options and a help flag, or an error text, and the test walks
 * through both outcomes. It covers the defaults, one run with many options set at once, and a
 * table of refused inputs.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace devservice {
namespace {

TEST(CommandLine, ReadsEveryOptionAndRefusesNonsense) {
    auto defaults = parse_command_line({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->options.port, 8787);
    EXPECT_EQ(defaults->options.host, "127.0.0.1");
    EXPECT_EQ(defaults->options.free_monthly_seconds, 1200);
    EXPECT_FALSE(defaults->options.state_file);

    auto all =
        parse_command_line({"--port", "0", "--state", "/tmp/s.json", "--releases", "/tmp/rel",
                            "--public-url", "http://localhost:9000/", "--stream-interval-ms", "5",
                            "--free-minutes", "1", "--max-body-mb", "2"});
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->options.port, 0);
    EXPECT_EQ(all->options.state_file->string(), "/tmp/s.json");
    EXPECT_EQ(all->options.releases_dir->string(), "/tmp/rel");
    // The slash that ended the argument is gone from the stored URL.
    EXPECT_EQ(all->options.public_url, "http://localhost:9000");
    EXPECT_EQ(all->options.stream_interval_ms, 5);
    // The option is given in minutes but stored in seconds, so 1 becomes 60.
    EXPECT_EQ(all->options.free_monthly_seconds, 60);
    // Megabytes are binary here: 2 << 20 is 2097152 bytes.
    EXPECT_EQ(all->options.max_body_bytes, 2u << 20);
    EXPECT_TRUE(parse_command_line({"--help"})->help);

    struct Case {
        std::vector<std::string> args;
        // Only the start of the message is compared, so an entry may stop before the full wording.
        // 65536 is the first value past the port range, and "80x" shows that digits followed by
        // other characters are refused.
        const char* error;
    } refused[] = {
        {{"--port"}, "--port: missing value"},
        {{"--port", "65536"}, "--port: expected a whole number from 0 to 65535"},
        {{"--port", "80x"}, "--port: expected a whole number"},
        {{"--bogus"}, "unknown option: --bogus"},
        {{"--public-url", "ftp://x"}, "--public-url: expected"},
        {{"--max-body-mb", "0"}, "--max-body-mb: expected"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args[0]);
        auto parsed = parse_command_line(c.args);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
    }
}

} // namespace
} // namespace devservice
