// The text form of global shortcuts, and the panel's rounded cut-out.
#include "../src/panel_shape.h"

#include <shell/global_shortcut.h>

#include <gtest/gtest.h>

using namespace shell;

// Each row gives an input, the modifier bits and the canonical key name expected for it. Letter
// case, blanks and tabs around the parts, and repeated modifiers must make no difference: "  Ctrl
// +\tAlt+ Delete " gives ModControl | ModAlt with "Delete", and "Shift+Shift+shift+7" sets
// ModShift once. Cmd, Command and Super share ModSuper, while the spellings that offer either key
// give ModControl.
TEST(ShortcutText, AcceptedCombinations) {
    struct Case {
        const char* text;
        unsigned modifiers;
        const char* key;
    };
    const Case cases[] = {
        {"F5", 0, "F5"},
        {"f12", 0, "F12"},
        {"F35", 0, "F35"},
        {"cmd + shift + k", ModSuper | ModShift, "K"},
        {"Cmd+Shift+K", ModSuper | ModShift, "K"},
        {"CMD+SHIFT+K", ModSuper | ModShift, "K"},
        {"  Ctrl +\tAlt+ Delete ", ModControl | ModAlt, "Delete"},
        {"Control+Option+Super+Command+A", ModControl | ModAlt | ModSuper, "A"},
        {"Shift+Shift+shift+7", ModShift, "7"},
        {"CmdOrCtrl+Space", ModControl, "Space"},
        {"CommandOrControl+Enter", ModControl, "Enter"},
        {"cmdorcontrol+commandorctrl+Tab", ModControl, "Tab"},
        {"Ctrl+Alt+Shift+Cmd+Escape", ModControl | ModAlt | ModShift | ModSuper, "Escape"},
        {"Backspace", 0, "Backspace"},
        {"Shift+Up", ModShift, "Up"}, {"Down", 0, "Down"}, {"Left", 0, "Left"}, {"Right", 0, "Right"},
        {"Home", 0, "Home"}, {"End", 0, "End"}, {"PageUp", 0, "PageUp"}, {"pagedown", 0, "PageDown"},
        {"Ctrl+-", ModControl, "-"}, {"Ctrl+=", ModControl, "="}, {"Alt+[", ModAlt, "["},
        {"Alt+]", ModAlt, "]"}, {"Ctrl+;", ModControl, ";"}, {"Ctrl+'", ModControl, "'"},
        {"Ctrl+`", ModControl, "`"}, {"Ctrl+,", ModControl, ","}, {"Ctrl+.", ModControl, "."},
        {"Ctrl+/", ModControl, "/"}, {"Ctrl+\\", ModControl, "\\"},
        {"Shift+0", ModShift, "0"}, {"Alt+z", ModAlt, "Z"},
        // Web key codes the picker passes through unchanged.
        {"Numpad7", 0, "Numpad7"}, {"Ctrl+NumpadAdd", ModControl, "NumpadAdd"}, {"KeyQ", 0, "Q"},
        {"Digit3", 0, "3"}, {"ArrowLeft", 0, "Left"}, {"Esc", 0, "Escape"}, {"Return", 0, "Enter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_shortcut(c.text);
        // This stops the whole test at the first refused row, because the two checks after it read
        // the parsed value, which a refusal does not have.
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        EXPECT_EQ(parsed->key, c.key);
    }
    // Whole results are compared here, so spellings that mean the same combination must be equal
    // as values.
    EXPECT_EQ(parse_shortcut("cmd + shift + k"), parse_shortcut("CMD+SHIFT+K"));
    EXPECT_EQ(parse_shortcut("Shift+Cmd+K"), parse_shortcut("Cmd+Shift+K")) << "modifier order does not matter";
}

// The messages are compared in full. They quote the input untrimmed, so three blanks come back as
// three blanks. F0 and F36 lie just outside the function keys, F35 being accepted above. In
// "Hyper+Q" the unknown first part is reported, not the Q after it.
TEST(ShortcutText, RefusedCombinationsSayWhyAndQuoteTheInput) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "empty combination ''"},
        {"   ", "empty combination '   '"},
        {"Ctrl++K", "empty key name in 'Ctrl++K'"},
        {"Ctrl+", "empty key name in 'Ctrl+'"},
        {"+K", "empty key name in '+K'"},
        {"K+Shift", "'Shift' follows the key 'K' in 'K+Shift'; the key must come last"},
        {"Ctrl+A+B", "'B' follows the key 'A' in 'Ctrl+A+B'; the key must come last"},
        {"Hyper+Q", "unknown key 'Hyper' in 'Hyper+Q'"},
        {"Ctrl+F0", "unknown key 'F0' in 'Ctrl+F0'"},
        {"F36", "unknown key 'F36' in 'F36'"},
        {"Ctrl+Ж", "unknown key 'Ж' in 'Ctrl+Ж'"},
        {"Ctrl+Shift", "no key after the modifiers in 'Ctrl+Shift'"},
        {"Space Bar", "unknown key 'Space Bar' in 'Space Bar'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_shortcut(c.text);
        // The streamed text is evaluated only when the assertion fails, which is when there is a
        // value to print.
        ASSERT_FALSE(parsed) << to_string(*parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(ShortcutText, DiagnosticFormNamesEveryModifier) {
    // The output order is fixed as Ctrl, Alt, Shift, Super, here the reverse of the input, and Cmd
    // is written as Super.
    EXPECT_EQ(to_string(*parse_shortcut("cmd+shift+alt+ctrl+space")), "Ctrl+Alt+Shift+Super+Space");
    EXPECT_EQ(to_string(*parse_shortcut("f5")), "F5");
}

TEST(PanelShape, RoundedRectangleCoversThePanelAndCutsTheCorners) {
    const int width = 460, height = 122, radius = 24;
    auto rows = detail::rounded_rect(width, height, radius);
    // Rows are contiguous and cover the height exactly.
    int next = 0;
    // Sums the pixels covered, to be compared with the full 460 by 122 rectangle.
    long area = 0;
    for (const auto& r : rows) {
        // next is the first line not yet covered, so a gap or an overlap between two bands shows
        // as a different y.
        EXPECT_EQ(r.y, next);
        // x is the left inset, and the right one must equal it: an inset of 10 needs a width of
        // 440.
        EXPECT_EQ(r.x * 2 + r.width, width) << "symmetric";
        next = r.y + r.height;
        area += long(r.width) * r.height;
    }
    EXPECT_EQ(next, height);
    // The corners lose about (4 - pi) r^2 in all.
    double cut = double(width) * height - double(area);
    // For a radius of 24 the loss is about 0.858 * 576 = 494 pixels. The tolerance of 48 leaves
    // room for curves cut into whole pixels.
    EXPECT_NEAR(cut, (4 - 3.14159265) * radius * radius, radius * 2.0);
    EXPECT_GT(rows.front().x, radius / 2) << "top row is inset";
    EXPECT_EQ(rows.front().y, 0);
    bool full_middle = false;
    for (const auto& r : rows)
        if (r.y <= height / 2 && r.y + r.height > height / 2) full_middle = r.x == 0 && r.width == width;
    EXPECT_TRUE(full_middle);
    // Without rounding all lines are alike and must come as one rectangle, not ten. A panel of no
    // width gives no rectangles.
    EXPECT_EQ(detail::rounded_rect(10, 10, 0), (std::vector<detail::ShapeRect>{{0, 0, 10, 10}}));
    EXPECT_TRUE(detail::rounded_rect(0, 10, 4).empty());
}
