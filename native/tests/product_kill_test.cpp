// The real product killed with SIGKILL at each stage of a dictation, then started again on the
// same data: every take is delivered, at once or by the retry after the restart; none is lost
// and none is pasted twice. Prints the table of what each stage left on disk and what came of it.
// cpp-httplib before the X11 headers, whose macros (Success, None…) clash with its names.
#include <httplib.h>

#include "persistence_test_support.h"
#include "records/history.h"
#include "records/pending.h"
#include "stand_in_service.h"
#include "x11_test_support.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>

using namespace dorima;
using namespace dorima::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Polls `done` every millisecond until it holds or `limit` passes.
bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

json stand_in(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client service("127.0.0.1", 8787);
    httplib::Result answer = method == "GET"      ? service.Get(path)
                             : method == "DELETE" ? service.Delete(path)
                                                  : service.Post(path, body.dump(), "application/json");
    if (!answer)
        return nullptr;
    return json::parse(answer->body, nullptr, false);
}

// Uploads of whole takes the stand-in finished answering for `account` (one per stage: a request
// of an earlier stage still held by a fault ends in the journal later).
int final_uploads(const std::string& account) {
    int finals = 0;
    json journal = stand_in("GET", "/dev/requests");
    for (const json& request : journal.value("requests", json::array()))
        if (request["path"] == "/transcribe" && request["query"].dump().find("stream") != std::string::npos &&
            request["account"] == account)
            ++finals;
    return finals;
}

std::string names(const fs::path& dir) {
    std::string out;
    std::error_code error;
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(dir, error))
        all.push_back(entry.path().extension().string());
    std::ranges::sort(all);
    for (const auto& name : all)
        out += (out.empty() ? "" : " ") + name;
    return out.empty() ? "-" : out;
}

// One run of the product, its output (the core's and the pages' console) read line by line.
class Product {
  public:
    Product() : child_({"/bin/sh", "-c", std::string("exec '") + DORIMA_BIN + "' 2>&1"}, true) {}
    bool saw(const std::string& text) {
        for (const auto& line : child_.lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    void kill_now() {
        ::kill(child_.pid(), SIGKILL);
        poll([&] { return child_.finished(); }, 10s);
    }
    std::string output() {
        std::string all;
        for (const auto& line : child_.lines())
            all += line + "\n";
        return all;
    }

  private:
    Child child_;
};

// Reports the first file moved or written into a directory, from the moment of the call.
class DirWatch {
  public:
    explicit DirWatch(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
        fs::create_directories(dir);
        inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~DirWatch() { ::close(fd_); }
    // Blocks until the first event: the caller acts within microseconds of it.
    bool wait(std::chrono::milliseconds limit) {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
    }

  private:
    int fd_;
};

struct Stage {
    const char* name;
    json faults; // queued at the stand-in before the dictation
    // Whether the dictation happens at all in the killed run (the retry stage kills the run
    // after the one that queued the take).
    std::function<void(Product&, const fs::path& data_dir)> kill_when;
};

} // namespace

TEST(KilledProduct, EveryStageDeliversTheTakeOnceAfterARestart) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    StandInService service;
    ASSERT_TRUE(service.started());
    TempDir speech_dir;
    const std::string speech = (speech_dir.root() / "speech.wav").string();
    ASSERT_EQ(sh("espeak-ng -v ru -s 150 -w " + speech +
                 " 'Проверка записи. Текст должен дойти ровно один раз.' 2>/dev/null"),
              0);

    const json stream_fault = {{"path", "/transcribe?stream=1"}, {"times", 1}};
    const auto with = [&](json extra) {
        json fault = stream_fault;
        fault.update(extra);
        return fault;
    };
    const std::vector<Stage> stages = {
        {"recording", json::array(),
         [](Product&, const fs::path& data) {
             // A second of speech on disk at most rates.
             poll([&] {
                 std::error_code e;
                 for (const auto& f : fs::directory_iterator(data / "takes", e))
                     if (f.path().extension() == ".wav" && fs::file_size(f.path(), e) > 100'000)
                         return true;
                 return false;
             }, 20s);
         }},
        {"just after the second press", json::array(),
         [](Product& product, const fs::path&) { poll([&] { return product.saw("[audio] take on disk:"); }, 20s); }},
        {"while staging", json::array(), nullptr},
        {"during the upload", json::array({with({{"delay_ms", 4000}})}),
         [](Product& product, const fs::path&) {
             poll([&] { return product.saw("staged pending"); }, 20s);
             std::this_thread::sleep_for(1s);
         }},
        {"during the streamed answer", json::array({with({{"stall_after_lines", 1}, {"stall_ms", 4000}})}),
         [](Product& product, const fs::path&) { poll([&] { return product.saw("raw received"); }, 20s); }},
        {"during the paste", json::array(), nullptr},
        {"during a retry", json::array({with({{"drop", true}})}),
         [](Product& product, const fs::path&) {
             // The upload fails and the take waits in the queue; this run ends, the next one
             // retries it and is killed while the retry uploads.
             poll([&] { return product.saw("transcribe failed"); }, 20s);
         }},
    };

    std::string table = "stage | at the kill: takes/ · pending/ | pasted · in history · uploads\n";
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        TempDir dir;
        setenv("XDG_DATA_HOME", (dir.root() / "data").c_str(), 1);
        const fs::path data = dir.root() / "data" / "app.dorima";
        stand_in("POST", "/dev/reset", json::object());
        const std::string account = "kill" + std::to_string(&stage - stages.data()) + "@dorima.app";
        const std::string token = StandInService::session_token(account);
        ASSERT_FALSE(token.empty());
        fs::create_directories(data);
        std::ofstream(data / "settings.json")
            << json{{"hotkey", "F5"}, {"style", "casual"}, {"auth_token", token}, {"auth_email", account}}.dump();
        if (!stage.faults.empty())
            stand_in("POST", "/dev/faults", stage.faults);

        Child target({PASTE_TARGET}, true);
        ASSERT_TRUE(poll([&] { return target.last("window ").has_value(); }, 10s));
        const std::string target_id = *target.last("window ");
        int pastes = 0;
        const auto count_pastes = [&] {
            pastes = 0;
            for (const auto& line : target.lines())
                pastes += line.starts_with("text ");
        };

        std::string at_kill;
        {
            Product product;
            ASSERT_TRUE(poll([&] { return product.saw("signed-in window ready"); }, 30s)) << product.output();
            ASSERT_EQ(sh("xdotool windowfocus --sync " + target_id), 0);
            sh("xdotool key F5");
            ASSERT_TRUE(poll([&] { return product.saw("recording started"); }, 10s)) << product.output();
            Child player({"paplay", "-d", "vmic_sink", speech});
            const bool kill_while_recording = std::string(stage.name) == "recording";
            if (kill_while_recording) {
                stage.kill_when(product, data);
            } else {
                ASSERT_TRUE(poll([&] { return player.finished(); }, 30s));
                DirWatch queue(data / "pending");
                sh("xdotool key F5");
                if (std::string(stage.name) == "while staging")
                    queue.wait(20s);
                else if (std::string(stage.name) == "during the paste")
                    poll([&] { count_pastes(); return pastes > 0; }, 30s);
                else
                    stage.kill_when(product, data);
            }
            product.kill_now();
            at_kill = names(data / "takes") + " · " + names(data / "pending");
            if (std::string(stage.name) == "during a retry") {
                // The take is queued after a failed upload; the next run's retry is slowed and
                // killed while it uploads.
                ASSERT_EQ(pending::list(data).value().size(), 1u);
                stand_in("POST", "/dev/faults", json::array({with({{"delay_ms", 4000}})}));
                Product retrying;
                ASSERT_TRUE(poll([&] { return retrying.saw("retrying 1 pending record(s)"); }, 30s))
                    << retrying.output();
                std::this_thread::sleep_for(1s);
                retrying.kill_now();
                at_kill += " (retry killed: " + names(data / "takes") + " · " + names(data / "pending") + ")";
            }
        }
        stand_in("DELETE", "/dev/faults");

        // Started again: whatever was left is sent by the retry and lands in the history.
        Product again;
        const bool settled = poll([&] {
            auto queued = pending::list(data);
            return queued && queued->empty() && names(data / "takes") == "-" && !history::load(data).empty();
        }, 60s);
        count_pastes();
        const auto kept = history::load(data);
        EXPECT_TRUE(settled) << again.output();
        EXPECT_LE(pastes, 1) << "pasted twice";
        ASSERT_EQ(kept.size(), 1u) << "the text is in the history exactly once";
        EXPECT_FALSE(kept[0].text.empty());
        EXPECT_FALSE(fs::exists(data / "takes" / "set-aside")) << "nothing was given up";
        EXPECT_EQ(names(data / "pending"), "-") << "nothing left behind in the queue";
        const int uploads = final_uploads(account);
        table += std::string(stage.name) + " | " + at_kill + " | " + std::to_string(pastes) + " · " +
                 std::to_string(kept.size()) + " (" + std::string(history::delivery_name(kept[0].delivery)) +
                 ") · " + std::to_string(uploads) + "\n";
    }
    std::cout << "[kill table]\n" << table;
}
