// Two dictations in a row into another application's real GTK text view on a real X server
// (scripts/test-env), through the real paste route: the second begins with one space only where
// it follows on from the first. Once with the target on the accessibility bus (the caret tells),
// once without it (NO_AT_BRIDGE, as an application without accessibility: the window tells).
#include <gtest/gtest.h>

#include "gtk_harness.h"
#include "persistence_test_support.h"
#include "x11_test_support.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;

namespace {

using namespace std::chrono_literals;

struct Step {
    enum Kind { Paste, Keys, Press, FocusOther } kind;
    std::string arg;
};
Step paste(std::string text) { return {Step::Paste, std::move(text)}; }
Step keys(std::string keys) { return {Step::Keys, std::move(keys)}; }
// Keys that change no text.
Step press(std::string keys) { return {Step::Press, std::move(keys)}; }
Step focus_other() { return {Step::FocusOther, ""}; }

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string first_window; // what the text views hold at the end (line breaks as \n)
    std::string other_window;
};

const Case cases[] = {
    {"two in a row", {paste("Итак, фрагменте."), paste("Запись длится")}, "Итак, фрагменте. Запись длится", ""},
    {"Enter between", {paste("first."), keys("Return"), paste("second")}, "first.\\nsecond", ""},
    {"the user typed a space", {paste("first."), keys("space"), paste("second")}, "first. second", ""},
    {"the second begins with a comma", {paste("first"), paste(", then")}, "first, then", ""},
    {"the second begins with a space", {paste("first."), paste(" second")}, "first. second", ""},
    {"replacing a selection", {paste("first."), press("shift+Home"), paste("second")}, "second", ""},
    {"the dictation hotkey between", {paste("first."), press("F5"), press("ctrl+shift+k"), paste("second")},
     "first. second", ""},
    {"another window", {paste("first."), focus_other(), paste("second")}, "first.", "second"},
};

// The paste command as the page calls it, and how long its answer took.
std::chrono::milliseconds paste_now(shell::App& app, const std::string& text) {
    const auto began = std::chrono::steady_clock::now();
    Json reply = reply_of(app, "paste", {{"text", text}});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(reply["value"]["keys"], true) << reply;
    return took;
}

std::unique_ptr<Child> text_view(bool accessible) {
    if (accessible) unsetenv("NO_AT_BRIDGE");
    auto child = std::make_unique<Child>(std::vector<std::string>{PASTE_TARGET, "--multiline"}, true);
    setenv("NO_AT_BRIDGE", "1", 1);
    return child;
}

std::string window_of(Child& target) {
    wait_until([&] { return target.last("window ").has_value(); }, 10s);
    return target.last("window ").value_or("0");
}

std::string text_of(Child& target) { return target.last("text ").value_or(""); }

// One route: every case on fresh windows; answers the core's log of it.
std::string run_cases(bool accessible) {
    ::testing::internal::CaptureStderr();
    std::chrono::milliseconds slowest{0};
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto first = text_view(accessible), other = text_view(accessible);
            const std::string first_id = window_of(*first), other_id = window_of(*other);
            ASSERT_EQ(sh("xdotool windowfocus --sync " + first_id), 0);
            Child* focused = first.get();
            for (const auto& step : c.steps) {
                const std::size_t before = focused->lines().size();
                if (step.kind == Step::FocusOther) {
                    ASSERT_EQ(sh("xdotool windowfocus --sync " + other_id), 0);
                    focused = other.get();
                    continue;
                }
                if (step.kind == Step::Press) {
                    ASSERT_EQ(sh("xdotool key " + step.arg), 0);
                    settle(300ms); // nothing to wait for
                    continue;
                }
                if (step.kind == Step::Keys) {
                    ASSERT_EQ(sh("xdotool key " + step.arg), 0);
                } else {
                    slowest = std::max(slowest, paste_now(app, step.arg));
                }
                // Each step changes the text once; the next starts from there.
                EXPECT_TRUE(wait_until([&] { return focused->lines().size() > before && text_of(*focused) != ""; }, 5s));
                settle(100ms);
            }
            EXPECT_TRUE(wait_until([&] { return text_of(*first) == c.first_window; }, 3s)) << text_of(*first);
            EXPECT_EQ(text_of(*other), c.other_window);
        }
    });
    EXPECT_EQ(status, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::fprintf(stderr, "[measure] slowest paste command %s: %lld ms\n",
                 accessible ? "with the caret read" : "without accessibility", static_cast<long long>(slowest.count()));
    return log;
}

class PasteJoinDesktop : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_DATA_HOME", (dir_.root() / "data").c_str(), 1); }
    TempDir dir_;
};

} // namespace

TEST_F(PasteJoinDesktop, TheCaretOfAnAccessibleTextViewTellsWhereASpaceGoes) {
    const std::string log = run_cases(true);
    EXPECT_NE(log.find("[inject] join: space added (atspi)"), std::string::npos) << log;
    EXPECT_EQ(log.find("join: space added (same window)"), std::string::npos) << log;
}

TEST_F(PasteJoinDesktop, WithoutAccessibilityTheSameWindowUntouchedTellsIt) {
    const std::string log = run_cases(false);
    EXPECT_NE(log.find("[inject] join: space added (same window)"), std::string::npos) << log;
    EXPECT_EQ(log.find("join: space added (atspi)"), std::string::npos) << log;
}

TEST_F(PasteJoinDesktop, AHungApplicationHoldsThePasteOnlyForTheCaretsTimeLimit) {
    auto target = text_view(true);
    const std::string id = window_of(*target);
    ::testing::internal::CaptureStderr();
    std::chrono::milliseconds took{0};
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_EQ(sh("xdotool windowfocus --sync " + id), 0);
        paste_now(app, "first.");
        ASSERT_TRUE(wait_until([&] { return text_of(*target) == "first."; }, 5s)) << text_of(*target);
        // It stops answering the accessibility bus (and everything else) while focused.
        kill(target->pid(), SIGSTOP);
        took = paste_now(app, "second");
        kill(target->pid(), SIGCONT);
        EXPECT_TRUE(wait_until([&] { return text_of(*target) == "first. second"; }, 5s)) << text_of(*target);
    });
    EXPECT_EQ(status, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::fprintf(stderr, "[measure] paste command while the target hangs: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_NE(log.find("[inject] join: space added (same window)"), std::string::npos) << log;
}
