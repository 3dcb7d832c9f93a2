#include "app/qt/application.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMimeDatabase>
#include <QTimer>
#include <QTranslator>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/core/automation.hpp"
#include "app/core/cascade.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/create_form.hpp"
#include "app/core/jobs.hpp"
#include "app/core/l10n.hpp"
#include "app/core/tmp.hpp"
#include "app/qt/about_window.hpp"
#include "app/qt/archive_window.hpp"
#include "app/qt/batch_flow.hpp"
#include "app/qt/create_flow.hpp"
#include "app/qt/hand_over.hpp"
#include "app/qt/launch_plugins.hpp"
#include "app/qt/main_thread.hpp"
#include "app/qt/menus.hpp"
#include "app/qt/settings_window.hpp"
#include "app/qt/text.hpp"
#include "engine/archive/format.hpp"
#include "engine/archive/registry.hpp"

namespace ombix::app::ui {

namespace {

bool is_regular_file(const QString& path) {
    struct stat st;
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> local_paths(const QStringList& args) {
    std::vector<std::string> out;
    for (const QString& a : args) out.push_back(QFile::encodeName(a).toStdString());
    return out;
}

// Runs `fn` on a detached thread without a name; housekeeping that must
// never delay the launch. (Linux has no per-thread quality-of-service
// classes worth setting here.)
template <class F>
void run_detached(F fn) {
    try {
        std::thread(std::move(fn)).detach();
    } catch (const std::system_error&) {
    }
}

// The name Qt's own translations (qt6-translations-l10n) carry for each of
// our languages; none for English, Qt's own.
const char* qt_translation_name(l10n::Language l) {
    using L = l10n::Language;
    switch (l) {
    case L::English: return nullptr;
    case L::NorwegianBokmal: return "nb";
    case L::German: return "de";
    case L::Spanish: return "es";
    case L::French: return "fr";
    case L::Japanese: return "ja";
    case L::Russian: return "ru";
    case L::ChineseSimplified: return "zh_CN";
    case L::Italian: return "it";
    case L::PortugueseBrazil: return "pt_BR";
    case L::Dutch: return "nl";
    case L::Swedish: return "sv";
    case L::Danish: return "da";
    case L::Finnish: return "fi";
    case L::Polish: return "pl";
    case L::Korean: return "ko";
    case L::ChineseTraditional: return "zh_TW";
    }
    return nullptr;
}

// Qt's own texts in the language shown: the file panels' labels, columns
// and tool tips, text-field menus. Missing files leave them in English.
void install_qt_translations(QApplication& qapp) {
    const char* name = qt_translation_name(l10n::current_language());
    if (!name) return;
    auto* t = new QTranslator(&qapp);
    if (t->load(QString("qtbase_") + name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(t);
    else
        delete t;
}

// The Open panels offer every format's patterns, and the first piece of a
// numbered set.
QString archive_filter() {
    QStringList globs;
    for (const std::string& p : registry::open_patterns(registry::builtin())) globs << QString::fromStdString(p);
    globs << "*.001";
    return qtext(l10n::msg::kOmbix) + " (" + globs.join(' ') + ")";
}

}  // namespace

bool unattended() { return automation::current().unattended(); }

void fail_unattended(const QString& text) {
    automation::write_line(text.toStdString());
    launch_plugins::discard();
    std::_Exit(1);
}

App& App::get() {
    static App app;
    return app;
}

void App::start(QApplication& qapp, QStringList args) {
    qapp_ = &qapp;
    args_ = std::move(args);
    qapp.setQuitOnLastWindowClosed(false);
    // One application per user: a second ombix hands its files over. Runs
    // driven by variables stay on their own.
    if (!unattended()) {
        if (hand_over_to_running()) std::exit(0);
        listen_for_hand_overs();
    }
    // Icons come from the desktop's theme; without a desktop (offscreen,
    // bare X) use the installed Adwaita set.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") {
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << "/usr/share/icons");
        QIcon::setThemeName("Adwaita");
    }
    automation::metric("will_finish");
    // The menu is built with each window from one table (Linux windows carry
    // their own menu bar); its titles are decided here, once.
    (void)l10n::current_language();
    install_qt_translations(qapp);
    // Kinds (the MIME database's comments) and dates follow the language
    // shown, also when it differs from the system's.
    const char* locale = qt_translation_name(l10n::current_language());
    QLocale::setDefault(QLocale(QString::fromLatin1(locale ? locale : "en_US")));
    automation::metric("menu");
    QObject::connect(&qapp, &QCoreApplication::aboutToQuit, [this] { clean_up(); });
    QTimer::singleShot(0, &qapp, [this] { did_finish_launching(); });
}

void App::did_finish_launching() {
    automation::metric("did_finish");
    launch_finished_ = true;

    // The unattended create opens no window; its job ends the process.
    if (create_flow::launch(args_)) return;
    // The form's picture, for the files named (none: an empty form).
    if (automation::current().has(automation::Shot::Create)) {
        std::vector<std::string> inputs = local_paths(args_);
        if (!inputs.empty() && inputs.front() == "--compress") inputs.erase(inputs.begin());
        create_flow::show_create_form(std::move(inputs));
    }
    // The New Archive panel's picture (it opens where the run started).
    if (automation::current().has(automation::Shot::Choose)) create_flow::show_create_form({});

    // A batch from the command line (OMBIX_EXTRACT_ARCHIVES, the desktop's
    // extract actions) opens no window; its panel keeps the application up.
    if (batch_flow::launch(args_)) {
        run_detached([] { tmp::sweep_stale(); });
        return;
    }

    // The first window's PNGs go to Qt's own reader, not through every
    // image plugin (see launch_plugins).
    launch_plugins::hide_image_formats();
    // Items that are no archives (a folder, a text file, --compress) show
    // the New Archive form, as they do when handed to a running ombix; the
    // application then lives as long as that form and what it starts.
    bool form_shown = false;
    if (auto items = app::create_flow::compress_request(local_paths(args_))) {
        launched_for_action_ = windows_.empty();
        if (!items->empty()) create_flow::show_create_form(std::move(*items));
        form_shown = true;
    } else {
        form_shown = route_files(args_);
    }
    if (form_shown && windows_.empty()) {
        launch_plugins::restore();
        run_detached([] { tmp::sweep_stale(); });
        post_quit_check();
        return;
    }

    if (windows_.empty()) {
        ArchiveWindow* w = new_empty_window();
        automation::metric("window_built");
        w->show();
        w->raise();
        w->activateWindow();
        automation::metric("window_shown");
        add_window(w);
    }
    launch_plugins::restore_after_first_paint(windows_.front());

    if (automation::current().metrics) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->repaint();
        automation::metric("window_visible");
        automation::stall_monitor().arm();
        if (auto shot = automation::current().shot(automation::Shot::Launch); shot && !windows_.empty()) {
            windows_.front()->grab().save(QString::fromStdString(*shot), "PNG");
            std::exit(0);
        }
        if (automation::current().exit_after_launch) std::exit(0);
    }

    // Each of these draws its window into the file named and ends the run.
    if (automation::current().has(automation::Shot::Settings)) show_settings();
    if (automation::current().has(automation::Shot::About)) show_about();
    if (automation::current().has(automation::Shot::Text)) show_changelog();

    if (automation::current().dump_menu) {
        if (!windows_.empty()) dump_menu_bar(windows_.front()->menu_bar());
        // A listing thread of an archive named may still run: exit-time
        // destructors would pull its state away under it.
        std::fflush(nullptr);
        launch_plugins::discard();
        std::_Exit(0);
    }

    run_detached([] { tmp::sweep_stale(); });
    // Fills the MIME database's caches before the first file list draws.
    run_detached([] {
        QMimeDatabase db;
        (void)db.mimeTypeForName("inode/directory").comment();
        (void)db.mimeTypeForFile("a.txt", QMimeDatabase::MatchExtension).comment();
    });
}

ArchiveWindow* App::find(uint64_t window_id) const {
    for (ArchiveWindow* w : windows_)
        if (w->window_id() == window_id) return w;
    return nullptr;
}

void App::add_window(ArchiveWindow* w) { windows_.push_back(w); }

ArchiveWindow* App::new_empty_window() {
    auto* w = new ArchiveWindow();
    // A step away from the window opened last, never exactly on top of it.
    ArchiveWindow* last = nullptr;
    for (ArchiveWindow* each : windows_)
        if (each->isVisible()) last = each;
    QScreen* screen = last ? last->screen() : QGuiApplication::primaryScreen();
    if (last && screen) {
        const QRect f = last->frameGeometry();
        const QRect free = screen->availableGeometry();
        // The new frame: this window's size with the last one's borders.
        const int width = w->width() + f.width() - last->width();
        const int height = w->height() + f.height() - last->height();
        cascade::Point p = cascade::next_position({f.x(), f.y(), f.width(), f.height()}, width, height,
                                                  {free.x(), free.y(), free.width(), free.height()});
        w->move(p.x, p.y);
    }
    return w;
}

void App::window_closed(ArchiveWindow* w) {
    std::erase(windows_, w);
    // Deleted on a later turn: the close event is still being delivered.
    w->deleteLater();
    post([] { automation::relieve_memory(); });
    post_quit_check();
}

void App::open_archive(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    std::string canonical = ec ? path : real.string();
    ArchiveWindow* chosen = nullptr;
    for (ArchiveWindow* w : windows_)
        if (w->archive_path() && fs::path(*w->archive_path()) == fs::path(canonical)) {
            chosen = w;
            break;
        }
    if (!chosen)
        for (ArchiveWindow* w : windows_)
            if (!w->archive_path()) {
                chosen = w;
                break;
            }
    if (!chosen) {
        chosen = new_empty_window();
        add_window(chosen);
    }
    if (chosen->archive_path() != canonical || chosen->list_failed()) chosen->show_archive(canonical);
    chosen->show();
    chosen->raise();
    chosen->activateWindow();
    automation::metric("archive_opened");
}

bool App::route_files(const QStringList& paths) {
    std::vector<std::string> archives, others;
    for (const QString& p : paths) {
        std::string path = QFile::encodeName(p).toStdString();
        std::optional<ArchiveFormat> format;
        if (is_regular_file(p)) format = format::detect_path(path).value_or(ArchiveFormat::None);
        // Folders and files that are no archive go to the New Archive form.
        (format && *format != ArchiveFormat::None ? archives : others).push_back(path);
    }
    // Two or more archives opened with Alt held are extracted beside
    // themselves instead.
    if (archives.size() >= 2 && (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier))
        batch_flow::start(batch::items_beside(archives), true);
    else
        for (const std::string& a : archives) open_archive(a);
    if (others.empty()) return false;
    create_flow::show_create_form(std::move(others));
    return true;
}

void App::open_files(const QStringList& paths) {
    if (auto items = app::create_flow::compress_request(local_paths(paths))) {
        if (!items->empty()) create_flow::show_create_form(std::move(*items));
        post_quit_check();
        return;
    }
    route_files(paths);
    if (paths.isEmpty() && windows_.empty()) {
        ArchiveWindow* w = new_empty_window();
        w->show();
        add_window(w);
    }
    if (!windows_.empty()) {
        windows_.back()->raise();
        windows_.back()->activateWindow();
    }
}

void App::cycle_step(const std::string& path, uint32_t step, uint32_t count) {
    // What the closed window freed goes back to the system first, so the
    // line shows what the process keeps rather than what the allocator
    // happens to hold on to at this moment.
    automation::relieve_memory();
    char value[64];
    std::snprintf(value, sizeof value, "%.1f", static_cast<double>(automation::footprint_bytes()) / 1048576.0);
    automation::write_line("OMBIX_METRIC cycle_footprint_mib " + std::to_string(step) + " " + value);
    if (step < count)
        open_archive(path);
    else if (!automation::current().cycle_hold)
        std::exit(0);
}

namespace {

QString instance_socket() {
    auto root = tmp::root();
    return root ? QString::fromStdString((*root / "instance").string()) : QString();
}

}  // namespace

bool App::hand_over_to_running() {
    QString name = instance_socket();
    if (name.isEmpty()) return false;
    QByteArray message;
    for (const QString& a : args_) {
        // The extract forms pass on as they are, with an absolute folder.
        QString arg = a.startsWith("--extract-to=") ? "--extract-to=" + QFileInfo(a.mid(13)).absoluteFilePath()
                      : a.startsWith("--")          ? a
                                                    : QFileInfo(a).absoluteFilePath();
        message += arg.toUtf8() + '\0';
    }
    return hand_over::send(QFile::encodeName(name).toStdString(), message);
}

void App::listen_for_hand_overs() {
    QString name = instance_socket();
    if (name.isEmpty()) return;
    hand_over::listen(QFile::encodeName(name).toStdString(), qapp_, [this](const QByteArray& message) {
        QStringList paths;
        for (const QByteArray& p : message.split('\0'))
            if (!p.isEmpty()) paths << QString::fromUtf8(p);
        if (!batch_flow::handle_request(paths)) open_files(paths);
    });
}

void App::open_document() {
    QFileDialog dialog(nullptr, qtext(l10n::msg::kChooseAnArchiveToOpen));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(archive_filter());
    dialog.setLabelText(QFileDialog::Accept, qtext(l10n::msg::kOpen35));
    if (unattended()) fail_unattended(qtext(l10n::msg::kChooseAnArchiveToOpen));
    if (dialog.exec() != QDialog::Accepted) return;
    for (const QString& f : dialog.selectedFiles()) open_archive(f.toStdString());
}

void App::extract_archives() {
    QFileDialog dialog(nullptr, qtext(l10n::msg::kChooseTheArchivesToExtract));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(archive_filter());
    dialog.setLabelText(QFileDialog::Accept, qtext(l10n::msg::kExtract117));
    if (unattended()) fail_unattended(qtext(l10n::msg::kChooseTheArchivesToExtract));
    if (dialog.exec() != QDialog::Accepted) return;
    std::vector<std::string> files;
    for (const QString& f : dialog.selectedFiles()) files.push_back(f.toStdString());
    batch_flow::start(batch::items_beside(files), true);
}

void App::perform(menu::Action a, ArchiveWindow* from) {
    using A = menu::Action;
    QWidget* focus = QApplication::focusWidget();
    auto* edit = qobject_cast<QLineEdit*>(focus);
    switch (a) {
    case A::OpenDocument: open_document(); break;
    case A::NewArchive: create_flow::show_create_form({}); break;
    case A::ExtractArchives: extract_archives(); break;
    case A::ShowSettings: show_settings(); break;
    case A::ShowAbout: show_about(); break;
    case A::Quit: terminate(); break;
    case A::Close:
        if (QWidget* w = QApplication::activeWindow()) w->close();
        else if (from) from->close();
        break;
    case A::Hide:
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->showMinimized();
        break;
    case A::ShowAll:
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isMinimized()) w->showNormal();
        break;
    case A::Minimize:
        if (from) from->showMinimized();
        break;
    case A::Zoom:
        if (from) from->isMaximized() ? from->showNormal() : from->showMaximized();
        break;
    case A::ToggleFullScreen:
        if (from) from->isFullScreen() ? from->showNormal() : from->showFullScreen();
        break;
    case A::BringAllToFront:
        for (ArchiveWindow* w : windows_) w->raise();
        if (from) from->activateWindow();
        break;
    case A::Undo: if (edit) edit->undo(); break;
    case A::Redo: if (edit) edit->redo(); break;
    case A::Cut: if (edit) edit->cut(); break;
    case A::Paste: if (edit) edit->paste(); break;
    case A::SelectAll: if (edit) edit->selectAll(); break;
    default: break;  // flows of later windows and jobs
    }
}

bool App::enabled(menu::Action a, ArchiveWindow* from) const {
    using A = menu::Action;
    auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    switch (a) {
    case A::OpenDocument:
    case A::NewArchive:
    case A::ExtractArchives:
    case A::ShowSettings:
    case A::ShowAbout:
    case A::Quit:
    case A::Hide:
    case A::ShowAll:
    case A::BringAllToFront: return true;
    case A::Close:
    case A::Minimize:
    case A::Zoom:
    case A::ToggleFullScreen: return from != nullptr;
    case A::Undo: return edit && edit->isUndoAvailable();
    case A::Redo: return edit && edit->isRedoAvailable();
    case A::Cut: return edit && edit->hasSelectedText();
    case A::Paste:
    case A::SelectAll: return edit != nullptr;
    default: return false;  // not built yet, or no way to do it here (Hide Others)
    }
}

void App::relist_idle_windows() {
    // A window at work keeps the listing its job was started from.
    for (ArchiveWindow* w : windows_)
        if (w->archive_path() && !w->job_running()) w->reload();
}

void App::post_quit_check() {
    bool cycle = automation::current().cycle_set;
    post([this, cycle] { quit_if_idle(cycle); });
}

namespace {

class CloseWatcher final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Close) App::get().post_quit_check();
        return QObject::eventFilter(watched, e);
    }
};

}  // namespace

void App::quit_check_on_close(QWidget* w) { w->installEventFilter(new CloseWatcher(w)); }

void App::quit_if_idle(bool cycle) {
    automation::QuitInputs in;
    in.archive_windows = windows_.size();
    in.running_batches = batch_flow::running();
    in.cycle = cycle;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() || w->isMinimized()) {
            in.any_window_shown = true;
            break;
        }
    if (automation::should_quit(in)) terminate();
}

void App::clean_up() {
    if (cleaned_up_) return;
    cleaned_up_ = true;
    // Jobs stop at their next cancel check; waiting for them keeps a quit
    // from cutting off a file being written.
    JobTracker::global().cancel_all_and_wait(std::chrono::minutes(2));
    tmp::clean_up_at_quit();
}

void App::terminate(int status) {
    clean_up();
    QCoreApplication::exit(status);
}

}  // namespace ombix::app::ui
