// Reading sway's replies: the focused output and application, and whether a key binding runs us.
#include "desktop/sway_ipc.h"

#include <gtest/gtest.h>

using namespace dorima;
using nlohmann::json;

TEST(SwayIpc, TheFocusedOutputsRectangle) {
    // `rect` is plain JSON so that a row can pass an incomplete rectangle.
    auto output = [](const char* name, bool focused, json rect) {
        return json{{"name", name}, {"focused", focused}, {"rect", rect}};
    };
    json left = {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}};
    // Starts where the left screen ends, at x 1920, and differs in size, so an answer taken from
    // the wrong output cannot match.
    json right = {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 720}};
    struct Case {
        const char* name;
        json reply;
        std::optional<OutputRect> expected;
    };
    // Malformed replies must give no rectangle instead of an exception, which nlohmann's typed
    // getters throw on a mismatch. A missing size and a zero size count the same. In the last row
    // "yes" is not taken as focus, and the search goes on to B.
    const std::vector<Case> cases = {
        {"the second of two", json::array({output("A", false, left), output("B", true, right)}), OutputRect{1920, 0, 1280, 720}},
        {"none focused", json::array({output("A", false, left)}), std::nullopt},
        {"a rectangle without its size", json::array({output("A", true, {{"x", 0}, {"y", 0}})}), std::nullopt},
        {"an empty rectangle", json::array({output("A", true, {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}})}), std::nullopt},
        {"not a list", json{{"success", false}}, std::nullopt},
        {"a focus that is not a boolean", json::array({json{{"focused", "yes"}, {"rect", left}}, output("B", true, right)}),
         OutputRect{1920, 0, 1280, 720}},
    };
    for (const auto& c : cases) EXPECT_EQ(focused_output(c.reply), c.expected) << c.name;
}

TEST(SwayIpc, AKeyBindingThatRunsUs) {
    struct Case {
        const char* config;
        bool binds;
    };
    // Leading spaces, an option before the key and a full path to the program are all accepted,
    // and --press counts as well as --toggle. A commented line, a plain exec without a key and a
    // binding for another program do not count.
    const std::vector<Case> cases = {
        {"output * bg #000000 solid_color\nbindsym F5 exec /opt/dorima/bin/dorima --toggle\n", true},
        {"  bindsym --release Mod4+d exec dorima --press\n", true},
        {"# bindsym F5 exec dorima --toggle\n", false},
        {"exec dorima --toggle\n", false},
        {"bindsym F5 exec other-program\n", false},
    };
    // Each text is wrapped as a reply and unwrapped by config_text first, so the two functions are
    // tested as they work together.
    for (const auto& c : cases) EXPECT_EQ(text_binds_toggle(config_text(json{{"config", c.config}})), c.binds) << c.config;
    // A reply that is not an object gives empty text, not an exception.
    EXPECT_EQ(config_text(json::array()), "");
}

TEST(SwayIpc, TheFilesAConfigurationIncludes) {
    // Patterns come back in file order with their quotes removed but otherwise untouched: the
    // star, the tilde and $HOME are not expanded here. The last line begins with the same letters
    // as the directive, so the keyword has to match as a whole word.
    EXPECT_EQ(included_patterns("include /etc/sway/config.d/*\n  include \"~/.config/sway/keys\"\n"
                                "# include /not/this\ninclude $HOME/x.conf\nincluded_not_a_directive\n"),
              (std::vector<std::string>{"/etc/sway/config.d/*", "~/.config/sway/keys", "$HOME/x.conf"}));
}

TEST(SwayIpc, TheFocusedApplicationsNames) {
    // The shape of sway 1.7's GET_TREE: outputs, workspaces, tiled and floating windows.
    auto window = [](json app_id, json properties, bool focused) {
        // `app_id` and `properties` are JSON so either can be null: the native windows below have
        // only the first, the XWayland one only the second.
        return json{{"type", "con"}, {"focused", focused}, {"app_id", app_id}, {"window_properties", properties},
                    {"nodes", json::array()}, {"floating_nodes", json::array()}};
    };
    auto tree = [](json workspace_focused, json tiled, json floating) {
        json workspace = {{"type", "workspace"}, {"focused", workspace_focused}, {"nodes", tiled},
                          {"floating_nodes", floating}};
        // Windows sit three levels below the root, under an output and a workspace, so the search
        // has to descend through unfocused nodes.
        json output = {{"type", "output"}, {"focused", false}, {"nodes", json::array({workspace})}};
        return json{{"type", "root"}, {"focused", false}, {"nodes", json::array({output})}};
    };
    // The expected names are the instance and then the class, "xterm" before "XTerm"; the title is
    // not among them.
    const json xterm_properties = {{"class", "XTerm"}, {"instance", "xterm"}, {"title", "~"}};
    // Never focused, so in the rows that use it an answer of "foot" would mean the wrong window
    // was picked.
    const json foot = window("foot", nullptr, false);
    struct Case {
        const char* name;
        json tree;
        std::optional<std::vector<std::string>> names;
    };
    // Focus on the workspace itself gives no names, even with a window inside it. In the last row
    // the root's 1 is not taken as true, yet its children are still searched and the focused one
    // is found.
    const std::vector<Case> cases = {
        {"a native window", tree(false, json::array({window("firefox", nullptr, false), window("foot", nullptr, true)}),
                                 json::array()),
         std::vector<std::string>{"foot"}},
        {"an XWayland window", tree(false, json::array({foot, window(nullptr, xterm_properties, true)}), json::array()),
         std::vector<std::string>{"xterm", "XTerm"}},
        {"a floating window", tree(false, json::array({foot}), json::array({window("org.gnome.Ptyxis", nullptr, true)})),
         std::vector<std::string>{"org.gnome.Ptyxis"}},
        {"an empty workspace", tree(true, json::array({foot}), json::array()), std::nullopt},
        {"nothing focused", tree(false, json::array({foot}), json::array()), std::nullopt},
        {"not a tree", json{{"success", false}}, std::nullopt},
        {"a focus that is not a boolean", json{{"focused", 1}, {"nodes", json::array({window("foot", nullptr, true)})}},
         std::vector<std::string>{"foot"}},
    };
    for (const auto& c : cases) EXPECT_EQ(focused_app_names(c.tree), c.names) << c.name;
}

TEST(SwayIpc, TheFocusedWindowsContainer) {
    auto node = [](const char* type, long id, bool focused) {
        return json{{"type", type}, {"id", id}, {"focused", focused}, {"nodes", json::array()},
                    {"floating_nodes", json::array()}};
    };
    // Here the workspace hangs directly from the root, with no output between, so the search
    // cannot rely on a fixed depth. The ids differ from node to node, so an answer shows which
    // node it came from.
    auto workspace = [](json focused, json tiled, json floating) {
        return json{{"type", "root"}, {"id", 1}, {"focused", false},
                    {"nodes", json::array({json{{"type", "workspace"}, {"id", 3}, {"focused", focused},
                                                {"nodes", tiled}, {"floating_nodes", floating}}})}};
    };
    // A focused workspace gives nothing although it has an id, 3. The text "7" is refused, not
    // converted, while the number 7 in the first row is answered.
    const struct {
        const char* name;
        json tree;
        std::optional<long> id;
    } cases[] = {
        {"a tiled window", workspace(false, json::array({node("con", 4, false), node("con", 7, true)}), json::array()), 7},
        {"a floating window", workspace(false, json::array({node("con", 4, false)}),
                                        json::array({node("floating_con", 9, true)})), 9},
        {"an empty workspace", workspace(true, json::array(), json::array()), std::nullopt},
        {"an id that is not a number", workspace(false, json::array({json{{"type", "con"}, {"id", "7"}, {"focused", true}}}),
                                                 json::array()), std::nullopt},
        {"not a tree", json{{"success", false}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(focused_window_id(c.tree), c.id) << c.name;
}
