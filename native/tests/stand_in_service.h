#pragma once
// First: X11 headers, included after this one, define macros (Success, None) that collide with
// the HTTP library's names.
#include <httplib.h>
#include <nlohmann/json.hpp>

// The local stand-in service for the product tests, on the port the pages were built for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace dorima::testing {

// The stand-in service on the port the pages were built for.
class StandInService {
public:
    // `extra`: more options, such as a state file that outlives one run of the service.
    explicit StandInService(std::vector<std::string> extra = {}) {
        // The pages were built for this port: whatever else answers there would answer for us.
        if (port_answers()) {
            ADD_FAILURE() << "something already listens on 127.0.0.1:8787";
            return;
        }
        std::vector<std::string> args = {DORIMA_DEVSERVICE_BIN, "--port", "8787"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // It ends with the test, also one killed at its time limit: a service left behind
            // would answer on the port for every later test.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            // Its output must not hold the test runner's pipes open should the test die.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
        if (pid_ < 0) pid_ = 0;
        // Ready once it answers on its port.
        for (int i = 0; i < 100 && pid_ > 0 && !port_answers(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~StandInService() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;
    bool started() const { return pid_ > 0; }

    // A session for `email` minted by the stand-in's tool endpoint (empty on failure). Browser
    // pages may not call that endpoint, so tests ask from their own process.
    static std::string session_token(const std::string& email) {
        httplib::Client service("127.0.0.1", 8787);
        auto answer = service.Post("/dev/session", nlohmann::json{{"email", email}}.dump(), "application/json");
        if (!answer || answer->status != 200) return {};
        auto token = nlohmann::json::parse(answer->body, nullptr, false)["token"];
        return token.is_string() ? token.get<std::string>() : std::string();
    }

    static bool port_answers() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(8787);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return up;
    }

private:
    pid_t pid_ = 0;
};

} // namespace dorima::testing
