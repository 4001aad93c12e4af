// Another application for the paste tests: one window with a text field that has the focus.
// Prints "window <xid>" once it is mapped, "text <content>" after every change, and
// "key <chord>" for every paste chord and Return it receives; line breaks in the text show as "\n".
//   --class=NAME     WM_CLASS instance and class (a terminal's, for the paste keys it gets)
//   --ignore-paste   takes no paste at all, as an application that ignores Ctrl+V
//   --terminal       pastes as terminals do: Ctrl+Shift+V from the clipboard, Shift+Insert
//                    from the primary selection, Ctrl+V is a control character and pastes nothing
//   --multiline      a text view, where Return breaks the line, instead of a one-line entry
//                    (not with --terminal)
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool ignore_paste = false;
bool terminal = false;
bool multiline = false;

void print_text(std::string text) {
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "\\n");
    std::printf("text %s\n", text.c_str());
    std::fflush(stdout);
}

void insert_from(GtkWidget* entry, GdkAtom selection) {
    gtk_clipboard_request_text(gtk_clipboard_get(selection),
                               +[](GtkClipboard*, const gchar* text, gpointer data) {
                                   if (!text) return;
                                   GtkEditable* editable = GTK_EDITABLE(data);
                                   gint position = gtk_editable_get_position(editable);
                                   gtk_editable_insert_text(editable, text, -1, &position);
                                   gtk_editable_set_position(editable, position);
                               },
                               entry);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer entry) {
    const guint key = gdk_keyval_to_lower(event->keyval);
    const bool ctrl = event->state & GDK_CONTROL_MASK, shift = event->state & GDK_SHIFT_MASK;
    const char* chord = nullptr;
    if (key == GDK_KEY_v && ctrl) chord = shift ? "ctrl+shift+v" : "ctrl+v";
    else if (key == GDK_KEY_Insert && shift) chord = "shift+insert";
    else if (key == GDK_KEY_Return || key == GDK_KEY_KP_Enter) chord = "Return";
    if (!chord) return FALSE;
    std::printf("key %s\n", chord);
    std::fflush(stdout);
    if (ignore_paste) return TRUE;
    if (!terminal || std::strcmp(chord, "Return") == 0) return FALSE;
    if (std::strcmp(chord, "ctrl+shift+v") == 0) insert_from(GTK_WIDGET(entry), GDK_SELECTION_CLIPBOARD);
    if (std::strcmp(chord, "shift+insert") == 0) insert_from(GTK_WIDGET(entry), GDK_SELECTION_PRIMARY);
    return TRUE;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--class=")) {
            g_set_prgname(arg.substr(8).c_str());
            gdk_set_program_class(arg.substr(8).c_str());
        }
        ignore_paste = ignore_paste || arg == "--ignore-paste";
        terminal = terminal || arg == "--terminal";
        multiline = multiline || arg == "--multiline";
    }
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "paste-target");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
    gtk_window_move(GTK_WINDOW(window), 300, 400);
    GtkWidget* entry = multiline ? gtk_text_view_new() : gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), entry);
    if (multiline) {
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(entry)), "changed",
                         G_CALLBACK(+[](GtkTextBuffer* buffer, gpointer) {
                             GtkTextIter start;
                             GtkTextIter end;
                             gtk_text_buffer_get_bounds(buffer, &start, &end);
                             gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
                             print_text(text);
                             g_free(text);
                         }),
                         nullptr);
    } else {
        g_signal_connect(entry, "changed",
                         G_CALLBACK(+[](GtkEditable* e, gpointer) { print_text(gtk_entry_get_text(GTK_ENTRY(e))); }),
                         nullptr);
    }
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         std::printf("window 0x%lx\n", GDK_WINDOW_XID(gtk_widget_get_window(w)));
                         std::fflush(stdout);
                         return FALSE;
                     }), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
}
