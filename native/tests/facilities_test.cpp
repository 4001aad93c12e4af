// Every shell facility that the embedded capability allows the pages answers from both windows:
// an allowed facility can never be missing. The updater runs against a release server over
// real HTTP, with a key pair of this test run.
#include "app/lib.h"
#include "test_signing_key.h"

#include <shell/headless.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace dorima;
using shell::Json;

namespace {

// Serves one release on the loopback interface for as long as the object lives. The constructor
// registers both routes before the listening thread starts, and the destructor stops and joins it.
// The manifest handler and the thread hold `this`, so the object has to stay at one address.
struct ReleaseServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    ReleaseServer(const std::string& archive, const std::string& signature) {
        // The manifest is put together per request because the port is still 0 when this route is
        // registered. Reading it through `this` gives the bound port by the time a client can
        // connect.
        server.Get(
            "/latest.json", [this, signature](const httplib::Request&, httplib::Response& res) {
                Json manifest{
                    {"version", "2.1.0"},
                    {"notes", "Новое"},
                    {"platforms",
                     {{"linux-x86_64",
                       {{"url", "http://127.0.0.1:" + std::to_string(port) + "/release.tar.gz"},
                        {"signature", signature}}}}}};
                res.set_content(manifest.dump(), "application/json");
            });
        server.Get("/release.tar.gz", [archive](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive, "application/gzip");
        });
        // Binding on the constructing thread, before the listener starts, lets the caller put the
        // port into a URL as soon as the constructor returns. A failed bind gives a negative port,
        // which the ASSERT_GT in the test stops on.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~ReleaseServer() {
        // Makes listen_after_bind() return. Without it the join would wait forever, and destroying
        // a thread that is still joinable would end the process.
        server.stop();
        thread.join();
    }
};

using Check = std::function<void(const shell::CommandResult&)>;

// ASSERT_TRUE leaves just this helper, which is enough to keep the dereference below it away from
// an error. The calling loop goes on with the next facility.
void ok_value(const shell::CommandResult& r, const Json& expected) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected);
}

} // namespace

TEST(Facilities, EveryFacilityTheCapabilityAllowsAnswersFromBothWindows) {
    shell::testing::TestSigningKey key;
    const std::string archive = "a release archive";
    // The signature covers these bytes and the version "2.1.0", the same version the manifest
    // announces; a change to one needs the same change in the other.
    ReleaseServer releases(archive, key.release_signature_base64(archive, "2.1.0"));
    ASSERT_GT(releases.port, 0);
    // A real file for opener:reveal_item_in_dir to point at. The unnamed stream closes at the end
    // of its statement, so the content is written before the shell starts.
    const auto revealed = std::filesystem::temp_directory_path() / "dorima-facilities-reveal.txt";
    std::ofstream(revealed) << "x";

    shell::HeadlessBackend backend;
    // The updater settings have to be in place before the shell is built, hence the adjusting
    // callback. The endpoint's query does not affect which route answers, as the server matches
    // the path alone.
    ASSERT_EQ(run_with(Platform{}, backend, {},
                       [&](shell::Setup& setup) {
                           setup.config.updater_endpoint =
                               "http://127.0.0.1:" + std::to_string(releases.port) +
                               "/latest.json?v={{current_version}}";
                           setup.config.updater_pubkey = key.public_key_base64();
                       }),
              0);
    auto& app = backend.app();
    app.set_launch_links({"dorima://auth?token=t&email=a%40b.c"});

    // Written by the updater:check row and read by the loop below. The overlay's check overwrites
    // the main window's value, so the later steps in each window use the handle from that window's
    // own check.
    int handle = 0;
    // Facility name to its arguments and the check of its result. The loop follows the
    // capability's list and looks rows up here, so the order of rows has no effect on the order of
    // calls.
    const std::map<std::string, std::pair<Json, Check>> rows = {
        {"app:name", {Json::object(), [](auto& r) { ok_value(r, "DORIMA"); }}},
        {"app:version", {Json::object(), [](auto& r) { ok_value(r, "2.0.0-45"); }}},
        {"app:identifier", {Json::object(), [](auto& r) { ok_value(r, "app.dorima"); }}},
        {"app:shell_version", {Json::object(), [](auto& r) { ok_value(r, "headless"); }}},
        {"app:bundle_type", {Json::object(), [](auto& r) { ok_value(r, "none"); }}},
        {"event:emit",
         {{{"event", "ping"}, {"payload", 1}}, [](auto& r) { ok_value(r, nullptr); }}},
        {"event:emit_to",
         {{{"label", "main"}, {"event", "ping"}}, [](auto& r) { ok_value(r, nullptr); }}},
        {"window:list", {Json::object(), [](auto& r) { ok_value(r, Json::array({"main"})); }}},
        {"window:is_visible",
         {{{"label", "main"}},
          [](auto& r) {
              // Only the type is checked, so the row holds whether the window is shown or hidden
              // at this point of the order.
              ASSERT_TRUE(r) << r.error();
              EXPECT_TRUE(r->is_boolean());
          }}},
        {"window:show", {{{"label", "main"}}, [](auto& r) { ok_value(r, nullptr); }}},
        {"window:hide", {{{"label", "main"}}, [](auto& r) { ok_value(r, nullptr); }}},
        {"opener:open_url",
         {{{"url", "mailto:help@dorima.app"}}, [](auto& r) { ok_value(r, nullptr); }}},
        {"opener:reveal_item_in_dir",
         {{{"path", revealed.string()}}, [](auto& r) { ok_value(r, nullptr); }}},
        {"deep_link:get_current",
         {Json::object(),
          [](auto& r) { ok_value(r, Json::array({"dorima://auth?token=t&email=a%40b.c"})); }}},
        {"updater:check",
         {Json::object(),
          [&](auto& r) {
              ASSERT_TRUE(r) << r.error();
              EXPECT_EQ(r->at("version"), "2.1.0");
              EXPECT_EQ(r->at("currentVersion"), "2.0.0-45");
              EXPECT_EQ(r->at("body"), "Новое");
              EXPECT_EQ(r->at("date"), nullptr);
              EXPECT_EQ(r->at("rawJson").at("version"), "2.1.0");
              // Reached only if the check succeeded; otherwise the ASSERT_TRUE has already left
              // the lambda and `handle` keeps its previous value. `template` is needed because the
              // type of `r` is deduced.
              handle = r->at("rid").template get<int>();
          }}},
        // The steps after the check take its handle (filled in below); this test program is not
        // an installed copy, so the installing steps end at the layout check, after verifying.
        {"updater:download", {Json::object(), [](auto& r) { ok_value(r, nullptr); }}},
        {"updater:install",
         {Json::object(),
          [](auto& r) {
              // A failure is the passing result here. Its text matters: an error from an earlier
              // stage, such as a bad signature, would begin differently.
              ASSERT_FALSE(r);
              EXPECT_TRUE(r.error().starts_with("not installed in an updatable layout"))
                  << r.error();
          }}},
        {"updater:download_and_install",
         {Json::object(),
          [](auto& r) {
              ASSERT_FALSE(r);
              EXPECT_TRUE(r.error().starts_with("not installed in an updatable layout"))
                  << r.error();
          }}},
        {"process:restart", {Json::object(), [](auto& r) { ok_value(r, nullptr); }}},
        {"process:exit", {{{"code", 0}}, [](auto& r) { ok_value(r, nullptr); }}},
    };

    // The capability's own order: the check comes before the steps that take its handle.
    std::vector<std::string> facilities = app.config().capability.facilities;
    // Brings updater:check to the front and leaves the others in their relative order: {a,
    // updater:download, updater:check} becomes {updater:check, a, updater:download}.
    std::stable_partition(facilities.begin(), facilities.end(),
                          [](const std::string& f) { return f == "updater:check"; });
    for (const std::string window : {"main", "overlay"}) {
        for (const auto& name : facilities) {
            SCOPED_TRACE(window + " " + name);
            auto row = rows.find(name);
            if (row == rows.end()) {
                // Records the failure and goes on, so one run names all the facilities that have
                // no row.
                ADD_FAILURE() << "the capability allows " << name
                              << ", but this test does not call it";
                continue;
            }
            // A copy, because adding `rid` must not change the row, which is used again for the
            // second window.
            Json args = row->second.first;
            if (name.starts_with("updater:") && name != "updater:check")
                args["rid"] = handle;
            auto result = app.invoke(window, name, args);
            // An error is not a failure by itself, since the installing rows expect one. These
            // three beginnings mean that the call never reached a working facility; judging other
            // errors is left to the row's check.
            if (!result) {
                EXPECT_FALSE(result.error().starts_with("not supported by this shell"))
                    << result.error();
                EXPECT_FALSE(result.error().starts_with("unknown facility command"))
                    << result.error();
                EXPECT_FALSE(result.error().starts_with("not allowed")) << result.error();
            }
            row->second.second(result);
        }
    }
    // One entry and one restart for each of the two windows. The exact count also shows that the
    // failed installs asked for no restart.
    EXPECT_EQ(app.revealed_paths(), (std::vector<std::filesystem::path>{revealed, revealed}));
    EXPECT_EQ(app.restart_requests(), 2);
    std::filesystem::remove(revealed);
}

TEST(Facilities, WhatTheCapabilityDoesNotAllowIsRefused) {
    shell::HeadlessBackend backend;
    ASSERT_EQ(run_with(Platform{}, backend, {}), 0);
    for (const char* name :
         {"window:create", "window:close", "window:set_position", "window:set_size",
          "global_shortcut:register", "deep_link:register", "opener:open_path"}) {
        SCOPED_TRACE(name);
        // The arguments are empty on purpose of the check below: the refusal has to come from the
        // permission, before any missing argument is noticed.
        auto r = backend.app().invoke("main", name, Json::object());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("not allowed: ") + name);
    }
    // The command itself is allowed, as the mailto: call in the test above shows. Here the refusal
    // depends on the URL, and the error quotes that URL instead of the command name.
    auto file = backend.app().invoke("main", "opener:open_url", {{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "not allowed to open url: file:///etc/passwd");
}
