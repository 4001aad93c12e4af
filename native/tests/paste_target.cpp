// Another application for the paste tests: one window with a text field that has the focus.
// Prints "window <xid>" once it is mapped, then "text <content>" after every change.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "paste-target");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
    gtk_window_move(GTK_WINDOW(window), 300, 400);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                         std::printf("text %s\n", gtk_entry_get_text(GTK_ENTRY(e)));
                         std::fflush(stdout);
                     }), nullptr);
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
