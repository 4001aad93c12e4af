// The bridge's messages, as a page (or anything that reached the handler) posts them: any
// text, from either window or from a label outside the capability, through the real dispatch
// of the headless shell with the product's capability (less the network-bound update check)
// and an echoing command. Every message gets one JSON reply; an echo gives back exactly the
// arguments, byte arrays included.
// libFuzzer: -max_len=65536 -dict=json.dict
#include "fuzz_support.h"

#include "bridge.h"

#include <shell/headless.h>

using namespace shell;

namespace {

Setup product_like_setup() {
    Setup s;
    s.config.product_name = "DORIMA";
    s.config.version = "2.0.0-45";
    s.config.identifier = "app.dorima";
    s.config.windows = {{.label = "main", .url = "index.html", .title = "ДОРИМА"},
                        {.label = "overlay", .url = "overlay.html", .visible = false}};
    s.config.capability.windows = {"main", "overlay"};
    s.config.capability.facilities = {
        "app:name",        "app:version",   "app:identifier",      "app:shell_version",
        "app:bundle_type", "event:emit",    "event:emit_to",       "window:list",
        "window:is_visible", "window:show", "window:hide",         "opener:open_url",
        "opener:reveal_item_in_dir", "updater:download", "updater:install",
        "updater:download_and_install", "process:exit", "process:restart",
        "deep_link:get_current"};
    s.config.capability.opener_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
    s.router = [](App&, const Caller&, const std::string& name,
                  const Json& args) -> std::optional<CommandResult> {
        if (name == "echo")
            return CommandResult(args);
        if (name == "fail")
            return CommandResult(std::unexpected(std::string("it failed")));
        return std::nullopt;
    };
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    static const char* const windows[] = {"main", "overlay", "elsewhere"};
    const std::string window = windows[input.byte() % 3];
    const std::string text(input.rest());

    HeadlessBackend backend;
    if (backend.run(product_like_setup()) != 0)
        return 0;
    HeadlessApp& app = backend.app();
    const std::string reply_text = app.post_message(window, text);
    app.pump();

    const Json reply = Json::parse(reply_text, nullptr, false);
    FUZZ_CHECK(reply.is_object() && reply.contains("ok") && reply.at("ok").is_boolean());
    const bool ok = reply.at("ok").get<bool>();
    FUZZ_CHECK(ok ? reply.contains("value") : reply.contains("error") && reply.at("error").is_string());

    // Too deep or not JSON: refused before anything recurses over it.
    auto message = detail::parse_message(text);
    if (!message) {
        FUZZ_CHECK(!ok);
        return 0;
    }
    if (!ok || !message->is_object() || message->value("cmd", Json()) != "echo")
        return 0;
    // The echo comes back with its byte arrays as the arguments carried them (inline, at the
    // sizes a fuzz input can carry, so fresh stores decode both).
    detail::BlobStore sent_store, reply_store;
    auto sent = detail::decode_bytes(message->contains("args") ? message->at("args") : Json::object(),
                                     sent_store);
    FUZZ_CHECK(sent.has_value());
    auto echoed = detail::decode_bytes(reply.at("value"), reply_store);
    FUZZ_CHECK(echoed.has_value());
    FUZZ_CHECK(*echoed == *sent);
    return 0;
}
