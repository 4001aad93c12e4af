// Navigation policy of the web views: the only pages they show are our own.
#include "gtk_app.h"

#include <iostream>

namespace shell::detail {

// Our pages stay ours: other navigations, in the top frame or a subframe, and new windows are
// refused, whether a script, a link or a drop asked for them.
gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && detail::is_own_page(uri)) return FALSE;
    }
    // The scheme only: a refused address may carry a token.
    std::cerr << "[shell] " << (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window" : "navigation")
              << " refused\n";
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

} // namespace shell::detail
