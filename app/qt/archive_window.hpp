// An archive window: empty (the drop panel with "Open…") or showing an
// archive as a file browser (path bar, the five-column file list, status
// line with spinner, progress bar and Cancel), with its toolbar and search
// field. The window's state is its own and touched on the main thread
// only; workers reach it by window id through the application's registry,
// and every row number coming from the view is checked against the current
// rows and tree. Sorting of large folders and searching run on threads whose
// results carry the rows generation they were made for.
#pragma once

#include <QMainWindow>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/actions.hpp"
#include "app/core/browse.hpp"
#include "app/core/edit_checks.hpp"
#include "app/core/job_work.hpp"
#include "app/core/listing.hpp"
#include "app/core/menu.hpp"
#include "engine/base/progress.hpp"

class QLabel;
class QLineEdit;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolBar;
class QHBoxLayout;

namespace ombix::app::ui {

class FileListModel;
class FileTable;
class WindowItems;

class ArchiveWindow final : public QMainWindow {
public:
    ArchiveWindow();
    ~ArchiveWindow() override;

    uint64_t window_id() const { return window_id_; }
    const std::optional<std::string>& archive_path() const { return archive_path_; }
    bool list_failed() const { return list_failed_; }
    const ListingPtr& listing() const { return listing_; }
    QMenuBar* menu_bar() const { return menu_bar_; }
    bool searching() const { return searching_; }
    uint32_t folder() const { return folder_; }
    bool job_running() const { return job_.has_value(); }

    // Makes this the window of the archive at the canonical path and lists it.
    void show_archive(const std::string& canonical_path);
    void start_listing();
    // Lists the archive again and shows the same folder when it is still there.
    void reload();
    void on_list_event(ListEvent ev);

    // The window's answer to a window action and its enabling rule.
    void perform(menu::Action a);
    bool enabled(menu::Action a) const;
    // Re-enables menu items and buttons after a state change.
    void validate();

    // The selected nodes in row order, checked against the current tree.
    std::vector<uint32_t> selected_nodes() const;
    void show_folder(uint32_t node, bool record_history);
    void start_search(const QString& trimmed_text);

    // Jobs (test, extract) of this window.
    std::optional<jobs::JobSelection> job_selection() const;
    void start_test();
    void start_extract(jobs::JobSelection sel, jobs::ExtractTarget target, bool reveal);
    void show_job_progress(uint64_t done, bool total_known, uint64_t total, const std::optional<std::string>& name,
                           std::chrono::steady_clock::time_point started);
    void set_progress(bool determinate, const QString& text, double fraction);
    const std::optional<std::string>& password() const { return password_; }
    void set_password(std::optional<std::string> p) { password_ = std::move(p); }
    // After a job failed for want of the right password: asks again (a
    // scripted answer already refused is not tried twice) and keeps the
    // answer for the retry. False when there is none.
    bool ask_password_again(bool wrong);

    // For the file list model.
    const std::vector<uint32_t>& rows() const { return *rows_; }
    QString kind_for(std::string_view name, bool folder);
    QIcon icon_for(std::string_view name, bool folder);
    QString date_text(const Entry& e) const;

    // Changing the archive (ZIP): whether it may be changed now, and the
    // flows that change it; each checks its own preconditions again.
    bool can_edit() const;
    void delete_selected();
    // `scripted`: the new name of an unattended run, without the dialog.
    void rename_selected(std::optional<std::string> scripted = std::nullopt);
    // Adds the paths to the folder shown (the top level while searching).
    void add_files(const std::vector<std::string>& paths);
    void choose_files_to_add();
    void start_edit(std::vector<EditOp> ops, l10n::MessageId status);

    // Opening items, the preview, drag and drop.
    WindowItems& items() { return *items_; }
    FileTable* table() const { return table_; }
    QWidget* spinner() const;
    const CancelFlag& closed_flag() const { return closed_; }

protected:
    void closeEvent(QCloseEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    struct RunningJob {
        CancelFlag cancel;
        std::chrono::steady_clock::time_point started;
    };

    void build_toolbar();
    void apply_toolbar_items(const std::vector<std::string>& ids);
    void toolbar_menu(const QPoint& global);
    void build_empty_panel();
    void show_browser();
    void build_browser();
    void show_failure(const QString& text);
    void set_rows(std::vector<uint32_t> rows, const std::optional<browse::SelectionMemo>& memo);
    void refresh_rows(const std::optional<browse::SelectionMemo>& memo);
    void on_sort_result(uint64_t generation, std::vector<uint32_t> rows, std::optional<browse::SelectionMemo> memo);
    void on_search_result(uint64_t generation, std::optional<std::vector<uint32_t>> rows);
    // Runs `fn` `ms` later, once no sort or search of the window is under way.
    void when_settled(int ms, std::function<void()> fn);
    void sort_by(browse::SortColumn column, bool ascending);
    void update_path_bar();
    void update_status();
    void show_job_status(const QString& text);
    void ask_password(bool wrong, CancelFlag cancel);
    void run_listing_hooks();
    void open_selection(bool clicked);
    void go_up();
    void go_back();
    void go_forward();
    void copy_paths();
    void extract_here();
    void extract_to_chosen_folder();
    void context_menu(const QPoint& global);
    actions::WindowFacts facts() const;
    void save_geometry();
    void save_columns();
    void set_title_badge(const QString& badge);
    browse::SelectionMemo remember_selection() const;
    // Jobs.
    bool begin_job(l10n::MessageId status);
    double end_job();
    void on_test_done(jobs::TestResult r, double seconds);
    void on_extract_done(jobs::JobSelection sel, jobs::ExtractTarget target, jobs::ExtractResult r, bool reveal,
                         double seconds);
    void reveal(const jobs::JobSelection& sel, const jobs::ExtractResult& r);
    void on_edit_progress(l10n::MessageId status, uint64_t done, bool known, uint64_t total,
                          std::chrono::steady_clock::time_point started);
    void on_edit_done(std::vector<EditOp> ops, Result<std::vector<std::string>> r, l10n::MessageId status);
    void run_edit_hook();

    uint64_t window_id_;
    CancelFlag closed_;
    std::optional<std::string> archive_path_;
    std::optional<std::string> password_;
    ListingPtr listing_;
    CancelFlag list_cancel_;
    CancelFlag search_cancel_;
    CancelFlag preview_cancel_;
    std::optional<std::chrono::steady_clock::time_point> list_started_;
    bool first_rows_shown_ = false;
    bool list_failed_ = false;
    uint32_t folder_ = 0;
    std::optional<std::string> restore_folder_;  // set by reload, taken by the next tree
    std::shared_ptr<const std::vector<uint32_t>> rows_;
    browse::RowsGeneration generation_;
    bool searching_ = false;
    int rows_in_flight_ = 0;  // sort and search threads not yet reported
    browse::History history_;
    std::vector<std::string> path_titles_;
    browse::SortColumn sort_column_ = browse::SortColumn::Name;
    bool sort_ascending_ = true;
    std::map<std::string, QIcon> icon_cache_;
    std::map<std::string, QString> kind_cache_;
    std::optional<RunningJob> job_;
    mutable edit_flow::Editable editable_ = edit_flow::Editable::Undecided;  // set anew by each listing
    QString title_;
    QMetaObject::Connection focus_watch_;
    std::unique_ptr<WindowItems> items_;

    QMenuBar* menu_bar_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QLineEdit* search_field_ = nullptr;
    QAction* search_item_ = nullptr;
    std::map<std::string, QAction*> toolbar_items_;
    QStackedWidget* content_ = nullptr;
    QWidget* empty_panel_ = nullptr;
    QWidget* browser_ = nullptr;
    QWidget* failure_panel_ = nullptr;
    QLabel* failure_label_ = nullptr;
    QWidget* path_bar_ = nullptr;
    QHBoxLayout* path_layout_ = nullptr;
    FileTable* table_ = nullptr;
    FileListModel* model_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLabel* status_lock_ = nullptr;  // the padlock of an encrypted archive
    QLabel* status_tail_ = nullptr;  // "  —  N entries read …"
    QProgressBar* spinner_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QPushButton* stop_button_ = nullptr;
};

}  // namespace ombix::app::ui
