// The app:// scheme: our pages served from memory, and the bridge's large byte arrays, carried
// by this scheme or as user messages to the page ahead of the reply that names them.
#include "gtk_app.h"
#include "request_body.h"

#include <shell/assets.h>

#include <gio/gunixfdlist.h>
#include <iostream>
#include <sys/mman.h>
#include <unistd.h>

namespace shell::detail {

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkApp*>(data)->serve(request);
}

namespace {
using Headers = std::vector<std::pair<std::string, std::string>>;

// A byte array of the bridge holds whatever a page uploaded: served as bytes that no page may
// run as a script, sniff into a type, or show as a document of our origin.
const Headers opaque_bytes_headers = {{"X-Content-Type-Options", "nosniff"},
                                      {"Content-Disposition", "attachment"},
                                      {"Content-Security-Policy", "sandbox; default-src 'none'"}};

// The body is a text, or a byte array of the bridge (answered without a copy).
template <typename Body>
void finish(WebKitURISchemeRequest* request, Body body, const std::string& mime, int status,
            const Headers& extra) {
    auto* owned = new Body(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<Body*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // Also as a header: without it a response of ours shows pages no type at all.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    for (const auto& [name, value] : extra)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

void GtkApp::serve(WebKitURISchemeRequest* request) {
    auto answer = [&](std::string body, const std::string& mime, int status) {
        finish(request, std::move(body), mime, status,
               Headers{{"Content-Security-Policy", content_policy_}});
    };
    release_heap_later();
    std::string path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (path.empty() || path == "/") path = "/index.html";
    // Byte arrays of the bridge: uploaded by POST, fetched once by GET, by our pages only, each
    // view from its own store.
    if (path == "/__blob" || path.starts_with("/__blob/")) {
        auto bytes_answer = [&](auto body, int status) {
            finish(request, std::move(body), "application/octet-stream", status,
                   opaque_bytes_headers);
        };
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* request_origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        const std::string* label = label_of(webkit_uri_scheme_request_get_web_view(request));
        if (!label || !detail::blob_caller_allowed(request_origin ? request_origin : "")) {
            bytes_answer(std::string("forbidden"), 403);
            return;
        }
        detail::BlobStore& blobs = blobs_.of(*label);
        if (path == "/__blob" && method && std::string(method) == "POST") {
            GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
            auto bytes = body ? detail::read_body(body, detail::blob_size_limit) : std::string();
            if (body) g_object_unref(body);
            if (!bytes) {
                std::cerr << "[shell] byte array upload refused: " << bytes.error().text << "\n";
                bytes_answer(bytes.error().text, bytes.error().status);
                return;
            }
            auto id = blobs.upload(detail::BlobStore::Bytes(bytes->begin(), bytes->end()));
            if (!id) {
                std::cerr << "[shell] byte array upload refused: too many unclaimed\n";
                bytes_answer(std::string("too many unclaimed byte arrays"), 429);
                return;
            }
            bytes_answer(std::move(*id), 200);
            sweep_blobs_later();
            return;
        }
        const std::string id = path.starts_with("/__blob/") ? path.substr(8) : std::string();
        if (auto bytes = blobs.take(id)) {
            blobs.hold(id, *bytes);
            sweep_blobs_later();
            bytes_answer(std::move(*bytes), 200);
        } else if (auto sent = blobs.take_held(id)) {
            // Sent as a message that did not reach the page: the kept copy it is, once.
            bytes_answer(std::move(*sent), 200);
        } else
            bytes_answer(std::string("not found"), 404);
        return;
    }
    if (auto asset = load_asset(path)) {
        answer(std::move(asset->bytes), asset->mime, 200);
        return;
    }
    answer("not found", "text/plain", 404);
}

// The bytes ride in a memory file: the message itself stays a few bytes.
void GtkApp::send_bytes(WebKitWebView* view, const std::string& id,
                        const detail::BlobStore::Bytes& bytes) {
    int fd = memfd_create("dorima-bytes", MFD_CLOEXEC);
    if (fd < 0)
        return;
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1); // takes the descriptor
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        "dorima-bytes", g_variant_new("(sh)", id.c_str(), 0), fds);
    g_object_unref(fds);
    webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
}

void GtkApp::answer_message(const std::string& label, const std::string& answer,
                            WebKitScriptMessageReply* reply, JSCContext* context) {
    // Large byte arrays go ahead of the reply as user messages where the page can take them.
    if (extension_loaded_) {
        if (auto* w = find(label)) {
            detail::BlobStore& blobs = blobs_.of(label);
            auto fresh = blobs.take_fresh();
            if (!fresh.empty()) release_heap_later();
            for (const auto& id : fresh) {
                auto bytes = blobs.take(id);
                if (!bytes) continue;
                send_bytes(w->view, id, *bytes);
                // Sent back unchanged, the page refers to this copy instead of uploading it;
                // a message that failed leaves the page to fetch it from here.
                blobs.hold(id, std::move(*bytes));
                sweep_blobs_later();
            }
        }
    }
    JSCValue* value = jsc_value_new_string(context, answer.c_str());
    if (value) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, "bridge: no script context");
    }
}

// Uploads that no message claims, and copies the page never refers to, are dropped once
// their lifetime is over (looked at as often as the shorter lifetime asks).
void GtkApp::sweep_blobs_later() {
    if (sweep_source_) return;
    sweep_source_ = g_timeout_add_seconds(
        static_cast<guint>(std::min(detail::blob_lifetime, detail::held_lifetime).count()) + 1,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkApp*>(data);
            self->sweep_source_ = 0;
            self->blobs_.drop_expired();
            if (self->blobs_.size() > 0)
                self->sweep_blobs_later();
            return G_SOURCE_REMOVE;
        },
        this);
}

} // namespace shell::detail
