// Sign-in links (dorima://auth?token=…&email=…): any text that reaches us as a launch argument
// or a handover. A link that is taken has a token; written back with every reserved character
// escaped it reads as the same link; and handing the links to the application sends the main
// window exactly one sign-in event per taken link, nothing for any other text.
// libFuzzer: -max_len=2048 -dict=deep_link.dict
#include "fuzz_support.h"

#include "desktop/deep_link.h"

#include <shell/headless.h>

#include <glib.h>

#include <algorithm>

using namespace dorima;

namespace {

std::string escaped(const std::string& text) {
    gchar* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result(out);
    g_free(out);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(fuzz::as_text(data, size));
    const auto link = parse_sign_in_link(url);
    if (link) {
        FUZZ_CHECK(!link->token.empty());
        std::string again = "dorima://auth?token=" + escaped(link->token);
        if (link->email)
            again += "&email=" + escaped(*link->email);
        const auto reread = parse_sign_in_link(again);
        FUZZ_CHECK(reread && reread->token == link->token && reread->email == link->email);
    }

    shell::Setup setup;
    setup.config.windows = {{.label = "main", .url = "index.html"}};
    shell::HeadlessBackend backend;
    if (backend.run(std::move(setup)) != 0)
        return 0;
    shell::HeadlessApp& app = backend.app();
    app.page_ready("main");
    handle_deep_link(app, {url});
    app.pump();
    const auto events = app.events();
    const auto sign_ins = std::ranges::count_if(events, [](const shell::DeliveredEvent& e) {
        return e.event == "auth-deep-link";
    });
    FUZZ_CHECK(sign_ins == (link ? 1 : 0));
    for (const auto& event : events) {
        if (event.event != "auth-deep-link")
            continue;
        FUZZ_CHECK(event.window == "main");
        FUZZ_CHECK(event.payload.at("token") == link->token);
        FUZZ_CHECK(event.payload.at("email") == link->email.value_or(""));
    }
    return 0;
}
