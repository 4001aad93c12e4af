// The secret store on Linux: the Secret Service (gnome-keyring, KWallet…) through libsecret.
// Items carry the attributes service and account and are found again by them alone, so
// items stored by other tools (secret-tool store service app.dorima account auth_token)
// count too.
//
// Every call is asynchronous on a private main context that this thread iterates until the
// answer arrives or the time limit cancels it: a locked collection makes libsecret ask for
// an unlock prompt and, with a display, wait for it forever.
#include "records/keystore.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace dorima {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "app.dorima",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &value;
}

// GLib would start a bus of its own ("autolaunch") when no session bus is given but a
// display is; that bus has no keyring behind it and may bring up a prompt. Only a bus the
// session already has is used.
bool session_bus_known() {
    // "disabled:" is how the shell says there is no bus, so nothing launches one.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string_view(address) != "disabled:";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat info {};
    return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &info) == 0 &&
           S_ISSOCK(info.st_mode);
}

// One asynchronous call in flight. It lives on the heap: when the time limit passes and the
// call has still not reported, it is abandoned and freed by its own late callback.
struct Call {
    GAsyncResult* result = nullptr;
    bool done = false;
    bool abandoned = false;

    static void finished(GObject*, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        if (call->abandoned) {
            delete call;
            return;
        }
        call->result = G_ASYNC_RESULT(g_object_ref(result));
        call->done = true;
    }
};

std::string take_message(GError* error) {
    std::string message = error && error->message ? error->message : "unknown failure";
    if (error)
        g_error_free(error);
    return message;
}

class LibsecretStore : public SecretStore {
  public:
    LibsecretStore(std::chrono::milliseconds time_limit, std::chrono::milliseconds cool_down)
        : time_limit_(time_limit), cool_down_(cool_down), context_(g_main_context_new()) {}
    ~LibsecretStore() override { g_main_context_unref(context_); }

    std::expected<std::optional<std::string>, std::string>
    lookup(std::string_view service, std::string_view account) override {
        std::string service_text(service), account_text(account);
        GError* error = nullptr;
        SecretValue* value = nullptr;
        auto waited = run(
            [&](GCancellable* cancellable, Call* call) {
                // The plain lookup starts it; the binary finish hands back the raw bytes.
                secret_password_lookup(schema(), cancellable, &Call::finished, call, "service",
                                       service_text.c_str(), "account", account_text.c_str(),
                                       nullptr);
            },
            [&](GAsyncResult* result) {
                value = secret_password_lookup_binary_finish(result, &error);
            });
        if (!waited)
            return std::unexpected(waited.error());
        if (error)
            return std::unexpected(take_message(error));
        if (!value)
            return std::optional<std::string>{};
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        std::string secret(data ? data : "", data ? length : 0);
        secret_value_unref(value);
        return std::optional<std::string>{std::move(secret)};
    }

    std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
        if (auto stored = store_once(service, account, secret); !stored)
            return stored;
        // The service replaces only an item with exactly the same attributes, and ours carry
        // the schema name; an item of the same service and account made by another tool
        // stays beside ours, and a lookup may find either. Keep only ours then.
        auto items = count_items(service, account);
        if (!items || *items <= 1)
            return {};
        if (auto removed = remove(service, account); !removed)
            return removed;
        return store_once(service, account, secret);
    }

    std::expected<void, std::string> remove(std::string_view service,
                                            std::string_view account) override {
        std::string service_text(service), account_text(account);
        GError* error = nullptr;
        auto waited = run(
            [&](GCancellable* cancellable, Call* call) {
                secret_password_clear(schema(), cancellable, &Call::finished, call, "service",
                                      service_text.c_str(), "account", account_text.c_str(),
                                      nullptr);
            },
            [&](GAsyncResult* result) { secret_password_clear_finish(result, &error); });
        if (!waited)
            return std::unexpected(waited.error());
        // No such item is not an error: clear then simply reports that nothing was removed.
        if (error)
            return std::unexpected(take_message(error));
        return {};
    }

  private:
    std::expected<unsigned, std::string> count_items(std::string_view service,
                                                     std::string_view account) {
        std::string service_text(service), account_text(account);
        GError* error = nullptr;
        GList* items = nullptr;
        auto waited = run(
            [&](GCancellable* cancellable, Call* call) {
                secret_password_search(schema(), SECRET_SEARCH_ALL, cancellable, &Call::finished,
                                       call, "service", service_text.c_str(), "account",
                                       account_text.c_str(), nullptr);
            },
            [&](GAsyncResult* result) { items = secret_password_search_finish(result, &error); });
        if (!waited)
            return std::unexpected(waited.error());
        if (error)
            return std::unexpected(take_message(error));
        unsigned count = g_list_length(items);
        g_list_free_full(items, g_object_unref);
        return count;
    }

    std::expected<void, std::string> store_once(std::string_view service, std::string_view account,
                                                std::string_view secret) {
        std::string service_text(service), account_text(account);
        std::string label = service_text + " " + account_text;
        SecretValue* value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        auto waited = run(
            [&](GCancellable* cancellable, Call* call) {
                secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value, cancellable, &Call::finished, call, "service",
                                             service_text.c_str(), "account", account_text.c_str(),
                                             nullptr);
            },
            [&](GAsyncResult* result) { secret_password_store_finish(result, &error); });
        secret_value_unref(value);
        if (!waited)
            return std::unexpected(waited.error());
        if (error)
            return std::unexpected(take_message(error));
        return {};
    }

    // Starts the call, then iterates the private context until it reports or the time limit
    // cancels it; a call that ignores the cancellation is abandoned shortly after.
    template <class Start, class Finish>
    std::expected<void, std::string> run(Start start, Finish finish) {
        if (!session_bus_known())
            return std::unexpected(
                std::string("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
        std::lock_guard lock(mutex_);
        // One operation makes several calls in a row (store, search, clear, store again):
        // once the service has kept us waiting, the rest fail at once instead of each
        // waiting out the limit again on the main thread.
        if (timed_out_at_ && std::chrono::steady_clock::now() - *timed_out_at_ < cool_down_)
            return std::unexpected(skipped());
        timed_out_at_.reset();
        g_main_context_push_thread_default(context_);
        GCancellable* cancellable = g_cancellable_new();
        auto* call = new Call;
        start(cancellable, call);

        // At the time limit the call is cancelled; a call that ignores the cancellation is
        // abandoned half a second later.
        bool gave_up = false;
        auto cancel = [&] { g_cancellable_cancel(cancellable); };
        auto stop = [&] { gave_up = true; };
        GSource* limit = attach_timer(time_limit_.count(), cancel);
        GSource* last = attach_timer(time_limit_.count() + 500, stop);
        while (!call->done && !gave_up)
            g_main_context_iteration(context_, TRUE);
        bool cancelled = g_cancellable_is_cancelled(cancellable);
        for (GSource* timer : {limit, last}) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable);

        if (!call->done) {
            call->abandoned = true;
            timed_out_at_ = std::chrono::steady_clock::now();
            return std::unexpected(timed_out());
        }
        // A call that reported after the cancellation says "Operation was cancelled"; say
        // why it was cancelled instead.
        if (!cancelled)
            finish(call->result);
        g_object_unref(call->result);
        delete call;
        if (cancelled) {
            timed_out_at_ = std::chrono::steady_clock::now();
            return std::unexpected(timed_out());
        }
        return {};
    }

    template <class Fire> GSource* attach_timer(gint64 milliseconds, Fire& fire) {
        GSource* timer = g_timeout_source_new(static_cast<guint>(milliseconds));
        g_source_set_callback(
            timer,
            [](gpointer data) {
                (*static_cast<Fire*>(data))();
                return G_SOURCE_REMOVE;
            },
            &fire, nullptr);
        g_source_attach(timer, context_);
        return timer;
    }

    std::string timed_out() const {
        return "no answer from the Secret Service within " + std::to_string(time_limit_.count()) +
               " ms (a locked keyring waiting for its unlock prompt?)";
    }

    std::string skipped() const {
        return "not asked: the Secret Service gave no answer within " +
               std::to_string(time_limit_.count()) + " ms less than " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(cool_down_).count()) +
               " s ago";
    }

    std::chrono::milliseconds time_limit_;
    std::chrono::milliseconds cool_down_;
    std::optional<std::chrono::steady_clock::time_point> timed_out_at_;
    GMainContext* context_;
    std::mutex mutex_;
};

} // namespace

std::shared_ptr<SecretStore> make_platform_secret_store(std::chrono::milliseconds time_limit,
                                                        std::chrono::milliseconds cool_down) {
    return std::make_shared<LibsecretStore>(time_limit, cool_down);
}

} // namespace dorima
