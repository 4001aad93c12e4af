/*
 * Reads and writes the user's settings as one JSON object in the data directory. Loading goes from
 * path to text to parse and answers a failure at any step with default settings; saving goes
 * through path, directory, serialize and file replacement, and returns the first failure. No
 * settings are held between calls, so a change means load, alter and save, as set_style does.
 */
#include "records/settings.h"

#include "records/files.h"
#include "records/json_record.h"

#include <algorithm>
#include <array>
#include <iostream>

namespace dorima::settings {

namespace {

// The size is written out and must follow the list: with one name removed and 7 left, the last
// element would be an empty string and is_style_key("") would become true.
constexpr std::array<std::string_view, 7> style_keys = {"clean",    "business", "casual", "brief",
                                                        "telegram", "email",    "task"};

void log_line(const std::string& line) {
    std::cerr << line + "\n" << std::flush;
}

// An absent value is written as JSON null, so the key itself is in the file either way.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

// Has to be one of style_keys, otherwise set_style would refuse to bring the default back.
std::string_view default_style() {
    return "clean";
}

bool is_hotkey_mode(std::string_view mode) { return mode == "toggle" || mode == "hold"; }

// Compares the whole text exactly: "ctrl+shift+v" passes, "shift+ctrl+v" and "Ctrl+V" do not.
bool is_paste_chord(std::string_view chord) {
    return chord == "auto" || chord == "ctrl+v" || chord == "ctrl+shift+v" || chord == "shift+insert";
}

bool is_style_key(std::string_view style) {
    return std::ranges::find(style_keys, style) != style_keys.end();
}

std::expected<std::filesystem::path, std::string>
settings_path(const std::filesystem::path& data_dir) {
    // Without this test an empty directory would yield the relative path "settings.json", which
    // means the process's current directory.
    if (data_dir.empty())
        return std::unexpected(std::string("app_data_dir: no per-user data directory is known"));
    return data_dir / "settings.json";
}

std::expected<Settings, std::string> parse(std::string_view text) {
    auto object = json_record::read_object(text);
    if (!object)
        return std::unexpected(object.error());
    Settings settings;
    // Read without looking for the key first, unlike style; an error here rejects the whole text,
    // and load then returns defaults.
    auto hotkey = object->string("hotkey");
    if (!hotkey)
        return std::unexpected(hotkey.error());
    settings.hotkey = *hotkey;
    // A missing style keeps the default. The name is not checked against style_keys here, only in
    // set_style.
    if (object->find("style")) {
        auto style = object->string("style");
        if (!style)
            return std::unexpected(style.error());
        settings.style = *style;
    }
    // Options added later: a value this version does not know leaves the default, so an odd
    // field never costs the user the hotkey or the session kept beside it.
    if (auto* mode = object->find("hotkey_mode"); mode && mode->kind == json_record::Value::Kind::String &&
                                                     is_hotkey_mode(mode->text))
        settings.hotkey_mode = mode->text;
    if (auto* chord = object->find("paste_chord"); chord && chord->kind == json_record::Value::Kind::String &&
                                                      is_paste_chord(chord->text))
        settings.paste_chord = chord->text;
    // Only a JSON boolean counts, and its value arrives in the integer field; the string "false"
    // leaves the default in place.
    if (auto* restore = object->find("restore_clipboard"); restore && restore->kind == json_record::Value::Kind::Boolean)
        settings.restore_clipboard = restore->integer != 0;
    auto token = object->optional_string("auth_token");
    if (!token)
        return std::unexpected(token.error());
    settings.auth_token = *token;
    auto email = object->optional_string("auth_email");
    if (!email)
        return std::unexpected(email.error());
    settings.auth_email = *email;
    return settings;
}

std::expected<std::string, std::string> serialize(const Settings& settings) {
    // The ordered type keeps keys in the order they are assigned below; the plain json type would
    // sort them by name.
    nlohmann::ordered_json object;
    object["hotkey"] = settings.hotkey;
    object["style"] = settings.style;
    object["auth_token"] = optional_text(settings.auth_token);
    object["auth_email"] = optional_text(settings.auth_email);
    object["hotkey_mode"] = settings.hotkey_mode;
    object["paste_chord"] = settings.paste_chord;
    object["restore_clipboard"] = settings.restore_clipboard;
    return json_record::write_object(object);
}

Settings load(const std::filesystem::path& data_dir) {
    auto path = settings_path(data_dir);
    if (!path)
        return {};
    // A file that cannot be read, as before the first save, gives defaults without a log line;
    // only a parse failure is reported.
    auto text = files::read_text(*path);
    if (!text)
        return {};
    auto settings = parse(*text);
    if (!settings) {
        log_line("[settings] failed to parse, using defaults: " + settings.error());
        return {};
    }
    return *settings;
}

std::expected<void, std::string> save(const std::filesystem::path& data_dir,
                                      const Settings& settings) {
    auto path = settings_path(data_dir);
    if (!path)
        return std::unexpected(path.error());
    if (path->has_parent_path()) {
        if (auto made = files::create_private_dirs(path->parent_path()); !made)
            return std::unexpected("create dir: " + made.error());
    }
    // Serialized completely before the file is touched, so an error here leaves the previous
    // settings on disk.
    auto bytes = serialize(settings);
    if (!bytes)
        return std::unexpected("serialize: " + bytes.error());
    if (auto written = files::replace_file(*path, *bytes); !written)
        return std::unexpected("write " + files::quoted(*path) + ": " + written.error());
    return {};
}

std::expected<void, std::string> set_style(const std::filesystem::path& data_dir,
                                           std::string_view style) {
    // Checked before anything is loaded or written, so an unknown name leaves the file alone.
    if (!is_style_key(style))
        return std::unexpected("unknown style '" + std::string(style) + "'");
    Settings settings = load(data_dir);
    settings.style = std::string(style);
    if (auto saved = save(data_dir, settings); !saved)
        return saved;
    log_line("[settings] style set to " + std::string(style));
    return {};
}

} // namespace dorima::settings
