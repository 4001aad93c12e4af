// dorima-devservice: the local stand-in for the remote service.
// stdout: first "listening on http://HOST:PORT", then one "[mail] to=ADDRESS code=CODE" line per
// sign-in code. stderr: one line per request, never with tokens, codes, passwords or addresses.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <pthread.h>

#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
    using namespace devservice;
    auto command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (!command_line) {
        std::fprintf(stderr, "dorima-devservice: %s\n%s", command_line.error().c_str(),
                     usage_text().c_str());
        return 2;
    }
    if (command_line->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }

    // Signals are taken by sigwait below, not by whichever server thread happens to run.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    ServiceOptions options = command_line->options;
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    options.mail = [](const std::string& line) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    };
    DevService service(options);
    auto port = service.start();
    if (!port) {
        std::fprintf(stderr, "dorima-devservice: %s\n", port.error().c_str());
        return 1;
    }
    std::fprintf(stdout, "listening on %s\n", service.base_url().c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "[devservice] sign in with any e-mail; the code is printed on standard output as "
                 "\"[mail] to=… code=…\"%s%s\n",
                 options.state_file ? "; state in " : "",
                 options.state_file ? options.state_file->c_str() : "");

    int received = 0;
    sigwait(&stop_signals, &received);
    service.stop();
    std::fprintf(stderr, "[devservice] stopped\n");
    return 0;
}
