/*
 * Checks the bridge's message, event and byte-array rules without a real window. Several cases run
 * a HeadlessBackend on test_setup and speak as a named window; backend.run() must have returned 0
 * before backend.app() is used. Others work on a BlobStore directly, or pass their own BlobStores
 * to handle_message so that they can look into the store afterwards. Expiry is tested with a clock
 * that reads a local `now`, so time moves only when the test moves it. Error texts are compared
 * whole, so a change of wording in the bridge fails here.
 */
#include "../src/base64.h"
#include "../src/bridge.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

using namespace shell;
using shell::detail::base64_decode;
using shell::detail::base64_encode;

namespace {

detail::BlobStore::Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The refusals tested below rest on what is absent from this facility list: granting
// `window:close` here, for instance, would turn its "not allowed" row into a failure. Both windows
// get the same rights, so differences between them in a test come from the bridge and not from the
// capability.
Setup test_setup() {
    Setup s;
    s.config.product_name = "DORIMA";
    s.config.version = "2.0.0-45";
    s.config.identifier = "app.dorima";
    s.config.windows = {{.label = "main", .url = "index.html", .title = "ДОРИМА"},
                        {.label = "overlay", .url = "overlay.html", .visible = false}};
    s.config.capability.windows = {"main", "overlay"};
    s.config.capability.facilities = {"app:name", "app:version", "event:emit", "event:emit_to",
                                      "window:show", "window:hide", "window:is_visible",
                                      "opener:open_url"};
    s.config.capability.opener_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
    // The three outcomes of a router: a value, an error text that reaches the page as it is, and
    // nullopt for a name it does not know, which the bridge reports as "command nope not found".
    // Because `echo` returns its arguments, byte arrays sent through it are decoded on the way in
    // and encoded again on the way out.
    s.router = [](App&, const Caller&, const std::string& name, const Json& args)
        -> std::optional<CommandResult> {
        if (name == "echo") return CommandResult(args);
        if (name == "fail") return CommandResult(std::unexpected(std::string("it failed")));
        return std::nullopt;
    };
    return s;
}

} // namespace

TEST(Base64, RoundTripsEveryLengthAndRefusesGarbage) {
    // Lengths 0 to 69 pass through each remainder modulo 3 many times, so endings with no, one and
    // two padding characters are all covered.
    for (std::size_t n = 0; n < 70; ++n) {
        SCOPED_TRACE(n);
        std::string bytes;
        // The content depends on the length too: n = 2 gives the bytes 2 and 39. Values above 127
        // appear as well, which would expose sign extension in the encoder.
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 37 + n) & 0xff));
        auto back = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes);
    }
    EXPECT_EQ(base64_encode("Man"), "TWFu");
    EXPECT_EQ(base64_encode("Ma"), "TWE=");
    // In order: a length that is not a multiple of four, data after padding, a character outside
    // the alphabet, padding with no data, and padding that opens a second group.
    for (const char* bad : {"TWF", "TW=u", "T@Fu", "====", "TWFu=A=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad));
    }
}

TEST(Bridge, RoutesCommandsAndRejectsWithTheExactText) {
    HeadlessBackend backend;
    ASSERT_EQ(backend.run(test_setup()), 0);
    HeadlessApp& app = backend.app();

    // The inner parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma in {"a", 1} would split the macro's arguments.
    EXPECT_EQ(app.invoke("main", "echo", {{"a", 1}}).value(), (Json{{"a", 1}}));
    EXPECT_EQ(app.invoke("main", "fail", Json::object()).error(), "it failed");
    EXPECT_EQ(app.invoke("overlay", "nope", Json::object()).error(), "command nope not found");
    // Text that does not parse still gets a well-formed JSON reply, so the sender has an error to
    // read.
    EXPECT_EQ(Json::parse(app.post_message("main", "not json")).at("error"), "malformed bridge message");
}

TEST(Bridge, BytesCrossInlineAndAsBlobsUnchanged) {
    HeadlessBackend backend;
    ASSERT_EQ(backend.run(test_setup()), 0);
    HeadlessApp& app = backend.app();
    // The sizes sit on both sides of the switch from inline to blob: exactly inline_bytes_limit
    // still goes inline, one byte more becomes a blob.
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, detail::inline_bytes_limit,
                          detail::inline_bytes_limit + 1, std::size_t{5'760'044}}) {
        SCOPED_TRACE(n);
        Json::binary_t::container_type bytes(n);
        // 131 is odd, so the sequence (7, 138, 13, ...) repeats only after 256 bytes; data
        // displaced by fewer places than that no longer matches.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
        // A reply carrying bytes: inline below the limit, a one-shot blob above it.
        detail::BlobStore blobs;
        std::string reply = detail::encode_reply(Json{{"wav", Json::binary(bytes)}}, blobs);
        Json parsed = Json::parse(reply);
        EXPECT_EQ(parsed.at("value").at("wav").contains("$blob"), n > detail::inline_bytes_limit);
        // Decoding accepts both forms. For a `$blob` marker it takes the bytes out of the store,
        // which is why the store has to be empty afterwards.
        auto decoded = detail::decode_bytes(parsed.at("value"), blobs);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->at("wav").get_binary(), bytes);
        EXPECT_EQ(blobs.size(), 0u) << "a fetched blob is gone";
    }
    // A blob that is unknown (or fetched already) is an argument error.
    EXPECT_EQ(app.invoke("main", "echo", {{"wav", {{"$blob", "b999"}}}}).error(),
              "invalid args `wav`: unknown byte array for command `echo`");
}

TEST(Bridge, FacilitiesOutsideTheCapabilityAreRefused) {
    HeadlessBackend backend;
    ASSERT_EQ(backend.run(test_setup()), 0);
    HeadlessApp& app = backend.app();

    struct Case {
        const char* cmd;
        Json args;
        const char* error; // nullptr: allowed
    };
    const Case cases[] = {
        {"app:version", Json::object(), nullptr},
        {"window:hide", {{"label", "overlay"}}, nullptr},
        {"window:close", {{"label", "main"}}, "not allowed: window:close"},
        {"window:create", {{"label", "x"}}, "not allowed: window:create"},
        {"window:set_position", {{"label", "main"}}, "not allowed: window:set_position"},
        {"window:set_size", {{"label", "main"}}, "not allowed: window:set_size"},
        {"global_shortcut:register", {{"combo", "F6"}}, "not allowed: global_shortcut:register"},
        {"opener:open_path", {{"path", "/etc/passwd"}}, "not allowed: opener:open_path"},
        {"opener:open_url", {{"url", "mailto:help@dorima.app"}}, nullptr},
        {"opener:open_url", {{"url", "https://dorima.app/pay"}}, nullptr},
        {"opener:open_url", {{"url", "file:///etc/passwd"}}, "not allowed to open url: file:///etc/passwd"},
        {"opener:open_url", {{"url", "javascript:alert(1)"}}, "not allowed to open url: javascript:alert(1)"},
        {"opener:open_url", {{"url", "http://"}}, "not allowed to open url: http://"},
        {"made:up", Json::object(), "unknown facility command: made:up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
        auto result = app.invoke("main", c.cmd, c.args);
        if (c.error) EXPECT_EQ(result.error(), c.error);
        else EXPECT_TRUE(result) << result.error();
    }
    // Only the two permitted URLs got as far as the opener, in table order, so moving those rows
    // means changing this list.
    EXPECT_EQ(app.opened_urls(), (std::vector<std::string>{"mailto:help@dorima.app", "https://dorima.app/pay"}));
    EXPECT_FALSE(app.is_window_visible("overlay"));
    EXPECT_TRUE(app.has_window("main"));
}

TEST(Bridge, EventsWaitForAPageThatIsNotReady) {
    HeadlessBackend backend;
    ASSERT_EQ(backend.run(test_setup()), 0);
    HeadlessApp& app = backend.app();
    app.page_ready("main");
    // From another thread, before the overlay's page is ready.
    std::thread([&] { app.emit("pending-tick", nullptr); }).join();
    ASSERT_TRUE(app.invoke("main", "event:emit_to", {{"label", "overlay"}, {"event", "overlay-visible"}, {"payload", true}}));
    app.pump();
    auto events = app.events();
    // Two events were sent but one has arrived: main's copy of the broadcast. The overlay's copy
    // and the event addressed to it are held until that page reports ready.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].window, "main");
    EXPECT_EQ(events[0].event, "pending-tick");

    // `shell:ready` succeeds although test_setup does not list it as a facility. It releases what
    // was waiting for the overlay in the order of sending, after the entry already recorded for
    // main.
    ASSERT_TRUE(app.invoke("overlay", "shell:ready", Json::object()));
    events = app.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].window, "overlay");
    EXPECT_EQ(events[1].event, "pending-tick");
    EXPECT_EQ(events[2].event, "overlay-visible");
    EXPECT_EQ(events[2].payload, true);
}

TEST(Bridge, DeeplyNestedMessagesAreRefusedWithAnErrorReply) {
    HeadlessBackend backend;
    ASSERT_EQ(backend.run(test_setup()), 0);
    HeadlessApp& app = backend.app();
    // The message adds two levels of its own, the outer object and `args`, so 60 nested arrays
    // reach depth 62 and stay within the 64 allowed. An empty `close` leaves the text
    // unterminated.
    auto nested = [](std::size_t levels, const char* open, const char* close) {
        std::string text = R"({"cmd":"echo","args":{"a":)";
        for (std::size_t i = 0; i < levels; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < levels; ++i) text += close;
        return text + "}}";
    };
    // The cases below keep pointers into this string, so it has to outlive them.
    const std::string refused = "malformed bridge message: nested deeper than 64 levels";
    struct Case {
        std::string text;
        const char* error; // nullptr: answered
    };
    // The unclosed row expects the depth error and not a syntax error, so the depth has to be
    // noticed before the end of the text is reached.
    const Case cases[] = {
        {nested(100'000, "[", "]"), refused.c_str()},
        {nested(100'000, R"({"a":)", "}"), refused.c_str()},
        {nested(100'000, "[", ""), refused.c_str()}, // never closed
        {nested(60, "[", "]"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Json reply = Json::parse(app.post_message("main", c.text));
        if (c.error) EXPECT_EQ(reply.at("error"), c.error);
        else EXPECT_EQ(reply.at("ok"), true);
    }
}

TEST(Bridge, BlobIdsAreRandomAndUnclaimedBlobsExpire) {
    auto now = std::chrono::steady_clock::time_point{};
    // The store asks this lambda for the time, and the capture is by reference, so advancing `now`
    // ages what is already stored.
    detail::BlobStore blobs([&] { return now; });
    std::string first = blobs.put(bytes_of("one"));
    std::string second = blobs.put(bytes_of("two"));
    for (const auto& id : {first, second}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(blobs.take(first), bytes_of("one"));
    EXPECT_EQ(blobs.take(first), std::nullopt) << "taken once";

    // The second blob was stored at 0 and the third one second before the lifetime ends. At the
    // drop the second is exactly blob_lifetime old and goes, so that age already counts as
    // expired; the third is one second old.
    now += detail::blob_lifetime - std::chrono::seconds(1);
    std::string third = blobs.put(bytes_of("three"));
    now += std::chrono::seconds(1);
    blobs.drop_expired();
    EXPECT_EQ(blobs.size(), 1u) << "the old one went, the young one stays";
    EXPECT_EQ(blobs.take(second), std::nullopt);
    // No drop_expired() this time: take() itself has to refuse the overdue blob and also remove
    // it, or the size below would stay at 1.
    now += detail::blob_lifetime;
    EXPECT_EQ(blobs.take(third), std::nullopt) << "not claimed in time";
    EXPECT_EQ(blobs.size(), 0u);
}

TEST(Bridge, BytesSentDownComeBackByReferenceOnce) {
    HeadlessBackend backend;
    ASSERT_EQ(backend.run(test_setup()), 0);
    HeadlessApp& app = backend.app();
    detail::BlobStores stores;
    detail::BlobStore& blobs = stores.of("main");
    detail::BridgeHooks hooks;
    // Calls handle_message directly, with this test's stores in place of the app's own, so that
    // what a message leaves behind can be counted.
    auto post = [&](const Json& args) {
        return Json::parse(detail::handle_message(app.setup(), app, stores, hooks, "main",
                                                  Json{{"cmd", "echo"}, {"args", args}}.dump()));
    };
    Json::binary_t::container_type take(5'760'044);
    for (std::size_t i = 0; i < take.size(); ++i)
        take[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::string reply = detail::encode_reply(Json{{"wav", Json::binary(take)}}, blobs);
    const std::string id = Json::parse(reply).at("value").at("wav").at("$blob");
    // What a backend does once it has sent the bytes down to the page.
    auto sent = blobs.take(id);
    ASSERT_TRUE(sent);
    // The id stays the same but now names a held copy, which a message refers to with `$held` and
    // no longer with `$blob`.
    blobs.hold(id, std::move(*sent));

    // The held bytes replace the marker, `echo` returns them, and being above the inline limit
    // they go back into the same store as a reply blob. Decoding takes that blob, so the empty
    // store checked below shows that both the copy and the reply are gone.
    Json echoed = post({{"wav", {{"$held", id}}}, {"style", "clean"}});
    ASSERT_EQ(echoed.at("ok"), true) << echoed.dump();
    auto back = detail::decode_bytes(echoed.at("value"), blobs);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("wav").get_binary(), take);
    EXPECT_EQ(back->at("style"), "clean");
    EXPECT_EQ(blobs.size(), 0u) << "the copy was given up with its first use";

    // Used already, or never held: an error the page recognises, never other bytes.
    for (const std::string& gone : {id, std::string("b999")}) {
        SCOPED_TRACE(gone);
        Json again = post({{"wav", {{"$held", gone}}}});
        EXPECT_EQ(again.at("ok"), false);
        EXPECT_EQ(again.at("error"), "invalid args `wav`: held byte array gone for command `echo`");
    }
}

TEST(Bridge, HeldCopiesExpireAndOnlyTheNewestAreKept) {
    auto now = std::chrono::steady_clock::time_point{};
    detail::BlobStore blobs([&] { return now; });
    // The `<=` stores one copy more than held_limit, which pushes out exactly the first, h0.
    for (std::size_t i = 0; i <= detail::held_limit; ++i)
        blobs.hold("h" + std::to_string(i), bytes_of(std::string(100, 'x')));
    EXPECT_EQ(blobs.size(), detail::held_limit);
    EXPECT_EQ(blobs.take_held("h0"), std::nullopt) << "the oldest went past the limit";
    EXPECT_EQ(blobs.take_held("h1"), bytes_of(std::string(100, 'x')));
    EXPECT_EQ(blobs.take("h2"), std::nullopt) << "a copy is not an upload";

    // The remaining copies date from 0, so one second after `young` is added they are exactly
    // held_lifetime old and expire, while `young` has aged one second.
    now += detail::held_lifetime - std::chrono::seconds(1);
    blobs.hold("young", bytes_of("bytes"));
    now += std::chrono::seconds(1);
    blobs.drop_expired();
    EXPECT_EQ(blobs.size(), 1u) << "the old copies went, the young one stays";
    EXPECT_EQ(blobs.take_held("young"), bytes_of("bytes"));
    blobs.hold("late", bytes_of("bytes"));
    // Here take_held() must notice the age without help from drop_expired(), and must remove the
    // copy as well.
    now += detail::held_lifetime;
    EXPECT_EQ(blobs.take_held("late"), std::nullopt) << "not claimed in time";
    EXPECT_EQ(blobs.size(), 0u);
}

TEST(Bridge, EachViewClaimsOnlyItsOwnUploadsAndCopies) {
    HeadlessBackend backend;
    ASSERT_EQ(backend.run(test_setup()), 0);
    HeadlessApp& app = backend.app();
    detail::BlobStores stores;
    detail::BridgeHooks hooks;
    auto post = [&](const std::string& window, const Json& args) {
        return Json::parse(detail::handle_message(app.setup(), app, stores, hooks, window,
                                                  Json{{"cmd", "echo"}, {"args", args}}.dump()));
    };
    // One byte over the inline limit, so the echoed bytes come back as a blob in the store of the
    // window that asked; the loop below therefore decodes with that window's store.
    const auto wav = bytes_of(std::string(detail::inline_bytes_limit + 1, 'w'));
    const std::string upload = *stores.of("main").upload(wav);
    stores.of("main").hold("sent-down", wav);
    // An upload waits for its own page's message: no reply, of either view, takes it along.
    post("overlay", Json::object());
    post("main", Json::object());
    EXPECT_EQ(stores.of("main").take_fresh(), std::vector<std::string>{});

    struct Case {
        const char* window;
        Json marker;
        const char* error; // nullptr: the bytes arrive
    };
    // The order matters: the overlay tries first, and main's rows then show that a failed claim
    // neither used up nor removed the bytes.
    const Case cases[] = {
        {"overlay", {{"$blob", upload}}, "invalid args `b`: unknown byte array for command `echo`"},
        {"overlay", {{"$held", "sent-down"}}, "invalid args `b`: held byte array gone for command `echo`"},
        {"main", {{"$blob", upload}}, nullptr},
        {"main", {{"$held", "sent-down"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.marker.dump());
        Json reply = post(c.window, {{"b", c.marker}});
        if (c.error) {
            EXPECT_EQ(reply.at("error"), c.error);
            continue;
        }
        ASSERT_EQ(reply.at("ok"), true) << reply.dump();
        auto back = detail::decode_bytes(reply.at("value"), stores.of(c.window));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->at("b").get_binary(), wav);
    }
    EXPECT_EQ(stores.size(), 0u);
}

TEST(Bridge, UnclaimedUploadsAreCappedPerView) {
    auto now = std::chrono::steady_clock::time_point{};
    detail::BlobStores stores([&] { return now; });
    std::vector<std::string> ids;
    // Fills the view exactly to its limit, with ids kept so that one upload can be claimed later.
    for (std::size_t i = 0; i < detail::unclaimed_upload_limit; ++i) {
        auto id = stores.of("main").upload(bytes_of("x"));
        ASSERT_TRUE(id) << i;
        ids.push_back(*id);
    }
    // Bytes of replies are the shell's own and do not count.
    stores.of("main").put(bytes_of("reply"));
    EXPECT_EQ(stores.of("main").upload(bytes_of("one too many")), std::nullopt);
    EXPECT_TRUE(stores.of("overlay").upload(bytes_of("the other view's own")));
    // A claim frees a place; so does the lifetime.
    ASSERT_TRUE(stores.of("main").take(ids[0]));
    // The claim leaves one free place. The reply's bytes are still in the store, so this upload
    // would be refused if they counted.
    EXPECT_TRUE(stores.of("main").upload(bytes_of("claimed one")));
    EXPECT_EQ(stores.of("main").upload(bytes_of("full again")), std::nullopt);
    // The earlier uploads all date from 0 and are now exactly blob_lifetime old, so upload() has
    // to disregard them itself; nothing here calls drop_expired().
    now += detail::blob_lifetime;
    EXPECT_TRUE(stores.of("main").upload(bytes_of("after the old ones went")));
}
