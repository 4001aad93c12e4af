#pragma once
// The settings file: the hotkey, the processing style and the mirror of the session, in
// "settings.json" inside the application data directory. No copy is kept in memory:
// every reader loads the file afresh, every writer loads, changes one part and saves.
// Called on the main thread only, so no two load–change–save sequences overlap.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dorima::settings {

struct Settings {
    std::string hotkey = "F5";
    std::string style = "clean";
    std::optional<std::string> auth_token;
    std::optional<std::string> auth_email;
    // "toggle": a press starts, the next one stops; "hold": the take runs while the key is held.
    std::string hotkey_mode = "toggle";
    // The paste keys: "auto" (Ctrl+V, terminals their own), "ctrl+v", "ctrl+shift+v", "shift+insert".
    std::string paste_chord = "auto";
    // After a confirmed paste, the clipboard's earlier contents are put back.
    bool restore_clipboard = true;

    bool operator==(const Settings&) const = default;
};

std::string_view default_style();

// The processing styles a user may choose, exactly as the service knows them.
bool is_style_key(std::string_view style);

bool is_hotkey_mode(std::string_view mode);
bool is_paste_chord(std::string_view chord);

// "settings.json" inside the data directory, or "app_data_dir: " and the cause.
std::expected<std::filesystem::path, std::string>
settings_path(const std::filesystem::path& data_dir);

// The file's text as a record; the error is the reader's message with line and column.
std::expected<Settings, std::string> parse(std::string_view text);

// The exact bytes the file holds for a record; fails only on text that is not UTF-8.
std::expected<std::string, std::string> serialize(const Settings& settings);

// Never fails: a missing, unreadable or broken file gives the defaults. Only a file that
// does not parse is logged.
Settings load(const std::filesystem::path& data_dir);

// Errors: "app_data_dir: …", "create dir: …", "serialize: …", "write \"<path>\": …".
// The file is replaced atomically and readable by its owner only.
std::expected<void, std::string> save(const std::filesystem::path& data_dir,
                                      const Settings& settings);

// Fails with "unknown style '<style>'" before touching the file, or with save's error.
std::expected<void, std::string> set_style(const std::filesystem::path& data_dir,
                                           std::string_view style);

} // namespace dorima::settings
