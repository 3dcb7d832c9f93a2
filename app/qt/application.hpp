// The application object: start-up, the launch steps in their order, the
// window registry, the menu actions the application answers, the quit check
// and termination (cancel and wait for jobs, then the temporary-folder
// clean-up).
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core/menu.hpp"

class QApplication;
class QWidget;

namespace ombix::app::ui {

class ArchiveWindow;

class App {
public:
    static App& get();

    // Everything up to the event loop: menus, the launch steps on the
    // loop's first turn. `args` are the command-line arguments after the
    // program name.
    void start(QApplication& qapp, QStringList args);

    // The window registry: open archive windows in the order they were added.
    const std::vector<ArchiveWindow*>& windows() const { return windows_; }
    ArchiveWindow* find(uint64_t window_id) const;
    void add_window(ArchiveWindow* w);
    // Called by a closing window: leaves the registry, is deleted on a later
    // turn, and the quit check runs.
    void window_closed(ArchiveWindow* w);
    ArchiveWindow* new_empty_window();

    // Opens an archive in a window: the window already showing its real
    // path (listed again only when its listing failed), else an empty
    // window, else a new one.
    void open_archive(const std::string& path);
    // Files handed over from outside (another ombix, a file manager): each
    // archive opens in a window; other files wait for the New Archive form.
    // `--compress ITEM...` shows the form with all of its items.
    void open_files(const QStringList& paths);
    // One step of the reopen cycle (OMBIX_CYCLE).
    void cycle_step(const std::string& path, uint32_t step, uint32_t count);

    // Menu actions answered by the application itself, and their enabling.
    void perform(menu::Action a, ArchiveWindow* from);
    bool enabled(menu::Action a, ArchiveWindow* from) const;

    // Lists the archive of every window without a running job again (after
    // a setting that changes what a listing shows).
    void relist_idle_windows();

    // Posts the quit check; it runs after the current event has finished.
    void post_quit_check();
    // Makes closing `w` (a Settings, About or text window) post the quit
    // check, as closing an archive window does.
    void quit_check_on_close(QWidget* w);
    // Cancels and waits for every job, removes this process's temporary
    // folders and leaves the event loop; the process ends with `status`.
    void terminate(int status = 0);

    bool launch_finished() const { return launch_finished_; }
    // Launched only to run the Compress action (`ombix --compress`): its
    // create panel closes by itself on success, so the application ends.
    bool launched_for_action() const { return launched_for_action_; }

private:
    // Sorts named items into archives (opened in windows, or extracted
    // beside themselves when two or more come with Alt held) and the rest
    // (shown in the New Archive form, after the windows); true when the form
    // was shown. The command line at launch and hand-overs both come here.
    bool route_files(const QStringList& paths);
    void did_finish_launching();
    void quit_if_idle(bool cycle);
    void clean_up();
    void open_document();
    void extract_archives();
    // A running ombix takes the files of a second one over a Unix socket in
    // the private temporary root; true when this process handed its files on.
    bool hand_over_to_running();
    void listen_for_hand_overs();

    QApplication* qapp_ = nullptr;
    QStringList args_;
    std::vector<ArchiveWindow*> windows_;
    bool launch_finished_ = false;
    bool launched_for_action_ = false;
    bool cleaned_up_ = false;
};

// True when nobody can answer a dialog: the offscreen platform, or a run
// driven by OMBIX_* variables. A dialog that would wait then ends the run
// with its text on standard error and status 1.
bool unattended();
[[noreturn]] void fail_unattended(const QString& text);

}  // namespace ombix::app::ui
