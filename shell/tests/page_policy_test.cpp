/*
 * Tests the string rules that decide which pages may be opened, which origins a page may connect
 * to, and whose messages and byte requests are accepted. Each rule is a plain function of its
 * text, so tables of near misses are enough and no web view is started.
 */
#include "../src/page_policy.h"

#include <gtest/gtest.h>

using namespace shell::detail;

TEST(PagePolicy, OnlyOurOwnPagesAreNavigationTargets) {
    struct Case {
        const char* uri;
        bool own;
    };
    const Case cases[] = {
        {"app://localhost/index.html", true},
        {"app://localhost/", true},
        {"app://localhost/overlay.html?x#y", true},
        {"app://localhost", false},
        {"app://localhost.example/", false},
        {"app://localhost@example.com/", false},
        {"app://other/index.html", false},
        {"http://127.0.0.1:8787/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<script>1</script>", false},
        {"about:blank", false},
        {"about:srcdoc", false},
        {"javascript:alert(1)", false},
        {"dorima://auth?token=t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_own_page(c.uri), c.own);
    }
}

TEST(PagePolicy, ContentSecurityPolicyAllowsOurSchemeAndTheServiceOrigin) {
    struct Case {
        const char* service_url;
        const char* connect;
    };
    // Only scheme, host and port survive; user info, path and query are dropped. A URL that could
    // smuggle in a directive through `;`, or that is not http or https, adds no origin. The
    // closing semicolon in each expected text proves that nothing follows.
    const Case cases[] = {
        {"http://127.0.0.1:8787", "connect-src 'self' http://127.0.0.1:8787;"},
        {"https://service.example/api/v1/", "connect-src 'self' https://service.example;"},
        {"https://user:pw@service.example:8443?x",
         "connect-src 'self' https://service.example:8443;"},
        {"", "connect-src 'self';"},
        {"ftp://files.example", "connect-src 'self';"},
        {"https://a.example; script-src *", "connect-src 'self';"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service_url);
        std::string policy = content_security_policy(c.service_url);
        EXPECT_NE(policy.find(c.connect), std::string::npos) << policy;
        EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'self'; style-src 'self';"))
            << policy;
    }
}

TEST(PagePolicy, BridgeMessagesNeedThePageKey) {
    std::string key = new_page_key();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key, new_page_key());
    EXPECT_EQ(strip_page_key(key + R"({"cmd":"x"})", key), R"({"cmd":"x"})");
    EXPECT_EQ(strip_page_key(R"({"cmd":"x"})", key), std::nullopt);
    EXPECT_EQ(strip_page_key(key.substr(1) + "{}", key), std::nullopt);
    // An empty key matches nothing, although any text begins with the empty string.
    EXPECT_EQ(strip_page_key("{}", ""), std::nullopt);
    EXPECT_NE(page_key_script(key).find(key), std::string::npos);
}

TEST(PagePolicy, ByteArrayEndpointTakesOnlyOurOrigin) {
    EXPECT_TRUE(blob_caller_allowed(""));
    EXPECT_TRUE(blob_caller_allowed("app://localhost"));
    // `null` is the text browsers send for an opaque origin; unlike an absent one it is refused.
    for (const char* origin :
         {"null", "http://127.0.0.1:8787", "app://localhost.example", "file://"}) {
        SCOPED_TRACE(origin);
        EXPECT_FALSE(blob_caller_allowed(origin));
    }
}
