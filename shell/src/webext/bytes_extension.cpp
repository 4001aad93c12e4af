// Runs inside WebKit's web process: moves the bridge's large byte arrays between the page and
// the shell as user messages, which carry bytes in one piece. Through the bridge's own JSON
// text or the app:// scheme (read 8 KiB at a time) a take's WAV costs hundreds of ms.
//
// page -> shell: window.__dorimaSendBytes(id, uint8array) posts the bytes under `id`; the
//                command that refers to {"$blob": id} follows on the same connection.
// shell -> page: a "dorima-bytes" message (id, bytes) lands in window.__dorimaBytes (a Map
//                the bridge module made) before the reply that refers to it.
#include <webkit2/webkit-web-extension.h>

#include <cstring>

namespace {

constexpr const char* message_name = "dorima-bytes";

GVariant* bytes_message(const char* id, const void* data, gsize size) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
    return g_variant_new("(s@ay)", id, bytes);
}

gboolean send_bytes(const char* id, JSCValue* array, gpointer data) {
    auto* page = static_cast<WebKitWebPage*>(data);
    if (!id || !jsc_value_is_typed_array(array)) return FALSE;
    gsize size = 0;
    const void* bytes = jsc_value_typed_array_get_data(array, &size);
    WebKitUserMessage* message = webkit_user_message_new(message_name, bytes_message(id, bytes, size));
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
    return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* function = jsc_value_new_function(context, "__dorimaSendBytes", G_CALLBACK(send_bytes), page,
                                                nullptr, G_TYPE_BOOLEAN, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
    jsc_context_set_value(context, "__dorimaSendBytes", function);
    g_object_unref(function);
    g_object_unref(context);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), message_name) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(say)"))) return TRUE;
    const char* id = nullptr;
    GVariant* bytes = nullptr;
    g_variant_get(params, "(&s@ay)", &id, &bytes);
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);

    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSCContext* context = webkit_frame_get_js_context(frame);
    // One copy into the script heap (memory of our own may not back an ArrayBuffer there).
    JSCValue* view = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    gsize length = 0;
    if (void* target = jsc_value_typed_array_get_data(view, &length); target && length == size)
        std::memcpy(target, data, size);
    g_variant_unref(bytes);
    JSCValue* map = jsc_context_get_value(context, "__dorimaBytes");
    if (jsc_value_is_object(map)) {
        JSCValue* done = jsc_value_object_invoke_method(map, "set", G_TYPE_STRING, id, JSC_TYPE_VALUE, view,
                                                        G_TYPE_NONE);
        if (done) g_object_unref(done);
    }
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
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
