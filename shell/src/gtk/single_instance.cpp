/*
 * Makes one running process the instance for an identifier and passes the arguments and working
 * directory of later launches to it. A launch first tries to own the identifier as a name on the
 * session bus; when the bus is absent or fails, a file lock decides and a Unix socket beside it
 * carries the message. Claiming yields a guard for the winner, a null guard for a launch that
 * handed over, or an error. Bus calls and socket reads both end in the same callback, which the
 * guard's destruction cuts off. The rest finds the bus address and blanks links in the process's
 * argument memory.
 */
#include "single_instance.h"

#include <shell/instance.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace shell::detail {

namespace {

using Json = nlohmann::json;
// Both ends use these constants: the instance registers its object under them and call_handover
// addresses them, so a change here stops old and new processes from reaching each other.
constexpr const char* object_path = "/app/dorima/Instance";
constexpr const char* interface_name = "app.dorima.Instance";
// GDBus checks incoming calls against this description, so on_bus_call can unpack its parameters
// without testing their types. The interface name here has to equal interface_name, and the
// argument types have to match the tuple built in call_handover.
constexpr const char* introspection = R"(<node><interface name="app.dorima.Instance">
  <method name="Handover"><arg type="as" name="args" direction="in"/><arg type="s" name="cwd" direction="in"/></method>
</interface></node>)";

// Takes ownership of the error and frees it, so a caller has to finish examining the error before
// calling this. Null is accepted and gives a generic text.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Owns the connection, the registration and the heap-allocated callback. There is no explicit
// release of the bus name: the bus drops it when the connection that owns it goes away.
class BusGuard final : public InstanceGuard {
public:
    BusGuard(GDBusConnection* connection, guint registration, std::function<void(Handover)>* callback)
        : connection_(connection), registration_(registration), callback_(callback) {}
    // Unregistering comes before the delete because the registration holds the bare callback
    // pointer that on_bus_call dereferences.
    ~BusGuard() override {
        g_dbus_connection_unregister_object(connection_, registration_);
        g_object_unref(connection_);
        delete callback_;
    }

private:
    GDBusConnection* connection_;
    guint registration_;
    std::function<void(Handover)>* callback_;
};

void on_bus_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    if (std::strcmp(method, "Handover") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    Handover handover;
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    // The iterator is ours to free, while cwd and each arg only point into parameters. They are
    // copied into the Handover before the invocation is answered, since answering gives up the
    // invocation that keeps them alive.
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg)) handover.args.emplace_back(arg);
    g_variant_iter_free(iter);
    handover.cwd = cwd ? cwd : "";
    // Replies before running the callback, so the waiting launch is released at once and does not
    // spend its timeout on whatever the callback does. A reply therefore means received, not acted
    // upon.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    (*static_cast<std::function<void(Handover)>*>(data))(std::move(handover));
}

// Opens a connection of its own instead of the process-wide shared one, so the guard can drop it,
// and the name with it, without disturbing other bus users in the process.
GDBusConnection* connect_bus(const std::string& address, GError** error) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

// The running instance's Handover method; the reply, or null with `error` set.
GVariant* call_handover(GDBusConnection* connection, const std::string& identifier, const Handover& mine,
                        GDBusCallFlags flags, int timeout_ms, GError** error) {
    // The tuple type (ass) reads as an array of strings followed by one string. g_variant_new
    // consumes the builder, and the call consumes the resulting floating variant, so neither is
    // freed here.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& a : mine.args) g_variant_builder_add(&args, "s", a.c_str());
    return g_dbus_connection_call_sync(connection, identifier.c_str(), object_path, interface_name, "Handover",
                                       g_variant_new("(ass)", &args, mine.cwd.c_str()), nullptr, flags,
                                       timeout_ms, nullptr, error);
}

// A guard means this process now owns the name; a null guard means another process does and has
// accepted the handover. An error leaves nothing registered, which lets the caller fall back to
// the socket.
std::expected<std::unique_ptr<InstanceGuard>, std::string>
claim_on_bus(const std::string& address, const std::string& identifier, const Handover& mine,
             std::function<void(Handover)> on_handover) {
    GError* error = nullptr;
    GDBusConnection* connection = connect_bus(address, &error);
    if (!connection) return std::unexpected("session bus: " + take_error(error));

    // Register the object before owning the name, so a later launch never finds a name
    // without the object behind it.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{on_bus_call, nullptr, nullptr, {}};
    // Registered without a free function, so the pointer stays ours: it is deleted by hand if
    // registration fails and by BusGuard on every later path.
    auto* callback = new std::function<void(Handover)>(std::move(on_handover));
    guint registration = g_dbus_connection_register_object(connection, object_path, node->interfaces[0],
                                                           &vtable, callback, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!registration) {
        delete callback;
        g_object_unref(connection);
        return std::unexpected("register instance object: " + take_error(error));
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", identifier.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        // Used here as a scope guard: the return value is built first, then its destructor
        // unregisters the object, drops the connection and deletes the callback.
        BusGuard cleanup(connection, registration, callback);
        return std::unexpected("RequestName: " + take_error(error));
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // With DO_NOT_QUEUE a taken name is answered at once, with 3, and this process does not wait
    // in line for it. Such a reply falls through to the handover below.
    if (result == 1 /* PRIMARY_OWNER */ || result == 4 /* ALREADY_OWNER */)
        return std::make_unique<BusGuard>(connection, registration, callback);

    // Someone else owns the name: hand over and step aside.
    reply = call_handover(connection, identifier, mine, G_DBUS_CALL_FLAGS_NONE, 10000, &error);
    // Created only after the call, which still needs the connection; from here it cleans up on
    // both the failed and the successful return.
    BusGuard cleanup(connection, registration, callback);
    if (!reply) return std::unexpected("hand over to the running instance: " + take_error(error));
    g_variant_unref(reply);
    return std::unique_ptr<InstanceGuard>{};
}

// Only when an instance owns the name: a launch that carries a command never becomes one.
std::expected<bool, std::string> hand_over_on_bus(const std::string& address, const std::string& identifier,
                                                  const Handover& mine) {
    GError* error = nullptr;
    GDBusConnection* connection = connect_bus(address, &error);
    if (!connection) return std::unexpected("session bus: " + take_error(error));
    // Without NO_AUTO_START the bus could launch a service registered for this name, and the call
    // would then start an instance instead of only looking for one.
    GVariant* reply = call_handover(connection, identifier, mine, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, &error);
    g_object_unref(connection);
    if (reply) {
        g_variant_unref(reply);
        return true;
    }
    // These two errors mean that the name has no owner, which is an ordinary false. Other
    // failures, such as a timeout, stay errors because an instance may exist. The test precedes
    // take_error, which frees the error.
    bool nobody = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    std::string text = take_error(error);
    if (nobody) return false;
    return std::unexpected("hand over to the running instance: " + text);
}

// Without a bus: whoever holds the lock is the instance; it listens on a socket beside it.
// Handovers are read without blocking the main loop, each within a time limit and a size cap:
// a client that connects and says nothing must not hold up the window or the hotkey.
constexpr std::size_t max_handover_bytes = 64 * 1024;
constexpr guint handover_time_limit_ms = 2000;

// Shared by the guard, the signal handler and every Incoming, so a read that ends after the guard
// is gone still finds valid memory and an empty on_handover.
struct SocketListener {
    std::function<void(Handover)> on_handover; // emptied when the guard goes
    std::set<GCancellable*> pending;           // reads in flight
};

class SocketGuard final : public InstanceGuard {
public:
  SocketGuard(int lock_fd, GSocketService* service, std::shared_ptr<SocketListener> listener)
      : lock_fd_(lock_fd), service_(service), listener_(std::move(listener)) {}
  // The service is stopped and dropped before the lock is released, so the next owner of the lock
  // does not meet a listener still accepting. The socket file stays behind; the next claim unlinks
  // it while holding the lock.
  ~SocketGuard() override {
      g_socket_service_stop(service_);
      g_object_unref(service_);
      close(lock_fd_);
      // Reads still in flight end with nobody to tell.
      listener_->on_handover = nullptr;
      // Cancelling only makes the reads fail later on the main loop, where finish erases them from
      // pending, so the set does not change during this loop.
      for (GCancellable* read : listener_->pending)
          g_cancellable_cancel(read);
    }

private:
    int lock_fd_;
    GSocketService* service_;
    std::shared_ptr<SocketListener> listener_;
};

// A relative or empty XDG_RUNTIME_DIR is ignored. For identifier demo and uid 1000 the result is
// /run/user/1000/demo when the variable is /run/user/1000, and /tmp/demo-1000 when it is unset;
// the uid keeps users apart in the shared directory.
std::filesystem::path runtime_dir(const std::string& identifier) {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/')
        return std::filesystem::path(run) / identifier;
    return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(getuid()));
}

std::expected<void, std::string> private_dir(const std::filesystem::path& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("mkdir " + dir.string() + ": " + std::strerror(errno));
    // An existing directory is accepted by mkdir's EEXIST, so its properties are checked here.
    // lstat looks at the entry itself; stat would follow a symbolic link and report on its target.
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0)
        return std::unexpected("lstat " + dir.string() + ": " + std::strerror(errno));
    // Under /tmp anybody could have made it first, and whoever listens in it would be handed
    // the sign-in links of later launches: only our own private directory will do.
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %03o", st.st_mode & 0777);
    // The first failed test gives the reason, and an empty text means accepted. Mode 0700 passes,
    // since 0700 & 077 is 0; mode 0755 leaves 055 and is refused as "mode 755".
    std::string why = S_ISLNK(st.st_mode)       ? "a symbolic link"
                      : !S_ISDIR(st.st_mode)    ? "not a directory"
                      : st.st_uid != getuid()   ? "owned by uid " + std::to_string(st.st_uid)
                      : (st.st_mode & 077) != 0 ? mode
                                                : "";
    if (!why.empty())
        return std::unexpected(dir.string() + " is not a private directory of this user (" + why +
                               "); someone else may own it, so no instance is looked for there");
    return {};
}

// One connection of a later launch, read on the main loop until it ends.
struct Incoming {
    std::shared_ptr<SocketListener> listener;
    // An owned reference, released in finish. The object deletes itself there, so after finish has
    // run nothing may touch it.
    GSocketConnection* connection;
    GCancellable* cancellable = g_cancellable_new();
    guint timer = 0;
    std::string text;
    char buffer[4096];
};

// Expects an object such as {"args":["a","b"],"cwd":"/home"}. Parsing does not throw: text that is
// malformed or cut short gives a discarded value, which is not an object, and is dropped. Entries
// of args that are not strings are skipped, and a missing cwd stays empty. The caller has checked
// that on_handover is set.
void deliver(SocketListener& listener, const std::string& text) {
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message.at("args").is_array())
        return;
    Handover handover;
    for (const auto& a : message.at("args"))
        if (a.is_string())
            handover.args.push_back(a.get<std::string>());
    if (message.contains("cwd") && message.at("cwd").is_string())
        handover.cwd = message.at("cwd");
    listener.on_handover(std::move(handover));
}

// Ends a connection; a complete message (the client closed its end) is handed over.
void finish(Incoming* in, bool complete) {
    // A timer left running would fire later with a pointer to the deleted Incoming.
    if (in->timer)
        g_source_remove(in->timer);
    in->listener->pending.erase(in->cancellable);
    g_io_stream_close(G_IO_STREAM(in->connection), nullptr, nullptr);
    g_object_unref(in->connection);
    g_object_unref(in->cancellable);
    // The guard may have gone while the read was in flight, and calling an empty std::function
    // would throw.
    if (complete && in->listener->on_handover)
        deliver(*in->listener, in->text);
    delete in;
}

void read_more(Incoming* in);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* in = static_cast<Incoming*>(data);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (n < 0)
        return finish(in, false); // failed, or cancelled at the time limit
    if (n == 0)
        return finish(in, true);
    in->text.append(in->buffer, static_cast<std::size_t>(n));
    // Exactly 65536 bytes still pass and 65537 do not. As a read adds at most 4096 bytes, the text
    // cannot grow beyond 69632 before the connection is dropped.
    if (in->text.size() > max_handover_bytes)
        return finish(in, false);
    read_more(in);
}

// Starts one read, and on_read starts the next only after copying the bytes out, so the single
// buffer has one user at a time. The Incoming must outlive the pending read, which is why timeouts
// and the guard cancel it instead of deleting it.
void read_more(Incoming* in) {
    GInputStream* stream = g_io_stream_get_input_stream(G_IO_STREAM(in->connection));
    g_input_stream_read_async(stream, in->buffer, sizeof in->buffer, G_PRIORITY_DEFAULT,
                              in->cancellable, on_read, in);
}

gboolean on_socket_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                            gpointer data) {
    // The signal only lends the connection, so a reference is taken to keep it open after the
    // handler returns.
    auto* in = new Incoming{*static_cast<std::shared_ptr<SocketListener>*>(data),
                            G_SOCKET_CONNECTION(g_object_ref(connection))};
    in->listener->pending.insert(in->cancellable);
    in->timer = g_timeout_add(
        handover_time_limit_ms,
        [](gpointer d) -> gboolean {
            auto* late = static_cast<Incoming*>(d);
            // Returning G_SOURCE_REMOVE destroys this source, so the id is cleared first to keep
            // finish from removing it again. Cancelling makes the read fail, and on_read then
            // frees the Incoming. The limit covers the whole message, not each read.
            late->timer = 0;
            g_cancellable_cancel(late->cancellable);
            return G_SOURCE_REMOVE;
        },
        in);
    read_more(in);
    return TRUE;
}

// One handover written to the running instance's socket; the cause when it could not be.
std::expected<void, std::string> send_handover(const std::filesystem::path& socket_path, const Handover& mine) {
    // Arguments are bytes (a file name need not be UTF-8); JSON text must be UTF-8, so a bad
    // byte goes over as U+FFFD rather than failing the launch.
    std::string text = Json{{"args", mine.args}, {"cwd", mine.cwd}}.dump(-1, ' ', false,
                                                                        Json::error_handler_t::replace);
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
    GError* error = nullptr;
    GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
    g_object_unref(address);
    g_object_unref(client);
    if (!connection) return std::unexpected(take_error(error));
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    // The message has no length or end mark: closing the connection is what tells the reader it is
    // complete. No answer comes back, so success means that the bytes were written, not that the
    // instance has acted on them.
    bool written = g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, &error);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    if (!written) return std::unexpected(take_error(error));
    return {};
}

// The directory is checked before anything in it is opened, because both the lock and the socket
// rely on other users having no access to it.
std::expected<std::unique_ptr<InstanceGuard>, std::string>
claim_with_socket(const std::string& identifier, const Handover& mine,
                  std::function<void(Handover)> on_handover) {
    auto dir = runtime_dir(identifier);
    if (auto ok = private_dir(dir); !ok) return std::unexpected(ok.error());
    auto socket_path = dir / "instance.sock";
    int lock_fd = open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return std::unexpected(std::string("open instance lock: ") + std::strerror(errno));

    // The kernel drops the lock when its holder dies, so a crash cannot leave it taken, unlike the
    // socket file. The descriptor stays open inside SocketGuard for as long as this process is the
    // instance.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        // Binding fails while the path exists. Holding the lock is what makes the removal right:
        // without it this could delete the socket of a live instance.
        unlink(socket_path.c_str()); // left by an instance that died
        GSocketService* service = g_socket_service_new();
        GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
        GError* error = nullptr;
        bool added = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                   G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
        g_object_unref(address);
        if (!added) {
            g_object_unref(service);
            close(lock_fd);
            return std::unexpected("listen on " + socket_path.string() + ": " + take_error(error));
        }
        auto listener =
            std::make_shared<SocketListener>(SocketListener{std::move(on_handover), {}});
        // The handler gets its own heap-allocated shared_ptr, and the closure's destroy function
        // deletes it when the signal is disconnected or the service is finalized.
        g_signal_connect_data(
            service, "incoming", G_CALLBACK(on_socket_incoming),
            new std::shared_ptr<SocketListener>(listener),
            [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<SocketListener>*>(d); },
            GConnectFlags(0));
        g_socket_service_start(service);
        return std::make_unique<SocketGuard>(lock_fd, service, listener);
    }
    close(lock_fd);

    // The running instance may still be setting up its socket: try for a few seconds.
    std::string last_error = "no answer";
    // Up to 50 tries with 100 ms after each failure, so about 5 seconds of waiting besides the
    // time spent connecting. The lock is not tried again, so this launch does not take over if the
    // holder exits meanwhile.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto sent = send_handover(socket_path, mine);
        if (sent) return std::unique_ptr<InstanceGuard>{};
        last_error = sent.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unexpected("hand over to the running instance: " + last_error);
}

// True when delivered, false when nobody runs, an error when the lock is held but the message
// could not be sent.
std::expected<bool, std::string> hand_over_on_socket(const std::string& identifier, const Handover& mine) {
    auto dir = runtime_dir(identifier);
    if (auto ok = private_dir(dir); !ok) return std::unexpected(ok.error());
    // No O_CREAT: a missing lock file already shows that no instance has claimed this directory.
    int lock_fd = open((dir / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock_fd < 0) return false;
    // The lock is free: nobody runs (and we must not become the instance by holding it).
    bool free = flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    close(lock_fd);
    if (free) return false;
    // One attempt only, without the retries of claim_with_socket, so an instance that holds the
    // lock but does not listen yet gives an error.
    auto sent = send_handover(dir / "instance.sock", mine);
    if (!sent) return std::unexpected("hand over to the running instance: " + sent.error());
    return true;
}

} // namespace

// Overwrites matching arguments in place, so that they no longer show in the process's command
// line, and returns how many. The argv strings are this same memory: copy the arguments that are
// still needed before calling.
std::size_t wipe_launch_links(const std::vector<std::string>& schemes) {
    // Fields 48 and 49 of /proc/self/stat bound the argument strings; the name before them
    // is in parentheses and may hold spaces.
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last parenthesis, because the program name may itself contain one.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close_paren + 1));
    std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
    // Splitting starts after the name, so index 0 is field 3, and fields 48 and 49 sit at 45 and
    // 46; hence at least 47 entries are needed.
    if (after_name.size() < 47)
        return 0;
    auto* at = reinterpret_cast<char*>(std::stoull(after_name[45]));
    auto* end = reinterpret_cast<char*>(std::stoull(after_name[46]));
    std::size_t wiped = 0;
    for (bool program = true; at < end; program = false) {
        // Bounded by end, so a last string without a terminator is not read past the argument
        // area.
        std::size_t length = strnlen(at, static_cast<std::size_t>(end - at));
        std::string_view arg(at, length);
        // The colon is part of the match: scheme demo covers demo:abc but not demos:abc. The
        // comparison is case-sensitive.
        bool link = std::ranges::any_of(
            schemes, [&](const std::string& s) { return arg.starts_with(s + ":"); });
        if (!program && link) {
            // The terminators stay: with the last one gone the kernel would read on into the
            // environment.
            explicit_bzero(at, length);
            ++wiped;
        }
        at += length + 1;
    }
    return wiped;
}

// Written to the environment to record that there is no bus, and read back by session_bus_address
// as an empty address.
constexpr const char* no_bus = "disabled:";

// An address in the environment wins, and an empty variable counts as unset. Otherwise the bus
// socket in the runtime directory is used if it exists: /run/user/1000 gives
// unix:path=/run/user/1000/bus. Empty means no bus.
std::string session_bus_address() {
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env)
        return std::string_view(env) == no_bus ? std::string() : std::string(env);
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        auto bus = std::filesystem::path(run) / "bus";
        struct stat st{};
        if (stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // Some characters that are valid in a path have a meaning in a D-Bus address and must
            // be escaped.
            gchar* escaped = g_dbus_address_escape_value(bus.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return {};
}

// Fixes the result in the environment, so later lookups here and in child processes agree.
// Repeating it changes nothing. It modifies the environment, so call it before other threads may
// read that.
void settle_session_bus_address() {
    std::string address = session_bus_address();
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.empty() ? no_bus : address.c_str(), TRUE);
}

std::expected<std::unique_ptr<InstanceGuard>, std::string>
claim_single_instance(const std::string& identifier, const Handover& mine,
                      std::function<void(Handover)> on_handover) {
    std::string address = session_bus_address();
    if (!address.empty()) {
        // Passes a copy of on_handover, because the socket path still needs it if the bus fails. A
        // null guard also counts as success and returns here, so a launch that handed over does
        // not go on to claim the lock.
        auto on_bus = claim_on_bus(address, identifier, mine, on_handover);
        if (on_bus) return on_bus;
        // A bus that cannot be used is as good as none.
    }
    return claim_with_socket(identifier, mine, std::move(on_handover));
}

} // namespace shell::detail

namespace shell {

// Does not make this process the instance: true means delivered, false means that no instance was
// found.
std::expected<bool, std::string> hand_over_to_running_instance(const std::string& identifier,
                                                               const std::vector<std::string>& args) {
    detail::Handover mine{args, {}};
    if (char* cwd = g_get_current_dir()) {
        mine.cwd = cwd;
        g_free(cwd);
    }
    std::string address = session_bus_address();
    if (!address.empty()) {
        // Both false and an error fall through to the socket, so a bus failure is not reported;
        // the socket's result is the final answer.
        auto on_bus = detail::hand_over_on_bus(address, identifier, mine);
        if (on_bus && *on_bus) return true;
        // The instance may have found the bus unusable and listen on its socket instead.
    }
    return detail::hand_over_on_socket(identifier, mine);
}

std::string session_bus_address() { return detail::session_bus_address(); }

} // namespace shell
