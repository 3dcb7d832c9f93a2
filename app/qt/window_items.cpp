/*
 * Turns what the user does with single rows into extraction jobs and brings their results back to
 * the main thread. Opening and previewing both build a source from the window's complete listing
 * and pass it to start_item_job, whose detached thread runs the job and posts a completion that
 * finds the window again by its id. Preview requests take their generation from one shared
 * counter, and a result is shown if that counter still accepts it. Drags bypass this path: the
 * receiver's request for data triggers delivery through DragOutData. Drops are sorted into
 * archives to open or extract and other items for a new archive.
 */
#include "app/qt/window_items.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QProgressBar>
#include <QUrl>
#include <thread>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/batch.hpp"
#include "app/core/browse.hpp"
#include "app/core/jobs.hpp"
#include "app/core/job_work.hpp"
#include "app/core/tmp.hpp"
#include "app/qt/application.hpp"
#include "app/qt/archive_window.hpp"
#include "app/qt/batch_flow.hpp"
#include "app/qt/create_flow.hpp"
#include "app/qt/dialogs.hpp"
#include "app/qt/file_table.hpp"
#include "app/qt/main_thread.hpp"
#include "app/qt/preview_window.hpp"
#include "app/qt/text.hpp"
#include "engine/archive/format.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::ui {

namespace fs = std::filesystem;

namespace {

// How long the items of a finished drag are kept for the receiver, which
// copies them after the drop, at its own pace.
constexpr int kDragKeepMs = 120000;

// The data of rows dragged out: a file URL list, made when the receiver
// asks for it, from the drag's one shared extraction.
class DragOutData final : public QMimeData {
public:
    // The promises are shared with the timer closure in start_drag, so the extracted items can
    // outlive this object, which belongs to the QDrag.
    explicit DragOutData(std::shared_ptr<dnd::DragPromises> drag) : drag_(std::move(drag)) {}
    QStringList formats() const override { return {QStringLiteral("text/uri-list")}; }
    bool hasFormat(const QString& type) const override { return type == QLatin1String("text/uri-list"); }

protected:
    // Delivery happens inside this call, so the receiver's request waits for it. QMimeData::urls()
    // asks with the QVariantList type and gets the URL list; a request for any other type gets the
    // raw text. An empty delivery gives an empty list or empty text.
    QVariant retrieveData(const QString& type, QMetaType as) const override {
        if (type != QLatin1String("text/uri-list")) return {};
        QByteArray text;
        QVariantList urls;
        for (const fs::path& p : drag_->deliver_all()) {
            // The path's bytes as they are: a name that is not UTF-8 still reaches the receiver.
            QByteArray url = "file://" + QByteArray::fromStdString(p.string()).toPercentEncoding("/");
            text += url + "\r\n";
            urls << QUrl::fromEncoded(url);
        }
        automation::metric("drag_delivered");
        if (as.id() == QMetaType::QVariantList) return urls;
        return text;
    }

private:
    std::shared_ptr<dnd::DragPromises> drag_;
};

// Asks the window for a password on the main thread and waits for the
// answer; a scripted answer that was refused is not given again.
jobs::PasswordAsk password_ask(uint64_t window_id) {
    // Behind a pointer so that copies of the returned callback share one memory of the last
    // answer, and so that the callback can write to it without being mutable.
    auto last = std::make_shared<std::optional<std::string>>();
    return [window_id, last](bool wrong) -> std::optional<std::string> {
        using Answer = std::optional<std::string>;
        auto reply = std::make_shared<jobs::Reply<Answer>>();
        auto sender = std::make_shared<jobs::ReplySender<Answer>>(reply);
        post([window_id, wrong, sender] {
            // The window is looked up inside the task, not before it is queued, because it may
            // close while the request waits its turn.
            push_task([window_id, wrong, sender] {
                ArchiveWindow* w = App::get().find(window_id);
                if (!w) return;  // no answer: the job ends as cancelled
                Answer a = ask_password(w, wrong);
                // Kept in the window as well, so the next source built by extract_source starts
                // with this password instead of asking again.
                if (a) w->set_password(a);
                sender->send(a);
            });
        });
        // The job thread blocks here until the main thread answers. No reply at all and a
        // dismissed dialog both become nullopt.
        Answer got = reply->wait().value_or(std::nullopt);
        // Breaks an endless loop in scripted runs: the first call returns "x" and remembers it;
        // when "x" is refused the script gives "x" again, which equals the last answer, so the job
        // gets nullopt. A person may type the same password twice.
        if (got && wrong && unattended() && got == *last) return std::nullopt;
        *last = got;
        return got;
    };
}

// Ends a scripted run once the item threads are out of their bodies; no
// static destructor runs under a thread that is still finishing.
[[noreturn]] void end_scripted_run() {
    JobTracker::global().cancel_all_and_wait(std::chrono::seconds(10));
    // _Exit does not flush the C streams, so lines still buffered would be lost without this.
    std::fflush(nullptr);
    std::_Exit(0);
}

// A failed detection and a detected None both count as not an archive.
bool is_archive(const fs::path& p) {
    auto f = format::detect_path(p);
    return f && *f != ArchiveFormat::None;
}

}  // namespace

WindowItems::WindowItems(ArchiveWindow* window) : window_(window) {}

WindowItems::~WindowItems() = default;

// Yields nothing while the listing is absent or partial or the window has no archive path, and the
// callers then quietly do nothing. The window id goes along because job threads must not hold the
// window pointer, which may dangle by the time they finish.
std::optional<jobs::ExtractSource> WindowItems::extract_source(CancelFlag cancel) const {
    const ListingPtr& l = window_->listing();
    if (!l || !l->complete || !window_->archive_path()) return std::nullopt;
    jobs::ExtractSource s;
    s.archive = *window_->archive_path();
    s.password = window_->password();
    s.listing = l;
    s.cancel = std::move(cancel);
    s.window_id = window_->window_id();
    return s;
}

// Folders are left out, so a selection made up of folders alone gives an empty list, which callers
// must check before using front().
std::vector<uint32_t> WindowItems::selected_files() const {
    std::vector<uint32_t> out;
    const ListingPtr& l = window_->listing();
    if (!l) return out;
    for (uint32_t n : window_->selected_nodes())
        if (!browse::is_folder(*l, n)) out.push_back(n);
    return out;
}

// Counts running item jobs: start_item_job adds one and each completion takes one away. With two
// jobs running, the first to finish leaves 1 and the spinner stays. An incomplete listing keeps it
// visible even at 0.
void WindowItems::busy(int delta) {
    busy_ = std::max(0, busy_ + delta);
    if (QWidget* s = window_->spinner()) s->setVisible(busy_ > 0 || (window_->listing() && !window_->listing()->complete));
}

// Some errors have no failure text; they leave the status line as it is, while a scripted run
// falls back to the general error text for its final message.
void WindowItems::show_failure(const EngineError& e) {
    std::optional<std::string> text = preview::failure_text(e);
    if (text) window_->set_progress(false, qstr(*text), 0);
    // A scripted open or preview that fails ends its run, a cancelled one too.
    if (automation::current().open_item || automation::current().has(automation::Shot::Preview))
        fail_unattended(qstr(text.value_or(l10n::error_text(e))));
}

// Must be called on the main thread, since it touches the window's widgets. The flag first is
// carried through to on_preview_done, where it decides whether the preview window is brought up or
// just refilled.
void WindowItems::start_item_job(preview::ItemJob job, bool first) {
    busy(+1);
    const uint64_t id = job.source.window_id;
    // Taken before the thread exists and released at the end of its body, so the window's
    // temporary folder is held for the whole job even if the window closes meanwhile.
    tmp::acquire(id);
    auto ticket = std::make_shared<JobTracker::Ticket>(JobTracker::global().begin(job.source.cancel));
    jobs::PasswordAsk ask = password_ask(id);
    auto body = [job = std::move(job), id, ask, first, ticket]() mutable {
        Result<preview::ItemFiles> r = preview::run_item_job(job, ask);
        if (job.kind == "preview") {
            // What the window shows is read here, off the main thread.
            auto items = std::make_shared<std::vector<PreviewItem>>();
            // A cancelled preview skips the costly loading; its result is still posted, so that
            // the busy count goes down and its folder can be dealt with.
            if (r && !job.source.cancel.is_set())
                for (const fs::path& p : r->items) items->push_back(load_preview_item(p));
            post([id, generation = job.generation, r = std::move(r), items, first]() mutable {
                if (ArchiveWindow* w = App::get().find(id)) w->items().on_preview_done(generation, std::move(r), items, first);
            });
        } else {
            post([id, r = std::move(r)]() mutable {
                if (ArchiveWindow* w = App::get().find(id)) w->items().on_open_done(std::move(r));
            });
        }
        // Ended after the completion is posted but without waiting for it to run: a main thread
        // blocked in cancel_all_and_wait could not run it.
        ticket->end();
        tmp::release(id);
    };
    // std::thread throws system_error when no thread can be had. The busy count, the lease and the
    // ticket are already taken by then, and the process ends rather than go on with them.
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

// ---- opening --------------------------------------------------------------

void WindowItems::open_item(uint32_t node) {
    // An open is tied to the closing of the window, not to the preview counter, so browsing on
    // does not cancel it. Its generation 0 is unused, as on_open_done takes none.
    auto source = extract_source(window_->closed_flag());
    if (!source) return;
    start_item_job(preview::ItemJob{std::move(*source), {node}, "open", 0}, false);
}

void WindowItems::on_open_done(Result<preview::ItemFiles> r) {
    busy(-1);
    if (!r) {
        show_failure(r.error());
        return;
    }
    const bool scripted = automation::current().open_item;
    for (const fs::path& p : r->items) {
        bool archive = is_archive(p);
        // Test runs say what they would open instead of starting programs.
        if (unattended()) automation::write_line(std::string("OMBIX_OPENED ") + (archive ? "archive " : "file ") + p.string());
        if (archive) App::get().open_archive(p.string());
        else if (!unattended()) QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(p.string())));
    }
    // With an archive as the item the run goes on: the window just opened reports its listing in
    // run_listing_hooks and ends the run there.
    if (scripted && (r->items.empty() || !is_archive(r->items.front()))) end_scripted_run();
}

// ---- preview --------------------------------------------------------------

bool WindowItems::preview_visible() const { return preview_ && preview_->isVisible(); }

void WindowItems::toggle_preview() {
    if (preview_visible()) {
        preview_->hide();
        // Makes previews still under way stale. Otherwise a late result that carries first would
        // show the window the user has just hidden.
        generations_.advance();
        return;
    }
    std::vector<uint32_t> files = selected_files();
    if (files.empty()) return;
    preview::Generations::Request req = generations_.advance();
    auto source = extract_source(req.cancel);
    if (!source) return;
    start_item_job(preview::ItemJob{std::move(*source), std::move(files), "preview", req.generation}, true);
}

void WindowItems::selection_changed() {
    if (!preview_visible()) return;
    // Advanced before the selection is looked at, so a preview still loading for the old selection
    // is overtaken even when the new one holds no files.
    preview::Generations::Request req = generations_.advance();
    std::vector<uint32_t> files = selected_files();
    if (files.empty()) return;  // the window keeps showing what it shows
    auto source = extract_source(req.cancel);
    if (!source) return;
    start_item_job(preview::ItemJob{std::move(*source), std::move(files), "preview", req.generation}, false);
}

void WindowItems::on_preview_done(uint64_t generation, Result<preview::ItemFiles> r,
                                  std::shared_ptr<std::vector<PreviewItem>> items, bool first) {
    busy(-1);
    if (!r) {
        show_failure(r.error());
        return;
    }
    preview::Generations::Outcome o = generations_.accept(generation, std::move(*r));
    // Handled before the accepted test, because an overtaken result also has a folder to delete.
    if (o.remove) tmp::remove_in_background(*o.remove);
    if (!o.accepted) return;
    // Built with the first accepted result and reused afterwards.
    if (!preview_) {
        preview_ = new PreviewWindow(window_);
        // Keys from the preview go to the table as if pressed there, so moving the selection works
        // and comes back through selection_changed. sendEvent delivers at once and does not take
        // ownership, which is why the event may live on the stack.
        preview_->forward_key = [this](int key) {
            if (!window_->table()) return;
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(window_->table(), &press);
        };
        preview_->hidden = [this] { generations_.advance(); };
    }
    preview_->show_items(std::move(*items));
    if (first) {
        preview_->show();
        preview_->raise();
        preview_->activateWindow();
    }
    if (auto shot = automation::current().shot(automation::Shot::Preview)) {
        // Lets the new window lay itself out and paint before its picture is taken.
        QCoreApplication::processEvents();
        preview_->grab().save(qstr(*shot), "PNG");
        end_scripted_run();
    }
}

void WindowItems::window_closing() {
    generations_.advance();
    if (preview_) preview_->hide();
}

// ---- drag and drop --------------------------------------------------------

void WindowItems::start_drag() {
    std::vector<uint32_t> nodes = window_->selected_nodes();
    auto source = extract_source(window_->closed_flag());
    if (nodes.empty() || !source) return;
    // A drop cannot wait for a person: an archive with encrypted items asks
    // for its password first, and the next drag carries the items.
    if (source->listing->encrypted() && !source->password) {
        if (auto answer = ask_password(window_, false)) window_->set_password(std::move(answer));
        return;
    }
    auto promises = std::make_shared<dnd::DragPromises>(std::move(*source));
    for (uint32_t n : nodes) promises->add_node(n);
    auto* drag = new QDrag(window_->table());
    // QDrag takes ownership of the data object; the separate reference in promises is what keeps
    // the items after Qt deletes the drag.
    drag->setMimeData(new DragOutData(promises));
    const ListingPtr& l = window_->listing();
    drag->setPixmap(window_->icon_for(Tree::node_name(l->tree.nodes, l->table, nodes.front()),
                                      browse::is_folder(*l, nodes.front()))
                        .pixmap(32, 32));
    // Runs its own event loop until the drop or its cancellation, and a receiver may ask for the
    // data meanwhile. Copy is the sole action offered, since dragging out does not remove anything
    // from the archive.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
    // The receiver copies after the drop: the items stay a while, and the
    // window's folder (where they lie) stays while the drag holds its lease.
    post_after(kDragKeepMs, [promises] {});
}

void WindowItems::drag_enter(QDragEnterEvent* e) {
    // Rows of our own windows are never dropped back in.
    if (e->source() || !e->mimeData()->hasUrls()) {
        e->ignore();
        return;
    }
    // Forces a copy even if the source proposed a move, which would let it delete its originals
    // after the drop.
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

namespace {

std::vector<std::string> dropped_paths(const QDropEvent* e) {
    std::vector<std::string> paths;
    for (const QUrl& u : e->mimeData()->urls())
        if (u.isLocalFile()) paths.push_back(QFile::encodeName(u.toLocalFile()).toStdString());
    return paths;
}

}  // namespace

void WindowItems::drop(QDropEvent* e) {
    if (e->source()) {
        e->ignore();
        return;
    }
    std::vector<std::string> paths = dropped_paths(e);
    e->setDropAction(Qt::CopyAction);
    e->accept();
    handle_drop(paths, e->modifiers() & Qt::AltModifier);
}

void WindowItems::drop_on_list(QDropEvent* e) {
    // Everything needed from the event is read now, because it is gone by the time the posted call
    // adds the files.
    std::vector<std::string> paths = dropped_paths(e);
    const bool alt = e->modifiers() & Qt::AltModifier;
    if (paths.empty()) return;
    if (!alt && window_->can_edit()) {
        // Added from the main queue, once the drop has returned.
        const uint64_t id = window_->window_id();
        post([id, paths = std::move(paths)] {
            if (ArchiveWindow* w = App::get().find(id)) w->add_files(paths);
        });
        return;
    }
    handle_drop(paths, alt);
}

// One drop may do both: two archives and a text file open two windows and put the text file in the
// form. Alt changes what happens to the archives, not to the other items.
void WindowItems::handle_drop(const std::vector<std::string>& paths, bool alt) {
    dnd::DroppedPaths split = dnd::split_dropped(paths);
    if (!split.archives.empty() && alt)
        batch_flow::start(batch::items_beside(split.archives), true);
    else
        for (const std::string& a : split.archives) App::get().open_archive(a);
    if (!split.others.empty()) create_flow::show_create_form(std::move(split.others));
}

// ---- test-run hooks -------------------------------------------------------

void WindowItems::run_listing_hooks() {
    const ListingPtr& l = window_->listing();
    if (!l || !window_->archive_path()) return;
    // An archive opened from inside another one: the opening worked.
    if (automation::current().open_item && tmp::open_root_made() &&
        (tmp::path_under(*window_->archive_path(), tmp::open_root().canonical) ||
         tmp::path_under(*window_->archive_path(), tmp::open_root().joined))) {
        // Comes before the other hooks, which would otherwise select and open again inside the
        // inner archive.
        automation::write_line("OMBIX_LISTED " + std::to_string(l->table.size()));
        end_scripted_run();
    }
    if (auto want = automation::current().select) {
        auto node = Tree::find(l->tree, l->table, utf8::lossy(*want));
        if (!node) fail_unattended(qstr("not in the archive: " + *want));
        // A node at the top has no parent and is shown in the root folder, node 0.
        uint32_t parent = l->tree.nodes[*node].parent;
        window_->show_folder(parent == TreeNode::kNone ? 0 : parent, true);
        const auto& rows = window_->rows();
        auto it = std::find(rows.begin(), rows.end(), *node);
        if (it != rows.end() && window_->table()) {
            FileTable* t = window_->table();
            int row = static_cast<int>(it - rows.begin());
            t->setFocus();
            t->selectRow(row);
            // Scrolling and layout must settle first, or the rectangle read next could be out of
            // date.
            QCoreApplication::processEvents();
            // In viewport coordinates: a row with left 0, top 40 and bottom 59 gives the point
            // (30, 49), which is then mapped to the window.
            QRect r = t->visualRect(t->model()->index(row, 0));
            // Where the row lies in the window, for tests that drag it.
            QPoint at = t->viewport()->mapTo(window_, QPoint(r.left() + 30, r.center().y()));
            automation::write_line("OMBIX_SELECTED " + std::to_string(at.x()) + " " + std::to_string(at.y()));
        }
    }
    if (automation::current().open_item) {
        // Relies on the row selected just above; a selected folder leaves the list empty and fails
        // the run.
        auto files = selected_files();
        if (files.empty()) fail_unattended("nothing to open");
        open_item(files.front());
    }
    if (automation::current().has(automation::Shot::Preview)) toggle_preview();
}

}  // namespace ombix::app::ui
