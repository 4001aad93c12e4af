// Runs inside WebKit's web process: hands the bridge's large byte arrays from the shell to the
// page. A "dorima-bytes" user message (id, a memory file holding the bytes) lands in window.__dorimaBytes (a Map the
// bridge module made) before the reply that refers to it. Read through the app:// scheme, a
// take's WAV arrives 8 KiB at a time and costs about twice as long.
#include <webkit2/webkit-web-extension.h>

#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* message_name = "dorima-bytes";

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), message_name) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!params || !fds || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sh)"))) return TRUE;
    const char* id = nullptr;
    gint32 index = 0;
    g_variant_get(params, "(&sh)", &id, &index);
    int fd = g_unix_fd_list_get(fds, index, nullptr);
    if (fd < 0) return TRUE;
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return TRUE;
    }
    const auto size = static_cast<std::size_t>(st.st_size);

    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSCContext* context = webkit_frame_get_js_context(frame);
    // One copy into the script heap (memory of our own may not back an ArrayBuffer there), read
    // straight from the file: mapping it first costs a fault per page on this path.
    JSCValue* view = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    gsize length = 0;
    bool complete = false;
    if (auto* target = static_cast<char*>(jsc_value_typed_array_get_data(view, &length));
        target && length == size) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = pread(fd, target + done, size - done, static_cast<off_t>(done));
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        complete = done == size;
    }
    close(fd);
    // A short read hands nothing over: the page then fetches the bytes through the scheme.
    JSCValue* map = complete ? jsc_context_get_value(context, "__dorimaBytes") : nullptr;
    if (map && jsc_value_is_object(map)) {
        JSCValue* done = jsc_value_object_invoke_method(map, "set", G_TYPE_STRING, id, JSC_TYPE_VALUE, view,
                                                        G_TYPE_NONE);
        if (done) g_object_unref(done);
    }
    if (map)
        g_object_unref(map);
    g_object_unref(view);
    g_object_unref(context);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
