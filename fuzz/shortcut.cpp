// The hotkey's text form: what the page's key picker sends to set_hotkey and what the settings
// file keeps. A combination that parses prints in the canonical form, which parses to the same
// combination and prints the same.
// libFuzzer: -max_len=256
#include "fuzz_support.h"

#include <shell/global_shortcut.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto parsed = shell::parse_shortcut(text);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty());
        return 0;
    }
    FUZZ_CHECK(!parsed->key.empty());
    const std::string canonical = shell::to_string(*parsed);
    auto again = shell::parse_shortcut(canonical);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->key == parsed->key && again->modifiers == parsed->modifiers);
    FUZZ_CHECK(shell::to_string(*again) == canonical);
    FUZZ_CHECK(shell::canonical_key_name(parsed->key) == parsed->key);
    return 0;
}
