/*
 * Shows a file in the desktop's file manager over the session D-Bus, and falls back to opening the
 * parent folder with its default application. Both attempts name their target by a file URI, and
 * an error is returned only when both fail.
 */
#include "file_manager.h"

#include <gio/gio.h>

namespace shell::detail {

namespace {

std::expected<void, std::string> show_items(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = error ? error->message : "no session bus";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    // The "^as" format reads a C array up to its null entry, so the terminator is required.
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // Released before the reply is examined, so both outcomes drop this reference.
    g_object_unref(bus);
    if (!reply) {
        std::string text = error ? error->message : "no answer";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    g_variant_unref(reply);
    return {};
}

std::string file_uri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

} // namespace

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path) {
    auto shown = show_items(file_uri(path));
    if (shown)
        return {};
    const auto folder = path.parent_path();
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(file_uri(folder).c_str(), nullptr, &error))
        return {};
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    // Carries both reasons, since the first failure is otherwise never reported.
    return std::unexpected("reveal " + path.string() + ": no file manager answered (" +
                           shown.error() + "), and opening the folder failed: " + text);
}

} // namespace shell::detail
