/*
 * Builds and drives one archive window, from the empty panel through the file list to the failure
 * text. Listings, searches and big sorts run on worker threads with shared or copied data; their
 * results are posted back and find the window by its id, so a result for a closed window is
 * dropped. The tree in listing_ and the node numbers in rows_ are the shared state: refresh_rows
 * and start_search choose new rows, and set_rows puts them on screen and updates status and menus.
 * A generation number keeps an older sort or search from replacing a newer one, and cancel flags
 * stop superseded work. Menu bar, toolbar and context menu all meet in perform and enabled, which
 * hand the application what the window does not answer.
 */
#include "app/qt/archive_window.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>
#include <thread>
#include <utility>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/core/jobs.hpp"
#include "app/core/prefs.hpp"
#include "app/core/tmp.hpp"
#include "app/qt/application.hpp"
#include "app/qt/dates.hpp"
#include "app/qt/dialogs.hpp"
#include "app/qt/file_list_model.hpp"
#include "app/qt/file_table.hpp"
#include "app/qt/icon_cache.hpp"
#include "app/qt/info_window.hpp"
#include "app/qt/main_thread.hpp"
#include "app/qt/menus.hpp"
#include "app/qt/text.hpp"
#include "app/qt/window_items.hpp"
#include "engine/base/channel.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::ui {

namespace {

namespace fs = std::filesystem;
using browse::SortColumn;

// Source of window ids, which start at 1. Worker threads carry such an id instead of a window
// pointer, because the window may be gone when they report.
std::atomic<uint64_t> g_window_counter{0};

// The first click on a column sorts names and kinds ascending, sizes and
// dates descending.
bool first_direction_ascending(int column) { return column == 0 || column == 3; }

// Starting widths, one for each column of the model; a saved header state replaces them in
// build_browser.
const int kColumnWidths[FileListModel::kColumns] = {280, 90, 90, 180, 150};

// The text after the last slash, so "/home/a/b.zip" gives "b.zip"; a path without a slash is used
// whole. The result goes through utf8::lossy because a file name can hold bytes that are not
// UTF-8.
std::string last_component(const std::string& path) {
    size_t slash = path.rfind('/');
    return utf8::lossy(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The toolbar's buttons, in the order they may appear.
struct ToolSpec {
    // The id is written to the settings and is the key in toolbar_items_, so changing one makes
    // saved toolbars lose that button.
    const char* id;
    l10n::MessageId label;
    const char* icon;
    menu::Action action;
};
// The order here is the order on screen: apply_toolbar_items walks this table and only asks
// whether an id is in the saved list.
const ToolSpec kTools[] = {
    {"open", l10n::msg::kOpen35, "document-open", menu::Action::OpenDocument},
    {"extract", l10n::msg::kExtract36, "folder-download", menu::Action::ExtractArchive},
    {"extractHere", l10n::msg::kExtractHere11, "go-bottom", menu::Action::ExtractHere},
    {"new", l10n::msg::kNewArchive37, "folder-new", menu::Action::NewArchive},
    {"add", l10n::msg::kAdd179, "list-add", menu::Action::AddFiles},
    {"delete", l10n::msg::kDelete, "edit-delete", menu::Action::DeleteEntries},
    {"test", l10n::msg::kTest, "emblem-default", menu::Action::TestArchive},
    {"info", l10n::msg::kInfo14, "dialog-information", menu::Action::ShowInfo},
    // Not shown by default; the toolbar's customisation offers it.
    {"quicklook", l10n::msg::kQuickLook, "document-print-preview", menu::Action::TogglePreview},
};
// Used when no toolbar was saved. "search" has no row in kTools; apply_toolbar_items adds the
// field by itself, after the buttons.
const std::vector<std::string> kDefaultToolbar = {"open", "extract", "extractHere", "new", "test", "info", "search"};

// Splits the saved comma list into ids. Empty pieces are skipped, so "open,,test" gives "open" and
// "test"; ids that no longer exist are kept here and simply match nothing later.
std::vector<std::string> saved_toolbar() {
    auto saved = prefs::string(prefs::key::kToolbar);
    if (!saved) return kDefaultToolbar;
    std::vector<std::string> ids;
    size_t from = 0;
    while (from <= saved->size()) {
        size_t comma = saved->find(',', from);
        // The last id has no comma after it and ends at the end of the text. For "open,test" the
        // cuts fall at 4 and 9, and from becomes 10, which ends the loop.
        if (comma == std::string::npos) comma = saved->size();
        if (comma > from) ids.push_back(saved->substr(from, comma - from));
        from = comma + 1;
    }
    return ids;
}

// Starts a detached worker thread without a name; a thread that cannot be
// started ends the process.
template <class F>
void spawn(F fn) {
    try {
        std::thread(std::move(fn)).detach();
    } catch (const std::system_error&) {
        // The callers have already raised rows_in_flight_ and count on a posted result to lower
        // it, so going on without the thread would leave the count up for good.
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace

// Sets up the menu bar, toolbar and empty panel; the file list is built by show_browser when it is
// first needed. Until then table_, model_ and browser_ are null, which is why many methods test
// them. rows_ starts as an empty list, not a null pointer, so it can be read before any archive is
// listed.
ArchiveWindow::ArchiveWindow()
    : window_id_(g_window_counter.fetch_add(1) + 1),
      rows_(std::make_shared<const std::vector<uint32_t>>()),
      items_(std::make_unique<WindowItems>(this)) {
    // Closing must not delete the window: closeEvent hands it to App::window_closed, which deletes
    // it on a later turn.
    setAttribute(Qt::WA_DeleteOnClose, false);
    title_ = "Ombix";
    setWindowTitle(title_);
    setWindowIcon(QIcon::fromTheme("package-x-generic"));
    resize(900, 560);
    setMinimumSize(520, 320);
    // Runs after resize, because the centring uses the window's own size. On a free area of 1920
    // by 1080 at the origin, the centres (959, 539) and (449, 279) put the corner at (510, 260).
    if (auto saved = prefs::string(prefs::key::kArchiveWindow))
        restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
    else if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());

    MenuHandlers handlers{
        [this](menu::Action a) { perform(a); },
        [this](menu::Action a) { return enabled(a); },
    };
    // Only the extract item has a title that follows the number of selected rows; the other
    // actions get an empty answer.
    handlers.title = [this](menu::Action a) -> QString {
        if (a != menu::Action::ExtractArchive) return {};
        return qstr(actions::extract_title(facts().selected));
    };
    // Has to exist before build_toolbar, which ends in validate() and so passes menu_bar_ on.
    menu_bar_ = build_menu_bar(this, std::move(handlers));
    setMenuBar(menu_bar_);
    build_toolbar();

    content_ = new QStackedWidget(this);
    setCentralWidget(content_);
    build_empty_panel();
    setAcceptDrops(true);
    // Copy and Select All depend on whether a text field has the focus, so the enabling is worked
    // out again when the focus moves. Windows that are not active skip the work. The connection is
    // kept so that the destructor can cut it.
    focus_watch_ = connect(qApp, &QApplication::focusChanged, this, [this] {
        if (isActiveWindow()) validate();
    });
    validate();
}

ArchiveWindow::~ArchiveWindow() {
    // Child widgets going away move the focus: no validating a half-gone window.
    disconnect(focus_watch_);
    // A window deleted without having been closed has not gone through closeEvent, so the workers
    // are told to stop here as well.
    list_cancel_.cancel();
    search_cancel_.cancel();
    // Goes before the table that shows it, which is removed later with the other child widgets. In
    // a window that never built its list the pointer is null and delete does nothing.
    delete model_;
}

void ArchiveWindow::build_toolbar() {
    toolbar_ = addToolBar("OmbixToolbar");
    toolbar_->setObjectName("OmbixToolbar");
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(22, 22));
    // Without a policy of its own, a right click would bring up the main window's standard menu
    // for hiding toolbars instead of the customisation menu.
    toolbar_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(toolbar_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { toolbar_menu(toolbar_->mapToGlobal(at)); });
    apply_toolbar_items(saved_toolbar());
}

// Rebuilds the whole toolbar from a set of ids. The order of ids does not matter and unknown ones
// are ignored. Called at construction and after each change in the customisation menu.
void ArchiveWindow::apply_toolbar_items(const std::vector<std::string>& ids) {
    auto shown = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    // Read before the toolbar is cleared and the pointer dropped, so a typed search text moves
    // over to the new field.
    QString text = search_field_ ? search_field_->text() : QString();
    toolbar_->clear();
    toolbar_items_.clear();
    search_field_ = nullptr;
    search_item_ = nullptr;
    bool spaced = false;
    for (const ToolSpec& t : kTools) {
        if (!shown(t.id)) continue;
        QAction* a = toolbar_->addAction(QIcon::fromTheme(t.icon), qtext(t.label));
        a->setToolTip(qtext(t.label));
        menu::Action action = t.action;
        connect(a, &QAction::triggered, this, [this, action] {
            // Asked again at the moment of the click, since the state may have changed after the
            // last validate().
            if (enabled(action)) perform(action);
        });
        toolbar_items_[t.id] = a;
        if (std::string_view(t.id) == "open") {
            // The flexible space after Open.
            auto* spacer = new QWidget(toolbar_);
            spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            toolbar_->addWidget(spacer);
            spaced = true;
        }
    }
    // Without an Open button the flexible space goes to the front, which keeps the remaining items
    // at the far end as before.
    if (!spaced) {
        auto* spacer = new QWidget(toolbar_);
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The empty case is tested because first() must not be called on an empty list; a null
        // position makes insertWidget append.
        toolbar_->insertWidget(toolbar_->actions().isEmpty() ? nullptr : toolbar_->actions().first(), spacer);
    }
    if (shown("search")) {
        search_field_ = new QLineEdit(toolbar_);
        search_field_->setObjectName("OmbixSearchField");
        search_field_->setPlaceholderText(qtext(l10n::msg::kSearchInArchive));
        search_field_->setClearButtonEnabled(true);
        search_field_->setMaximumWidth(240);
        search_field_->setMinimumWidth(160);
        // Set before textChanged is connected, so bringing the old text back does not start the
        // search a second time.
        search_field_->setText(text);
        // The text is trimmed, so a field holding only blanks counts as empty and ends the search.
        connect(search_field_, &QLineEdit::textChanged, this,
                [this](const QString& t) { start_search(t.trimmed()); });
        // Escape empties the field (ending the search) and goes back to the list.
        auto* clear = new QAction(search_field_);
        clear->setShortcut(QKeySequence(Qt::Key_Escape));
        // Limits Escape to the moments when the field itself has the focus; elsewhere in the
        // window the key keeps its other uses.
        clear->setShortcutContext(Qt::WidgetShortcut);
        connect(clear, &QAction::triggered, this, [this] {
            if (search_field_) search_field_->clear();
            if (table_) table_->setFocus();
        });
        search_field_->addAction(clear);
        search_item_ = toolbar_->addWidget(search_field_);
    }
    validate();
}

// Shows a tick for each item of the saved toolbar. A toggle is stored and applied at once, while
// exec() is still running, so there is no separate confirm step.
void ArchiveWindow::toolbar_menu(const QPoint& global) {
    std::vector<std::string> ids = saved_toolbar();
    QMenu m;
    std::vector<std::pair<std::string, QString>> all;
    for (const ToolSpec& t : kTools) all.emplace_back(t.id, qtext(t.label));
    all.emplace_back("search", qtext(l10n::msg::kSearchInArchive));
    for (auto& [id, label] : all) {
        QAction* a = m.addAction(label);
        a->setCheckable(true);
        a->setChecked(std::find(ids.begin(), ids.end(), id) != ids.end());
        std::string key = id;
        connect(a, &QAction::toggled, this, [this, key](bool on) {
            std::vector<std::string> now = saved_toolbar();
            // Removing the id first means that switching an item on cannot store it twice. With
            // "open,test" saved, switching on "add" stores "open,test,add".
            std::erase(now, key);
            if (on) now.push_back(key);
            std::string joined;
            for (const std::string& s : now) joined += (joined.empty() ? "" : ",") + s;
            prefs::set_string(prefs::key::kToolbar, joined);
            apply_toolbar_items(now);
        });
    }
    m.exec(global);
}

// The panel of a window without an archive. It is made once and stays in the stack behind the
// browser.
void ArchiveWindow::build_empty_panel() {
    empty_panel_ = new QWidget(content_);
    auto* layout = new QVBoxLayout(empty_panel_);
    layout->setSpacing(14);
    layout->addStretch(1);
    auto* icon = new QLabel(empty_panel_);
    icon->setPixmap(cached_theme_pixmap("package-x-generic", 128));
    icon->setFixedSize(128, 128);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* label = new QLabel(qtext(l10n::msg::kDropAnArchiveHere), empty_panel_);
    QFont f = label->font();
    f.setPointSize(17);
    label->setFont(f);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    auto* open = new QPushButton(qtext(l10n::msg::kOpen32), empty_panel_);
    open->setObjectName("OmbixOpenButton");
    open->setFixedSize(144, 45);
    // A default button also answers Enter when it has the focus, and the focus is set below, so
    // the keyboard alone is enough to bring up the open dialog.
    open->setDefault(true);
    open->setAutoDefault(true);
    open->setStyleSheet(
        "QPushButton#OmbixOpenButton { background: #0a66d8; color: white; border: none; border-radius: 11px;"
        " font-size: 21px; } QPushButton#OmbixOpenButton:pressed { background: #0852ad; }");
    // Sent to the application without a window; App::open_archive then picks the window and
    // prefers an empty one to a new one.
    connect(open, &QPushButton::clicked, this, [] { App::get().perform(menu::Action::OpenDocument, nullptr); });
    layout->addWidget(open, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    content_->addWidget(empty_panel_);
    content_->setCurrentWidget(empty_panel_);
    open->setFocus();
}

// Builds the path bar, the file table and the status row. show_browser calls it once, on the first
// listing; later archives in the same window use the same widgets.
void ArchiveWindow::build_browser() {
    browser_ = new QWidget(content_);
    auto* v = new QVBoxLayout(browser_);
    v->setContentsMargins(0, 0, 0, 5);
    v->setSpacing(0);

    path_bar_ = new QWidget(browser_);
    path_bar_->setFixedHeight(26);
    path_layout_ = new QHBoxLayout(path_bar_);
    path_layout_->setContentsMargins(6, 0, 6, 0);
    path_layout_->setSpacing(2);
    path_layout_->addStretch(1);
    v->addWidget(path_bar_);

    model_ = new FileListModel(this);
    table_ = new FileTable(browser_);
    table_->setObjectName("OmbixFileList");
    // The selection model comes into being with this call, so it must precede the selectionChanged
    // connection further down.
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setAlternatingRowColors(true);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->setIconSize(QSize(16, 16));
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(20);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->send = [this](menu::Action a) { perform(a); };
    table_->context_menu = [this](const QPoint& at) { context_menu(at); };
    table_->setDragEnabled(true);
    table_->setDragDropMode(QAbstractItemView::DragOnly);
    table_->setAcceptDrops(true);  // files dropped on the list (after DragOnly, which turns it off)
    table_->viewport()->setAcceptDrops(true);
    table_->drop_in = [this](QDropEvent* e) { items_->drop_on_list(e); };
    table_->drag_out = [this] { items_->start_drag(); };
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setMinimumSectionSize(40);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // The resize and move signals are connected only after this block, so setting up the header
    // does not write the columns back to the settings.
    table_->quietly([&] {
        for (int c = 0; c < FileListModel::kColumns; ++c) header->resizeSection(c, kColumnWidths[c]);
        if (auto saved = prefs::string(prefs::key::kFileList)) {
            header->restoreState(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
            // The saved state comes from outside the program's control, so the section is forced
            // into the range of SortColumn: -1 becomes 0 and 7 becomes 4.
            sort_column_ = static_cast<SortColumn>(std::clamp(header->sortIndicatorSection(), 0, 4));
            sort_ascending_ = header->sortIndicatorOrder() == Qt::AscendingOrder;
        }
        // Also needed without a saved state, so that the arrow agrees with the sort order the
        // window starts with.
        header->setSortIndicator(static_cast<int>(sort_column_),
                                 sort_ascending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
    });
    connect(header, &QHeaderView::sectionClicked, this, [this, header](int column) {
        if (column < 0 || column >= FileListModel::kColumns) return;
        SortColumn col = static_cast<SortColumn>(column);
        // A click on the sorted column turns its direction round; another column starts with its
        // own first direction. Coming from column 0, a click on column 1 sorts descending and a
        // second click ascending.
        bool asc = col == sort_column_ ? !sort_ascending_ : first_direction_ascending(column);
        // The header has already moved its arrow by its own rule when this runs. It is set again
        // to the window's choice, with signals blocked so that the correction is not announced as
        // another change.
        QSignalBlocker block(header);
        header->setSortIndicator(column, asc ? Qt::AscendingOrder : Qt::DescendingOrder);
        sort_by(col, asc);
        save_columns();
    });
    connect(header, &QHeaderView::sectionMoved, this, [this] { save_columns(); });
    connect(header, &QHeaderView::sectionResized, this, [this] { save_columns(); });
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& i) {
        if (i.isValid()) open_selection(true);
    });
    // Runs on changes by the user and on the restore in set_rows. A model reset drops the
    // selection without this signal, which is why set_rows updates the status and the menus
    // itself.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        update_status();
        validate();
        items_->selection_changed();
    });
    v->addWidget(table_, 1);

    auto* status_row = new QWidget(browser_);
    auto* h = new QHBoxLayout(status_row);
    h->setContentsMargins(10, 4, 10, 0);
    h->setSpacing(8);
    status_label_ = new QLabel(status_row);
    status_label_->setObjectName("OmbixStatusLine");
    QFont sf = status_label_->font();
    sf.setPointSizeF(sf.pointSizeF() * 0.85);
    status_label_->setFont(sf);
    status_label_->setForegroundRole(QPalette::PlaceholderText);
    // The line may be cut rather than widen the window.
    status_label_->setMinimumWidth(1);
    h->addWidget(status_label_);
    status_lock_ = new QLabel(status_row);
    status_lock_->setObjectName("OmbixStatusLock");
    // The lock is drawn as high as a line of the status text, at the screen's pixel ratio so that
    // it stays sharp.
    const int lock_side = QFontMetrics(sf).height();
    status_lock_->setPixmap(lock_icon().pixmap(QSize(lock_side, lock_side), devicePixelRatioF()));
    status_lock_->hide();
    h->addWidget(status_lock_);
    status_tail_ = new QLabel(status_row);
    status_tail_->setFont(sf);
    status_tail_->setForegroundRole(QPalette::PlaceholderText);
    // The tail's text length is left out of the layout's sums, so a long tail takes the space that
    // is left and cannot push the window wider.
    status_tail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    h->addWidget(status_tail_, 1);
    progress_bar_ = new QProgressBar(status_row);
    progress_bar_->setFixedWidth(180);
    progress_bar_->setRange(0, 1000);
    progress_bar_->setTextVisible(false);
    progress_bar_->setMaximumHeight(12);
    progress_bar_->hide();
    h->addWidget(progress_bar_);
    stop_button_ = new QPushButton(qtext(l10n::msg::kCancel49), status_row);
    stop_button_->setObjectName("OmbixStopButton");
    stop_button_->hide();
    connect(stop_button_, &QPushButton::clicked, this, [this] { perform(menu::Action::CancelJob); });
    h->addWidget(stop_button_);
    spinner_ = new QProgressBar(status_row);
    spinner_->setRange(0, 0);  // a busy indicator
    spinner_->setFixedSize(40, 10);
    spinner_->setTextVisible(false);
    spinner_->hide();
    h->addWidget(spinner_);
    v->addWidget(status_row);
    content_->addWidget(browser_);
}

// Builds the menu anew for each click, so titles and enabling match the selection of that moment.
// A None action in the table stands for a separator.
void ArchiveWindow::context_menu(const QPoint& global) {
    QMenu m;
    struct Item {
        l10n::MessageId title;
        menu::Action action;
    };
    const Item items[] = {{l10n::msg::kOpen35, menu::Action::EnterSelection},
                          {l10n::msg::kQuickLook, menu::Action::TogglePreview},
                          {0, menu::Action::None},
                          {l10n::msg::kExtract10, menu::Action::ExtractArchive},
                          {0, menu::Action::None},
                          {l10n::msg::kAddFiles, menu::Action::AddFiles},
                          {l10n::msg::kRename177, menu::Action::RenameEntry},
                          {l10n::msg::kDelete, menu::Action::DeleteEntries}};
    for (const Item& it : items) {
        if (it.action == menu::Action::None) {
            m.addSeparator();
            continue;
        }
        QString title = it.action == menu::Action::ExtractArchive ? qstr(actions::extract_title(facts().selected))
                                                                  : qtext(it.title);
        QAction* a = m.addAction(title);
        menu::Action action = it.action;
        a->setEnabled(enabled(action));
        connect(a, &QAction::triggered, this, [this, action] { perform(action); });
    }
    m.exec(global);
}

void ArchiveWindow::show_browser() {
    if (!browser_) build_browser();
    content_->setCurrentWidget(browser_);
}

// Makes the panel on the first failure and afterwards only changes its text. The next
// start_listing leaves it again through show_browser.
void ArchiveWindow::show_failure(const QString& text) {
    if (!failure_panel_) {
        failure_panel_ = new QWidget(content_);
        auto* v = new QVBoxLayout(failure_panel_);
        failure_label_ = new QLabel(failure_panel_);
        QFont f = failure_label_->font();
        f.setPointSize(15);
        failure_label_->setFont(f);
        failure_label_->setAlignment(Qt::AlignCenter);
        failure_label_->setWordWrap(true);
        failure_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        v->addStretch(1);
        v->addWidget(failure_label_);
        v->addStretch(1);
        content_->addWidget(failure_panel_);
    }
    failure_label_->setText(text);
    content_->setCurrentWidget(failure_panel_);
}

// Puts an archive into this window and lists it from the top folder. open_archive looks windows up
// by real path, so the path must already be resolved.
void ArchiveWindow::show_archive(const std::string& canonical_path) {
    archive_path_ = canonical_path;
    setWindowFilePath(qstr(utf8::lossy(canonical_path)));
    title_ = qstr(last_component(canonical_path));
    setWindowTitle(title_);
    // A folder remembered for the archive shown before means nothing in this one.
    restore_folder_.reset();
    start_listing();
}

// Starts listing from nothing; used for a new archive, a reload and a new password. The old worker
// is cancelled and the state cleared before the new one starts, so the window has no listing until
// the first tree arrives in on_list_event.
void ArchiveWindow::start_listing() {
    if (!archive_path_) return;
    list_cancel_.cancel();
    // A new flag, not the old one cleared: the previous worker holds a copy of the old flag and
    // must go on seeing it as set.
    list_cancel_ = CancelFlag();
    // on_list_event tells the first tree of a listing from later ones by this pointer being null.
    listing_.reset();
    editable_ = edit_flow::Editable::Undecided;
    first_rows_shown_ = false;
    list_failed_ = false;
    list_started_ = std::chrono::steady_clock::now();
    show_browser();
    spinner_->show();
    ListingJob job{*archive_path_, password_, list_cancel_};
    uint64_t id = window_id_;
    // Registers the listing and its cancel flag with the job tracker, so that termination can
    // cancel it and wait for it. The ticket ends only once list_worker has returned.
    auto ticket = std::make_shared<JobTracker::Ticket>(JobTracker::global().begin(list_cancel_));
    try {
        start_thread("ombix-list", [job = std::move(job), id, ticket]() mutable {
            list_worker(std::move(job), [id](ListEvent ev) {
                post([id, ev = std::move(ev)]() mutable {
                    if (ArchiveWindow* w = App::get().find(id)) w->on_list_event(std::move(ev));
                });
            });
            ticket->end();
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("spawn listing thread\n", stderr);
        std::abort();
    }
    // With no listing at the moment, actions that need one have to be switched off.
    validate();
}

void ArchiveWindow::reload() {
    // The folder is kept as a path because node numbers hold for one tree only. If a reload comes
    // before the first tree, a path remembered earlier is left as it is.
    if (listing_) restore_folder_ = std::string(Tree::node_path(listing_->tree.nodes, listing_->table, folder_));
    start_listing();
}

// Describes the selection in a form that can be found again in other rows or another tree. An
// empty memo means that nothing was selected, which set_rows treats differently from no memo.
browse::SelectionMemo ArchiveWindow::remember_selection() const {
    if (!listing_ || !table_) return {};
    auto nodes = selected_nodes();
    return browse::remember(*listing_, nodes);
}

// The nodes of the selected rows in the order shown, not the order clicked.
std::vector<uint32_t> ArchiveWindow::selected_nodes() const {
    std::vector<uint32_t> out;
    if (!listing_ || !table_) return out;
    std::vector<int> rows;
    for (const QItemSelectionRange& r : table_->selectionModel()->selection())
        for (int i = r.top(); i <= r.bottom(); ++i) rows.push_back(i);
    // The selection keeps its ranges in no fixed row order, and a row may turn up in more than
    // one. Ranges 5 to 6 and 2 to 3 become 2, 3, 5, 6.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    out.reserve(rows.size());
    for (int r : rows)
        if (auto n = browse::node_of_row(*listing_, *rows_, r)) out.push_back(*n);
    return out;
}

// Puts a finished list on screen. A filled memo selects its rows again, an empty memo restores
// nothing, and no memo at all clears the selection.
void ArchiveWindow::set_rows(std::vector<uint32_t> rows, const std::optional<browse::SelectionMemo>& memo) {
    // A new list replaces the old one as a whole; anyone still holding the earlier pointer keeps
    // an unchanged list.
    rows_ = std::make_shared<const std::vector<uint32_t>>(std::move(rows));
    if (model_) {
        model_->reset();
        if (memo && !memo->empty() && listing_) {
            QItemSelection sel;
            for (size_t r : browse::restore(*listing_, *rows_, *memo))
                sel.select(model_->index(static_cast<int>(r), 0),
                           model_->index(static_cast<int>(r), FileListModel::kColumns - 1));
            // One call for all restored rows, so the selectionChanged handler runs once and not
            // for every row.
            table_->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
        } else if (!memo) {
            table_->clearSelection();
        }
    }
    update_status();
    validate();
}

// Works out the rows again after a change of folder, order or tree. Small folders are sorted here
// and now, big ones on a thread that ends in on_sort_result.
void ArchiveWindow::refresh_rows(const std::optional<browse::SelectionMemo>& memo) {
    if (!listing_) return;
    // During a search the rows are its hits, so a new tree or order means running the search
    // again; the folder's children would replace the hits.
    if (searching_) {
        start_search(search_field_ ? search_field_->text().trimmed() : QString());
        return;
    }
    // From here on the result of any sort or search started earlier is out of date.
    uint64_t generation = generation_.advance();
    std::vector<uint32_t> rows = browse::children(*listing_, folder_);
    // Without a memo the rows go up unsorted and are swapped for the sorted ones later. With a
    // memo that first step is left out, and the memo travels with the sort so the selection can be
    // restored at the end.
    if (!browse::sorts_inline(rows.size())) {
        // A big folder is shown at once and sorted on a thread.
        if (!memo) set_rows(rows, std::nullopt);
        // The thread shares ownership of the tree, so a reload or a closed window cannot take it
        // away during the sort.
        ListingPtr listing = listing_;
        uint64_t id = window_id_;
        SortColumn column = sort_column_;
        bool ascending = sort_ascending_;
        // Raised before the thread starts and lowered when its result arrives; when_settled waits
        // for the count to reach zero.
        ++rows_in_flight_;
        spawn([listing, rows = std::move(rows), memo, id, generation, column, ascending]() mutable {
            browse::sort_rows(*listing, rows, column, ascending);
            post([id, generation, rows = std::move(rows), memo = std::move(memo)]() mutable {
                if (ArchiveWindow* w = App::get().find(id))
                    w->on_sort_result(generation, std::move(rows), std::move(memo));
            });
        });
        update_path_bar();
        return;
    }
    browse::sort_rows(*listing_, rows, sort_column_, sort_ascending_);
    set_rows(std::move(rows), memo);
    update_path_bar();
}

void ArchiveWindow::on_sort_result(uint64_t generation, std::vector<uint32_t> rows,
                                   std::optional<browse::SelectionMemo> memo) {
    // Lowered before the check below, because an outdated sort has finished too.
    --rows_in_flight_;
    // If sort 4 is still running when the user opens another folder, that folder takes number 5
    // and result 4 is dropped here.
    if (!generation_.current(generation)) return;
    // The user may have selected rows of the unsorted list meanwhile.
    if (!memo) memo = remember_selection();
    set_rows(std::move(rows), memo);
    automation::metric("rows_sorted");
}

// Takes effect on folders and searches alike. No memo is passed, so a new order clears the
// selection.
void ArchiveWindow::sort_by(SortColumn column, bool ascending) {
    sort_column_ = column;
    sort_ascending_ = ascending;
    refresh_rows(std::nullopt);
}

// Starts a search over the listing, or ends the running one when the text is empty. Called for
// each change in the field and by refresh_rows, so each call first stops the search before it.
void ArchiveWindow::start_search(const QString& text) {
    search_cancel_.cancel();
    if (text.isEmpty()) {
        bool was = searching_;
        // Must be off before refresh_rows is called: seeing it on, refresh_rows would come
        // straight back here with the same empty text and never end.
        searching_ = false;
        if (was) refresh_rows(std::nullopt);
        return;
    }
    // Set even without a listing, because refresh_rows looks at this flag when the first tree
    // arrives and then starts the search.
    searching_ = true;
    if (!listing_) return;  // the first tree starts it
    search_cancel_ = CancelFlag();
    // Shares its numbering with the sorts, so a folder sort still under way cannot overwrite the
    // hits.
    uint64_t generation = generation_.advance();
    ListingPtr listing = listing_;
    uint64_t id = window_id_;
    SortColumn column = sort_column_;
    bool ascending = sort_ascending_;
    // The copy is tied to search_cancel_, so cancelling that one reaches the worker.
    CancelFlag cancel = search_cancel_;
    ++rows_in_flight_;
    spawn([listing, needle = utf8(text), cancel, id, generation, column, ascending] {
        // A cancelled search still reports, with nothing to show.
        auto found = browse::search(*listing, needle, cancel, column, ascending);
        post([id, generation, found = std::move(found)]() mutable {
            if (ArchiveWindow* w = App::get().find(id)) w->on_search_result(generation, std::move(found));
        });
    });
    validate();
}

void ArchiveWindow::on_search_result(uint64_t generation, std::optional<std::vector<uint32_t>> rows) {
    --rows_in_flight_;
    // Three ways for a result to be useless: the search was cancelled and has no rows, something
    // newer was started, or the user has left the search.
    if (!rows || !generation_.current(generation) || !searching_) return;
    set_rows(std::move(*rows), std::nullopt);
    update_path_bar();
    automation::metric("search_shown");
}

// Goes to a folder and ends any search. Back and Forward pass false for record_history, since they
// move within the history and must not add to it. A node outside the tree is ignored.
void ArchiveWindow::show_folder(uint32_t node, bool record_history) {
    if (!listing_ || node >= listing_->tree.nodes.size()) return;
    // Records the folder being left, so it has to come before folder_ changes.
    if (record_history) history_.record(folder_);
    folder_ = node;
    if (searching_) {
        searching_ = false;
        search_cancel_.cancel();
        if (search_field_) {
            // Emptying the field would call start_search through textChanged; the refresh below
            // already shows the folder.
            QSignalBlocker block(search_field_);
            search_field_->clear();
        }
    }
    refresh_rows(std::nullopt);
    if (table_) table_->scrollToTop();
}

void ArchiveWindow::update_path_bar() {
    if (!listing_ || !path_bar_ || !archive_path_) return;
    std::vector<std::string> titles = browse::path_titles(*listing_, *archive_path_, folder_, searching_);
    std::vector<std::string> key = titles;
    // The archive's full path goes in front, so that two archives with the same titles still give
    // different keys. An unchanged key leaves the buttons alone.
    key.insert(key.begin(), utf8::lossy(*archive_path_));
    if (key == path_titles_) return;
    path_titles_ = key;
    // takeAt gives up the layout item but not the widget in it, so both are deleted. The stretch
    // has no widget, and deleting null does nothing.
    while (QLayoutItem* item = path_layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The folders from the top down to the shown one, so a click can go there.
    std::vector<uint32_t> chain;
    // For folder 7 inside folder 3 at the top this collects 7 and 3, then 0 is added and the order
    // reversed to 0, 3, 7, in step with the titles. The size test ends the walk at a parent that
    // is not a node.
    for (uint32_t n = folder_; n != 0 && n < listing_->tree.nodes.size(); n = listing_->tree.nodes[n].parent)
        chain.push_back(n);
    chain.push_back(0);
    std::reverse(chain.begin(), chain.end());
    for (size_t i = 0; i < titles.size(); ++i) {
        if (i > 0) {
            auto* sep = new QLabel(QString::fromUtf8("\u203A"), path_bar_);
            sep->setForegroundRole(QPalette::PlaceholderText);
            path_layout_->addWidget(sep);
        }
        auto* b = new QToolButton(path_bar_);
        b->setAutoRaise(true);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setIconSize(QSize(16, 16));
        b->setText(qstr(titles[i]));
        b->setIcon(i == 0 ? icon_for(titles[0], false) : icon_for("", true));
        // There can be more titles than folders in the chain; the surplus ones point to the top.
        uint32_t target = i < chain.size() ? chain[i] : 0;
        connect(b, &QToolButton::clicked, this, [this, target] {
            // Tested at click time because the tree may have been replaced since the button was
            // made. A click during a search, or on the folder already shown, does nothing.
            if (listing_ && !searching_ && target != folder_ && target < listing_->tree.nodes.size())
                show_folder(target, true);
        });
        path_layout_->addWidget(b);
    }
    path_layout_->addStretch(1);
}

void ArchiveWindow::update_status() {
    // While a job runs, the status line is left to it, and a changed selection must not overwrite
    // it.
    if (!listing_ || !status_label_ || job_) return;
    auto selected = selected_nodes();
    uint64_t selected_size = browse::rows_size(*listing_, selected);
    browse::StatusLine line = browse::status_line(*listing_, rows_->size(), browse::rows_size(*listing_, *rows_),
                                                  selected.size(), selected_size);
    // Text, lock and tail are separate labels so that the lock picture can stand in the middle of
    // the line.
    status_label_->setText(qstr(line.text));
    status_lock_->setVisible(line.locked);
    status_tail_->setText(qstr(line.tail));
}

// Handles what the listing worker reports: a tree, which may come several times with more in it
// until one is complete, a request for a password, or a failure.
void ArchiveWindow::on_list_event(ListEvent ev) {
    if (auto* tree = std::get_if<ListingPtr>(&ev.what)) {
        ListingPtr fresh = std::move(*tree);
        bool complete = fresh->complete;
        std::optional<browse::SelectionMemo> memo;
        std::optional<std::string> folder_path;
        // A later tree of the same listing: selection and folder are taken from the old tree as
        // memo and path before it is replaced, because its node numbers do not carry over.
        if (listing_) {
            memo = remember_selection();
            folder_path = std::string(Tree::node_path(listing_->tree.nodes, listing_->table, folder_));
        } else {
            // The first tree uses up the folder that reload() remembered, so it cannot affect a
            // later listing.
            folder_path = std::exchange(restore_folder_, std::nullopt);
        }
        // The top folder is the fallback when the path is not in the new tree, for example after
        // that folder was removed.
        uint32_t folder = 0;
        if (folder_path)
            if (auto n = Tree::find(fresh->tree, fresh->table, *folder_path)) folder = *n;
        listing_ = std::move(fresh);
        folder_ = folder;
        // The history holds node numbers of the tree just replaced.
        history_.clear();
        refresh_rows(memo);
        if (list_started_) {
            auto d = std::chrono::steady_clock::now() - *list_started_;
            double ms = std::max(0.0, std::chrono::duration<double, std::milli>(d).count());
            if (!first_rows_shown_) automation::metric_value("first_rows", ms);
            first_rows_shown_ = true;
            if (complete) automation::metric_value("list_complete", ms);
        }
        // After a partial tree the spinner keeps turning and the hooks wait.
        if (!complete) return;
        spinner_->hide();
        validate();
        run_listing_hooks();
        return;
    }
    if (auto* need = std::get_if<ListEvent::NeedPassword>(&ev.what)) {
        bool wrong = need->wrong;
        CancelFlag cancel = list_cancel_;
        uint64_t id = window_id_;
        // The task takes the window id and this listing's flag with it. Before it runs the window
        // may close or a new listing may begin; the lookup and ask_password check for both.
        push_task([id, wrong, cancel] {
            if (ArchiveWindow* w = App::get().find(id)) w->ask_password(wrong, cancel);
        });
        return;
    }
    auto& failed = std::get<ListEvent::Failed>(ev.what);
    // Lets open_archive know that this window may be listed again when the same path is opened.
    list_failed_ = true;
    spinner_->hide();
    QString text = qtext(l10n::msg::kOmbixCannotOpenThisFile) + "\n\n" + qstr(failed.text);
    show_failure(text);
    automation::metric_value("list_failed", 0);
    validate();
    // An unattended run waits for listings nobody can look at: the failure
    // ends it, with its text, as a blocking alert would.
    if (unattended()) fail_unattended(text);
}

// Gets a password from the user or the script, stores it and lists again. The flag belongs to the
// listing that asked, so a question from a superseded listing is dropped.
void ArchiveWindow::ask_password(bool wrong, CancelFlag cancel) {
    if (cancel.is_set()) return;
    std::optional<std::string> answer;
    if (unattended() && !automation::current().has(automation::Shot::Password)) {
        // A refused scripted answer ends the run instead of asking again.
        answer = automation::current().answer_password;
        // On the first request password_ differs from the scripted answer, so that answer is
        // tried. If it comes back as wrong, the two are equal and the run ends.
        if (!answer || (wrong && password_ == answer))
            fail_unattended(qtext(wrong ? l10n::msg::kWrongPasswordTryAgain : l10n::msg::kThisArchiveIsProtectedWith));
    } else {
        answer = ui::ask_password(this, wrong);
    }
    if (cancel.is_set()) return;  // superseded while the dialog was open
    // Declining the question closes the window, as there is nothing to show without the password.
    if (!answer) {
        close();
        return;
    }
    password_ = std::move(answer);
    start_listing();
}

// Runs the scripted steps once a listing is complete. The order counts: the folder is opened
// first, so a screenshot shows it, and the screenshot ends the process before the later steps.
void ArchiveWindow::run_listing_hooks() {
    if (auto folder = automation::current().open_folder)
        if (auto n = Tree::find(listing_->tree, listing_->table, utf8::lossy(*folder))) show_folder(*n, true);
    if (auto shot = automation::current().shot(automation::Shot::Open)) {
        if (!isVisible()) show();
        // Lets the window lay itself out and paint before it is grabbed.
        QCoreApplication::processEvents();
        grab().save(qstr(*shot), "PNG");
        std::exit(0);
    }
    if (const auto& dest = automation::current().extract_to) {
        if (auto sel = job_selection()) start_extract(std::move(*sel), jobs::ExtractTarget{*dest, std::nullopt}, false);
    }
    run_edit_hook();
    if (const auto& n = automation::current().cycle; n && archive_path_) {
        // Shared by all windows, since each step of the cycle closes its window; the first step
        // counts as 1.
        static std::atomic<uint32_t> counter{0};
        uint32_t step = counter.fetch_add(1) + 1;
        // Path and count are copied out because the posted step runs after this window has closed.
        std::string path = *archive_path_;
        uint32_t count = *n;
        close();
        post_after(400, [path, step, count] { App::get().cycle_step(path, step, count); });
    }
    // Test-run hooks that drive the window: a sort column and a search text.
    if (const auto& sort = automation::current().sort_by) sort_by(browse::column_for(sort->column), sort->ascending);
    if (const auto& text = automation::current().search; text && search_field_) search_field_->setText(qstr(*text));
    if (automation::current().quit_after_list) {
        when_settled(500, [] {
            automation::metric("quit");
            App::get().terminate();
        });
    } else if (automation::current().exit_after_list) {
        when_settled(500, [] { std::exit(0); });
    }
    if (automation::current().has(automation::Shot::Info)) show_info(*this);
    if (automation::current().test_and_quit) start_test();
    items_->run_listing_hooks();
}

// Runs fn after ms, or later if sorts or searches are still out: it looks again every 50 ms, so a
// wait of 500 may end at 550 or 600. A window that has closed counts as settled, and fn still
// runs.
void ArchiveWindow::when_settled(int ms, std::function<void()> fn) {
    uint64_t id = window_id_;
    post_after(ms, [id, fn = std::move(fn)]() mutable {
        // Sorting or searching still under way: look again shortly.
        ArchiveWindow* w = App::get().find(id);
        if (w && w->rows_in_flight_ > 0) w->when_settled(50, std::move(fn));
        else fn();
    });
}

// Opens one item: a folder is shown in this window, anything else goes to items_. After a double
// click it is the current row, otherwise the current row if selected, or else the first selected
// one.
void ArchiveWindow::open_selection(bool clicked) {
    if (!listing_ || !table_) return;
    int row = -1;
    if (clicked) {
        row = table_->currentIndex().row();
    } else {
        QModelIndex current = table_->currentIndex();
        // The current row need not be selected, for instance after a Ctrl click has taken it out
        // of the selection.
        if (current.isValid() && table_->selectionModel()->isRowSelected(current.row(), {}))
            row = current.row();
        else if (auto sel = selected_nodes(); !sel.empty())
            row = table_->selectionModel()->selectedRows().value(0).row();
    }
    auto node = browse::node_of_row(*listing_, *rows_, row);
    if (!node) return;
    if (browse::is_folder(*listing_, *node)) show_folder(*node, true);
    else items_->open_item(*node);
}

// Does nothing at the top or during a search. The step is recorded, so Back returns to the folder
// just left.
void ArchiveWindow::go_up() {
    if (!listing_ || folder_ == 0 || searching_) return;
    uint32_t parent = listing_->tree.nodes[folder_].parent;
    show_folder(parent == TreeNode::kNone ? 0 : parent, true);
}

void ArchiveWindow::go_back() {
    if (auto to = history_.go_back(folder_); to && listing_ && *to < listing_->tree.nodes.size())
        show_folder(*to, false);
}

void ArchiveWindow::go_forward() {
    if (auto to = history_.go_forward(folder_); to && listing_ && *to < listing_->tree.nodes.size())
        show_folder(*to, false);
}

// One path inside the archive per line, in the order shown, without a line break at the end.
void ArchiveWindow::copy_paths() {
    std::string text;
    if (listing_)
        for (uint32_t n : selected_nodes()) {
            if (!text.empty()) text += '\n';
            text += utf8::lossy(Tree::node_path(listing_->tree.nodes, listing_->table, n));
        }
    QApplication::clipboard()->setText(qstr(text));
}

// The single entry for actions from the menu bar, toolbar, context menu and table. An action
// handled here needs a matching answer in enabled(); the rest go to the application with this
// window as their source.
void ArchiveWindow::perform(menu::Action a) {
    using A = menu::Action;
    // A focused text field takes Copy and Select All for its own text instead of the list.
    auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    switch (a) {
    case A::EnterSelection: open_selection(false); break;
    case A::GoUp: go_up(); break;
    case A::GoBack: go_back(); break;
    case A::GoForward: go_forward(); break;
    case A::FocusFilter:
        // A hidden toolbar is brought back first, as the search field cannot be used while it is
        // out of sight.
        toolbar_->setVisible(true);
        if (search_field_) {
            search_field_->setFocus();
            search_field_->selectAll();
        }
        break;
    case A::Copy:
        if (edit) edit->copy();
        else if (listing_) copy_paths();
        break;
    case A::TestArchive: start_test(); break;
    case A::ExtractHere: extract_here(); break;
    case A::ExtractArchive: extract_to_chosen_folder(); break;
    case A::CancelJob:
        // Only sets the flag; job_ stays in place until the job itself comes to its end.
        if (job_) job_->cancel.cancel();
        break;
    case A::ToggleToolbar: toolbar_->setVisible(!toolbar_->isVisible()); break;
    case A::CustomizeToolbar:
        toolbar_->setVisible(true);
        toolbar_menu(toolbar_->mapToGlobal(QPoint(0, toolbar_->height())));
        break;
    case A::SelectAll:
        if (table_ && !edit) table_->selectAll();
        else App::get().perform(a, this);
        break;
    case A::TogglePreview: items_->toggle_preview(); break;
    case A::ShowInfo: show_info(*this); break;
    case A::AddFiles: choose_files_to_add(); break;
    case A::DeleteEntries: delete_selected(); break;
    case A::RenameEntry: rename_selected(); break;
    default: App::get().perform(a, this); break;
    }
}

// A snapshot of the window for the enabling rules, which need no access to the window itself.
actions::WindowFacts ArchiveWindow::facts() const {
    actions::WindowFacts f;
    f.listed = listing_ != nullptr;
    f.complete = listing_ && listing_->complete;
    f.at_root = folder_ == 0;
    f.searching = searching_;
    f.can_back = !history_.back.empty();
    f.can_forward = !history_.forward.empty();
    if (table_ && listing_) {
        // Adds up range heights without building a list of rows: rows 2 to 4 and row 7 give 4, and
        // selecting all of a huge folder is still a single range.
        for (const QItemSelectionRange& r : table_->selectionModel()->selection()) f.selected += r.height();
    }
    f.job = job_.has_value();
    f.can_edit = can_edit();
    f.text_focus = qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr;
    return f;
}

// Answers for the same actions as perform() and splits them the same way between text field,
// window and application; the two must change together.
bool ArchiveWindow::enabled(menu::Action a) const {
    using A = menu::Action;
    auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    switch (a) {
    case A::ToggleToolbar: return true;
    case A::CustomizeToolbar: return true;
    case A::SelectAll:
        if (table_ && !edit) return listing_ && !rows_->empty();
        return App::get().enabled(a, const_cast<ArchiveWindow*>(this));
    case A::Copy:
        if (edit) return edit->hasSelectedText();
        return actions::enabled(a, facts());
    default:
        if (menu::is_window_action(a) || a == A::CancelJob) {
            actions::WindowFacts f = facts();
            bool shortcut = a == A::DeleteEntries;
            return actions::menu_item_enabled(a, shortcut, f);
        }
        return App::get().enabled(a, const_cast<ArchiveWindow*>(this));
    }
}

// Brings menu bar and toolbar in line with the present state. Call it after anything that changes
// what facts() reports.
void ArchiveWindow::validate() {
    validate_menu_bar(menu_bar_);
    for (const ToolSpec& t : kTools)
        if (auto it = toolbar_items_.find(t.id); it != toolbar_items_.end()) it->second->setEnabled(enabled(t.action));
    // The field stays usable even without a listing, because start_search keeps the wish until the
    // first tree is there.
    if (search_field_) search_field_->setEnabled(true);
}

// The description shown for a file type. It is looked up once per type key and kept, so a long
// list of similar files does not query the MIME database for each row.
QString ArchiveWindow::kind_for(std::string_view name, bool folder) {
    std::string key = browse::type_key(name, folder);
    if (auto it = kind_cache_.find(key); it != kind_cache_.end()) return it->second;
    static QMimeDatabase db;
    QMimeType t = folder ? db.mimeTypeForName("inode/directory")
                         : (key.empty() ? QMimeType() : db.mimeTypeForFile("x." + qstr(key), QMimeDatabase::MatchExtension));
    // Unknown types, the database's catch-all type and types without a description all read as the
    // general word for a document. The key "txt" was looked up as "x.txt", by name alone, as the
    // entry is not a file on disk.
    QString kind = (t.isValid() && !t.isDefault() && !t.comment().isEmpty()) ? t.comment() : qtext(l10n::msg::kDocument);
    kind_cache_.emplace(key, kind);
    return kind;
}

// Cached by the same type key as kind_for, and used by the path bar as well.
QIcon ArchiveWindow::icon_for(std::string_view name, bool folder) {
    std::string key = browse::type_key(name, folder);
    if (auto it = icon_cache_.find(key); it != icon_cache_.end()) return it->second;
    static QMimeDatabase db;
    QIcon icon;
    if (folder) {
        icon = QIcon::fromTheme("folder");
    } else {
        QMimeType t = key.empty() ? QMimeType() : db.mimeTypeForFile("x." + qstr(key), QMimeDatabase::MatchExtension);
        // Tries the type's own icon, then its generic one; if the theme has neither, the plain
        // text icon below is used.
        if (t.isValid() && !t.isDefault()) icon = QIcon::fromTheme(t.iconName(), QIcon::fromTheme(t.genericIconName()));
        if (icon.isNull()) icon = QIcon::fromTheme("text-x-generic");
    }
    // One small picture, kept: a folder of ten thousand .txt files asks once.
    QIcon small(icon.pixmap(16, 16));
    icon_cache_.emplace(key, small);
    return small;
}

// An entry whose time cannot be turned into a Unix time shows a dash.
QString ArchiveWindow::date_text(const Entry& e) const {
    auto t = e.time().to_unix();
    if (!t) return QString::fromUtf8("\u2014");
    return date_time_text(t->first, t->second);
}

// Stored as base64 because the settings hold text and the geometry is binary; the constructor
// reads it back.
void ArchiveWindow::save_geometry() {
    prefs::set_string(prefs::key::kArchiveWindow, saveGeometry().toBase64().toStdString());
}

// The header state holds widths, order and sort arrow together, so one call covers a resize, a
// move and a click on a column. build_browser reads it back.
void ArchiveWindow::save_columns() {
    if (table_)
        prefs::set_string(prefs::key::kFileList, table_->horizontalHeader()->saveState().toBase64().toStdString());
}

// The badge stands in front of the title, so "45%" and "a.zip" show as "45% a.zip". title_ itself
// stays as it is, and an empty badge brings it back.
void ArchiveWindow::set_title_badge(const QString& badge) {
    setWindowTitle(badge.isEmpty() ? title_ : badge + " " + title_);
}

QWidget* ArchiveWindow::spinner() const { return spinner_; }

void ArchiveWindow::dragEnterEvent(QDragEnterEvent* e) { items_->drag_enter(e); }

void ArchiveWindow::dropEvent(QDropEvent* e) { items_->drop(e); }

void ArchiveWindow::closeEvent(QCloseEvent* e) {
    // Everything still working for the window stops at its next check; its
    // results find no window and are dropped.
    list_cancel_.cancel();
    search_cancel_.cancel();
    if (job_) job_->cancel.cancel();
    preview_cancel_.cancel();
    closed_.cancel();
    items_->window_closing();
    // The job is taken off the window now, without waiting for its thread.
    if (job_) {
        end_job();
        set_title_badge({});
    }
    save_geometry();
    tmp::window_closed(window_id_);
    // An archive opened from inside another one lives in the shared open
    // folder: it goes with its window, and so do the folders it leaves empty.
    if (archive_path_ && tmp::open_root_made()) {
        const tmp::OpenRoot& open = tmp::open_root();
        // The archive's path may start with either spelling of the open folder; the one that
        // matched is passed on, so path and root agree in the thread.
        std::optional<fs::path> root;
        if (tmp::path_under(*archive_path_, open.canonical)) root = open.canonical;
        else if (tmp::path_under(*archive_path_, open.joined)) root = open.joined;
        if (root) {
            try {
                // Removes the files on a thread, so closing does not wait for the disk. Path and
                // root are copied in because the window may be deleted first. If no thread starts,
                // the copy is left to the clean-up at termination.
                start_thread("ombix-tmp", [path = fs::path(*archive_path_), root = *root] {
                    tmp::clean_open_copy(path, root);
                }).detach();
            } catch (const std::system_error&) {
            }
        }
    }
    e->accept();
    // Comes last: it takes the window out of the registry, after which find() no longer returns
    // it, and sets off the deletion and the quit check.
    App::get().window_closed(this);
}

}  // namespace ombix::app::ui
