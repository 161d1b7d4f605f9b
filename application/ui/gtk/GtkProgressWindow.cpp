// The updater's progress window in GTK 3, built as a module of its own (see WindowModule.h).
// GTK is used from one thread only: the window's own thread, which runs the default main
// context. The updater's calls, from whatever thread they come, only record the new state and
// queue one idle callback that shows it, so a burst of progress reports costs one redraw and
// never waits for the display.
#include "ui/gtk/WindowModule.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// How long the updater waits for the display at the start and at the end; a display that
// does not answer by then is left to itself and the update goes on without it.
constexpr auto openTimeout = std::chrono::seconds(5);
constexpr auto closeTimeout = std::chrono::seconds(2);
constexpr guint pulseIntervalMs = 100;
constexpr const char* applicationName = "Zorvane";

struct ProgressWindow {
    enum class Phase { Starting, Running, Failed, Ended };

    std::mutex mutex;
    std::condition_variable changed;
    // guarded by mutex
    Phase phase = Phase::Starting;
    std::string failure;
    bool abandoned = false;   // open() gave up waiting: the thread must not show anything
    bool closing = false;     // close() was called: nothing more is queued
    bool displayLost = false; // the X connection broke: the window's thread is parked
    bool queued = false;      // an idle callback that shows the state is pending
    std::string title;
    std::string status;
    double progress = 0.0;    // 0..100, never lower than before within a task
    bool indeterminate = false;

    std::thread thread;

    // The window's thread only.
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    GtkLabel* headline = nullptr;
    GtkLabel* detail = nullptr;
    GtkProgressBar* bar = nullptr;
    guint pulseSource = 0;
    std::string shownTitle, shownStatus;
};

// The window whose thread talks to the display, for the X I/O error handler.
std::atomic<ProgressWindow*> current{nullptr};

std::string validText(const char* text) {
    gchar* valid = g_utf8_make_valid(text ? text : "", -1);
    std::string result(valid);
    g_free(valid);
    return result;
}

void copyReason(const std::string& reason, char* why, std::size_t whySize) {
    if (!why || whySize == 0)
        return;
    const std::size_t length = std::min(reason.size(), whySize - 1);
    std::memcpy(why, reason.data(), length);
    why[length] = '\0';
}

// GDK ends the process when the X connection breaks (a stopped X server, a dropped
// forwarding). The update must go on, so the loss is only recorded here, and the window's
// thread parks in the exit handler below for good. The updater's calls never wait for it, and
// close() stops waiting when it sees the loss.
int recordLostDisplay(Display*) {
    if (ProgressWindow* window = current.load()) {
        std::lock_guard lock(window->mutex);
        window->displayLost = true;
        window->changed.notify_all();
    }
    return 0;
}

void parkOnLostDisplay(Display* display, void*) {
    // Xlib leaves the display locked for this thread, expecting it to end the process; the
    // libraries' exit handlers that touch the display would then wait for it for ever.
    XUnlockDisplay(display);
    for (;;)
        ::pause();
}

gboolean pulse(gpointer data) {
    auto* window = static_cast<ProgressWindow*>(data);
    if (window->bar)
        gtk_progress_bar_pulse(window->bar);
    return G_SOURCE_CONTINUE;
}

gboolean show(gpointer data) {
    auto* window = static_cast<ProgressWindow*>(data);
    std::string title, status;
    double progress;
    bool indeterminate;
    {
        std::lock_guard lock(window->mutex);
        window->queued = false;
        title = window->title;
        status = window->status;
        progress = window->progress;
        indeterminate = window->indeterminate;
    }
    if (!window->window)
        return G_SOURCE_REMOVE;
    if (title != window->shownTitle) {
        window->shownTitle = title;
        gtk_label_set_text(window->headline, title.c_str());
        // The task in the title too, so a task bar (and a look from outside) tells what runs.
        const std::string windowTitle = title.empty() ? applicationName : title + " - " + applicationName;
        gtk_window_set_title(GTK_WINDOW(window->window), windowTitle.c_str());
    }
    if (status != window->shownStatus) {
        window->shownStatus = status;
        gtk_label_set_text(window->detail, status.c_str());
    }
    if (indeterminate) {
        if (window->pulseSource == 0) {
            gtk_progress_bar_set_show_text(window->bar, FALSE);
            gtk_progress_bar_pulse(window->bar);
            window->pulseSource = g_timeout_add(pulseIntervalMs, pulse, window);
        }
    } else {
        if (window->pulseSource != 0) {
            g_source_remove(window->pulseSource);
            window->pulseSource = 0;
            gtk_progress_bar_set_show_text(window->bar, TRUE);
        }
        gtk_progress_bar_set_fraction(window->bar, progress / 100.0);
    }
    return G_SOURCE_REMOVE;
}

gboolean quit(gpointer data) {
    g_main_loop_quit(static_cast<ProgressWindow*>(data)->loop);
    return G_SOURCE_REMOVE;
}

void build(ProgressWindow* w) {
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, applicationName);
    gtk_window_set_default_size(window, 460, -1);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // The update cannot be stopped halfway from here: closing the window does nothing.
    gtk_window_set_deletable(window, FALSE);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(gtk_true), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    gtk_container_add(GTK_CONTAINER(w->window), box);

    GtkWidget* headline = gtk_label_new("");
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(headline), bold);
    pango_attr_list_unref(bold);
    gtk_label_set_xalign(GTK_LABEL(headline), 0.0f);
    gtk_box_pack_start(GTK_BOX(box), headline, FALSE, FALSE, 0);

    GtkWidget* bar = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(bar), TRUE);
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar), 0.05);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);

    // Status lines name files: long ones are cut in the middle rather than widen the window.
    GtkWidget* detail = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(detail), 0.0f);
    gtk_label_set_ellipsize(GTK_LABEL(detail), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_width_chars(GTK_LABEL(detail), 50);
    gtk_label_set_max_width_chars(GTK_LABEL(detail), 50);
    gtk_box_pack_start(GTK_BOX(box), detail, FALSE, FALSE, 0);

    w->headline = GTK_LABEL(headline);
    w->detail = GTK_LABEL(detail);
    w->bar = GTK_PROGRESS_BAR(bar);
    gtk_widget_show_all(w->window);
}

void setPhase(ProgressWindow* w, ProgressWindow::Phase phase, std::string failure = {}) {
    std::lock_guard lock(w->mutex);
    w->phase = phase;
    w->failure = std::move(failure);
    w->changed.notify_all();
}

void run(ProgressWindow* w) {
    // A write to a display that went away must come back as an error on this thread, not
    // end the whole process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    // The process locale is the updater's; GTK must not change it behind its other threads.
    gtk_disable_setlocale();
    // X11 first where both are there: only there a lost display can be survived.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        setPhase(w, ProgressWindow::Phase::Failed,
                 std::string("GTK cannot open the display (DISPLAY=") + (display ? display : "") +
                     ", WAYLAND_DISPLAY=" + (wayland ? wayland : "") + ")");
        return;
    }
    current = w;
    if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display)) {
        XSetIOErrorHandler(recordLostDisplay);
        XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), parkOnLostDisplay, nullptr);
    }
    {
        std::lock_guard lock(w->mutex);
        if (w->abandoned) {
            w->phase = ProgressWindow::Phase::Ended;
            current = nullptr;
            return;
        }
    }
    w->loop = g_main_loop_new(nullptr, FALSE);
    build(w);
    show(w);
    setPhase(w, ProgressWindow::Phase::Running);
    g_main_loop_run(w->loop);

    if (w->pulseSource != 0)
        g_source_remove(w->pulseSource);
    gtk_widget_destroy(w->window);
    w->window = nullptr;
    w->bar = nullptr;
    // What is still queued runs now (finding no window), and the unmap reaches the server
    // before the updater goes on.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_flush(gdk_display_get_default());
    g_main_loop_unref(w->loop);
    w->loop = nullptr;
    current = nullptr;
    setPhase(w, ProgressWindow::Phase::Ended);
}

// Caller holds w->mutex.
void queueShow(ProgressWindow* w) {
    if (w->queued || w->closing || w->phase != ProgressWindow::Phase::Running)
        return;
    w->queued = true;
    g_idle_add(show, w);
}

void* openWindow(char* why, std::size_t whySize) {
    auto w = std::make_unique<ProgressWindow>();
    w->thread = std::thread(run, w.get());
    std::unique_lock lock(w->mutex);
    const bool answered =
        w->changed.wait_for(lock, openTimeout, [&] { return w->phase != ProgressWindow::Phase::Starting; });
    if (!answered) {
        copyReason("the display did not answer within 5 s", why, whySize);
        w->abandoned = true;
        lock.unlock();
        // Its thread still waits for the display and uses the object; both stay.
        w->thread.detach();
        w.release();
        return nullptr;
    }
    if (w->phase == ProgressWindow::Phase::Failed) {
        copyReason(w->failure, why, whySize);
        lock.unlock();
        w->thread.join();
        return nullptr;
    }
    return w.release();
}

void setProgress(void* handle, double progress) {
    auto* w = static_cast<ProgressWindow*>(handle);
    if (std::isnan(progress))
        return;
    std::lock_guard lock(w->mutex);
    // Later estimates (server sizes replacing manifest sizes) may be lower; the bar stays.
    w->progress = std::max(w->progress, std::clamp(progress, 0.0, 100.0));
    queueShow(w);
}

void setTitle(void* handle, const char* title) {
    auto* w = static_cast<ProgressWindow*>(handle);
    std::string text = validText(title);
    std::lock_guard lock(w->mutex);
    w->title = std::move(text);
    queueShow(w);
}

void setStatus(void* handle, const char* status) {
    auto* w = static_cast<ProgressWindow*>(handle);
    std::string text = validText(status);
    std::lock_guard lock(w->mutex);
    w->status = std::move(text);
    queueShow(w);
}

void begin(void* handle) {
    auto* w = static_cast<ProgressWindow*>(handle);
    std::lock_guard lock(w->mutex);
    w->progress = 0.0;
    w->indeterminate = false;
    w->status.clear();
    queueShow(w);
}

void setIndeterminate(void* handle, int indeterminate) {
    auto* w = static_cast<ProgressWindow*>(handle);
    std::lock_guard lock(w->mutex);
    w->indeterminate = indeterminate != 0;
    queueShow(w);
}

void closeWindow(void* handle) {
    auto* w = static_cast<ProgressWindow*>(handle);
    std::unique_lock lock(w->mutex);
    w->closing = true;
    if (!w->displayLost)
        g_idle_add(quit, w);
    const bool ended = w->changed.wait_for(
        lock, closeTimeout, [&] { return w->phase == ProgressWindow::Phase::Ended || w->displayLost; });
    if (ended && w->phase == ProgressWindow::Phase::Ended) {
        lock.unlock();
        w->thread.join();
        delete w;
        return;
    }
    // The thread is stuck with the display; it keeps the object, and the process goes on.
    lock.unlock();
    w->thread.detach();
}

const ZorvaneWindowModule module = {
    zorvaneWindowModuleVersion, openWindow, setProgress, setTitle, setStatus, begin, setIndeterminate, closeWindow,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const ZorvaneWindowModule* zorvane_window_module() {
    return &module;
}
