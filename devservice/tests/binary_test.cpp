// The built program as scripts start it: its stdout lines, its log, and a clean stop.

#include <csignal>
#include <cstdio>
#include <regex>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server.h"
#include "test_client.h"

namespace devservice::test {
namespace {

// Reads one line from a pipe, giving up after `ms`.
std::string read_line(int fd, int ms) {
    std::string line;
    char c = 0;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0 || ::read(fd, &c, 1) != 1)
            return line;
        if (c == '\n')
            return line;
        line += c;
    }
}

std::string read_available(int fd) {
    std::string text;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

TEST(Binary, PrintsWhereItListensAndTheMailedCodes) {
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execl(DEVSERVICE_BINARY, DEVSERVICE_BINARY, "--port", "0", "--stream-interval-ms", "5",
                nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    std::smatch m;
    std::string listening = read_line(out[0], 10000);
    ASSERT_TRUE(
        std::regex_match(listening, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")))
        << listening;
    Client c(std::stoi(m[1]));
    ASSERT_EQ(c.post_json("/auth/request", {{"email", "bin@example.com"}}).status, 200);
    std::string mail = read_line(out[0], 10000);
    ASSERT_TRUE(
        std::regex_match(mail, m, std::regex(R"(\[mail\] to=bin@example\.com code=(\d{6}))")))
        << mail;
    EXPECT_EQ(
        c.post_json("/auth/verify", {{"email", "bin@example.com"}, {"code", m[1].str()}}).status,
        200);

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = read_available(err[0]);
    EXPECT_NE(log.find("[http] POST /auth/request 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("[http] POST /auth/verify 200 "), std::string::npos) << log;
    EXPECT_EQ(log.find("bin@example.com"), std::string::npos) << log;
    EXPECT_EQ(log.find(m[1].str()), std::string::npos) << log;
    ::close(out[0]);
    ::close(err[0]);
}

// Tests start and stop the service on one port in quick succession: the connections the last
// run closed must not hold the port, while a live service's port is never shared.
TEST(Binary, RestartsOnItsPortAtOnceAndNeverSharesALiveOne) {
    ServiceOptions options;
    options.port = 0;
    auto first = std::make_unique<DevService>(options);
    auto port = first->start();
    ASSERT_TRUE(port) << port.error();
    {
        // A kept-alive connection that the service closes at its stop: its end waits on the port.
        Client c(*port);
        ASSERT_EQ(c.get("/health").status, 200);
        options.port = *port;
        DevService second(options);
        EXPECT_FALSE(second.start()) << "a second service bound a live port";
        first->stop();
        first.reset();
    }
    DevService again(options);
    auto restarted = again.start();
    EXPECT_TRUE(restarted) << restarted.error();
    again.stop();
}

TEST(Binary, RefusesUnknownOptions) {
    int status = std::system((std::string(DEVSERVICE_BINARY) + " --bogus 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

} // namespace
} // namespace devservice::test
