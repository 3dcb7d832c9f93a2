#include "app/qt/archive_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>

#include "app/core/automation.hpp"
#include "app/core/jobs.hpp"
#include "app/core/prefs.hpp"
#include "app/core/tmp.hpp"
#include "app/qt/application.hpp"
#include "app/qt/file_list_model.hpp"
#include "app/qt/main_thread.hpp"
#include "app/qt/menus.hpp"
#include "app/qt/text.hpp"
#include "engine/base/channel.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::ui {

namespace {

using browse::SortColumn;

std::atomic<uint64_t> g_window_counter{0};

// The first click on a column sorts names and kinds ascending, sizes and
// dates descending.
bool first_direction_ascending(int column) { return column == 0 || column == 3; }

const int kColumnWidths[FileListModel::kColumns] = {320, 90, 90, 130, 150};

std::string last_component(const std::string& path) {
    size_t slash = path.rfind('/');
    return utf8::lossy(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

ArchiveWindow::ArchiveWindow()
    : window_id_(g_window_counter.fetch_add(1) + 1), rows_(std::make_shared<const std::vector<uint32_t>>()) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle("Ombix");
    setWindowIcon(QIcon::fromTheme("package-x-generic"));
    resize(900, 560);
    setMinimumSize(520, 320);
    if (auto saved = prefs::string(prefs::key::kArchiveWindow))
        restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
    else if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());

    menu_bar_ = build_menu_bar(this, MenuHandlers{
                                         [this](menu::Action a) { perform(a); },
                                         [this](menu::Action a) { return enabled(a); },
                                     });
    setMenuBar(menu_bar_);

    toolbar_ = addToolBar("OmbixToolbar");
    toolbar_->setObjectName("OmbixToolbar");
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(22, 22));
    struct Tool {
        const char* icon;
        l10n::MessageId title;
        menu::Action action;
    };
    const Tool tools[] = {
        {"go-previous", l10n::msg::kBack, menu::Action::GoBack},
        {"go-next", l10n::msg::kForward, menu::Action::GoForward},
        {"go-up", l10n::msg::kEnclosingFolder, menu::Action::GoUp},
    };
    for (const Tool& t : tools) {
        QAction* a = toolbar_->addAction(QIcon::fromTheme(t.icon), qtext(t.title));
        menu::Action action = t.action;
        a->setData(static_cast<int>(action));
        connect(a, &QAction::triggered, this, [this, action] {
            if (enabled(action)) perform(action);
        });
        toolbar_actions_.push_back(a);
    }
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    search_field_ = new QLineEdit(toolbar_);
    search_field_->setPlaceholderText(qtext(l10n::msg::kSearchInArchive));
    search_field_->setClearButtonEnabled(true);
    search_field_->setMaximumWidth(240);
    toolbar_->addWidget(search_field_);

    content_ = new QStackedWidget(this);
    setCentralWidget(content_);
    build_empty_panel();
    setAcceptDrops(true);
    validate();
}

ArchiveWindow::~ArchiveWindow() {
    list_cancel_.cancel();
    delete model_;
}

void ArchiveWindow::build_empty_panel() {
    empty_panel_ = new QWidget(content_);
    auto* layout = new QVBoxLayout(empty_panel_);
    layout->setSpacing(14);
    layout->addStretch(1);
    auto* icon = new QLabel(empty_panel_);
    icon->setPixmap(QIcon::fromTheme("package-x-generic").pixmap(128, 128));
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
    open->setDefault(true);
    open->setAutoDefault(true);
    open->setStyleSheet(
        "QPushButton#OmbixOpenButton { background: #0a66d8; color: white; border: none; border-radius: 11px;"
        " font-size: 21px; } QPushButton#OmbixOpenButton:pressed { background: #0852ad; }");
    connect(open, &QPushButton::clicked, this, [] { App::get().perform(menu::Action::OpenDocument, nullptr); });
    layout->addWidget(open, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    content_->addWidget(empty_panel_);
    content_->setCurrentWidget(empty_panel_);
    open->setFocus();
}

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
    table_ = new QTableView(browser_);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setAlternatingRowColors(true);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->setIconSize(QSize(16, 16));
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(20);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setMinimumSectionSize(40);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int c = 0; c < FileListModel::kColumns; ++c) header->resizeSection(c, kColumnWidths[c]);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    if (auto saved = prefs::string(prefs::key::kFileList)) {
        header->restoreState(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
        sort_column_ = static_cast<SortColumn>(std::clamp(header->sortIndicatorSection(), 0, 4));
        sort_ascending_ = header->sortIndicatorOrder() == Qt::AscendingOrder;
    }
    header->setSortIndicator(static_cast<int>(sort_column_), sort_ascending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
    connect(header, &QHeaderView::sectionClicked, this, [this, header](int column) {
        SortColumn col = static_cast<SortColumn>(column);
        bool asc = col == sort_column_ ? !sort_ascending_ : first_direction_ascending(column);
        sort_column_ = col;
        sort_ascending_ = asc;
        QSignalBlocker block(header);
        header->setSortIndicator(column, asc ? Qt::AscendingOrder : Qt::DescendingOrder);
        refresh_rows(remember_selection());
        save_columns();
    });
    connect(header, &QHeaderView::sectionMoved, this, [this] { save_columns(); });
    connect(header, &QHeaderView::sectionResized, this, [this] { save_columns(); });
    connect(table_, &QTableView::doubleClicked, this, [this] { enter_selection(); });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        update_status();
        validate();
    });
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QModelIndex idx = table_->indexAt(at);
        if (idx.isValid() && !table_->selectionModel()->isRowSelected(idx.row(), {}))
            table_->selectRow(idx.row());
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
            QAction* a = m.addAction(qtext(it.title));
            menu::Action action = it.action;
            a->setEnabled(enabled(action));
            connect(a, &QAction::triggered, this, [this, action] { perform(action); });
        }
        m.exec(table_->viewport()->mapToGlobal(at));
    });
    v->addWidget(table_, 1);

    auto* status_row = new QWidget(browser_);
    auto* h = new QHBoxLayout(status_row);
    h->setContentsMargins(10, 4, 10, 0);
    h->setSpacing(8);
    status_label_ = new QLabel(status_row);
    QFont sf = status_label_->font();
    sf.setPointSizeF(sf.pointSizeF() * 0.85);
    status_label_->setFont(sf);
    status_label_->setForegroundRole(QPalette::PlaceholderText);
    status_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    h->addWidget(status_label_, 1);
    progress_bar_ = new QProgressBar(status_row);
    progress_bar_->setFixedWidth(180);
    progress_bar_->setRange(0, 1000);
    progress_bar_->setTextVisible(false);
    progress_bar_->setMaximumHeight(12);
    progress_bar_->hide();
    h->addWidget(progress_bar_);
    stop_button_ = new QPushButton(qtext(l10n::msg::kCancel49), status_row);
    stop_button_->hide();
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

void ArchiveWindow::show_browser() {
    if (!browser_) build_browser();
    content_->setCurrentWidget(browser_);
}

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

void ArchiveWindow::show_archive(const std::string& canonical_path) {
    archive_path_ = canonical_path;
    setWindowFilePath(qstr(utf8::lossy(canonical_path)));
    setWindowTitle(qstr(last_component(canonical_path)));
    start_listing();
}

void ArchiveWindow::start_listing() {
    if (!archive_path_) return;
    list_cancel_.cancel();
    list_cancel_ = CancelFlag();
    listing_.reset();
    first_rows_shown_ = false;
    list_failed_ = false;
    list_started_ = std::chrono::steady_clock::now();
    show_browser();
    spinner_->show();
    ListingJob job{*archive_path_, password_, list_cancel_};
    uint64_t id = window_id_;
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
    validate();
}

browse::SelectionMemo ArchiveWindow::remember_selection() const {
    if (!listing_ || !table_) return {};
    auto nodes = selected_nodes();
    return browse::remember(*listing_, nodes);
}

std::vector<uint32_t> ArchiveWindow::selected_nodes() const {
    std::vector<uint32_t> out;
    if (!listing_ || !table_) return out;
    QModelIndexList sel = table_->selectionModel()->selectedRows();
    std::vector<int> rows;
    for (const QModelIndex& i : sel) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    for (int r : rows)
        if (auto n = browse::node_of_row(*listing_, *rows_, r)) out.push_back(*n);
    return out;
}

void ArchiveWindow::set_rows(std::vector<uint32_t> rows, const std::optional<browse::SelectionMemo>& memo) {
    rows_ = std::make_shared<const std::vector<uint32_t>>(std::move(rows));
    model_->reset();
    if (memo && !memo->empty()) {
        QItemSelection sel;
        for (size_t r : browse::restore(*listing_, *rows_, *memo))
            sel.select(model_->index(static_cast<int>(r), 0),
                       model_->index(static_cast<int>(r), FileListModel::kColumns - 1));
        table_->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    }
    update_path_bar();
    update_status();
    validate();
}

void ArchiveWindow::refresh_rows(const std::optional<browse::SelectionMemo>& memo) {
    if (!listing_) return;
    set_rows(browse::folder_rows(*listing_, folder_, sort_column_, sort_ascending_), memo);
}

void ArchiveWindow::show_folder(uint32_t node, bool record_history) {
    if (!listing_ || node >= listing_->tree.nodes.size()) return;
    if (record_history) history_.record(folder_);
    folder_ = node;
    if (!search_field_->text().isEmpty()) search_field_->clear();
    refresh_rows(std::nullopt);
    table_->scrollToTop();
}

void ArchiveWindow::update_path_bar() {
    if (!listing_ || !path_bar_ || !archive_path_) return;
    std::vector<std::string> titles = browse::path_titles(*listing_, *archive_path_, folder_, false);
    std::vector<std::string> key = titles;
    key.insert(key.begin(), utf8::lossy(*archive_path_));
    if (key == path_titles_) return;
    path_titles_ = key;
    while (QLayoutItem* item = path_layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The folders from the top down to the shown one, so a click can go there.
    std::vector<uint32_t> chain;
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
        uint32_t target = i < chain.size() ? chain[i] : 0;
        connect(b, &QToolButton::clicked, this, [this, target] {
            if (listing_ && target != folder_) show_folder(target, true);
        });
        path_layout_->addWidget(b);
    }
    path_layout_->addStretch(1);
}

void ArchiveWindow::update_status() {
    if (!listing_ || !status_label_) return;
    auto selected = selected_nodes();
    uint64_t selected_size = browse::rows_size(*listing_, selected);
    status_label_->setText(qstr(browse::status_text(*listing_, rows_->size(), browse::rows_size(*listing_, *rows_),
                                                   selected.size(), selected_size)));
}

void ArchiveWindow::on_list_event(ListEvent ev) {
    if (auto* tree = std::get_if<ListingPtr>(&ev.what)) {
        ListingPtr fresh = std::move(*tree);
        bool complete = fresh->complete;
        std::optional<browse::SelectionMemo> memo;
        std::optional<std::string> folder_path;
        if (listing_) {
            memo = remember_selection();
            folder_path = std::string(Tree::node_path(listing_->tree.nodes, listing_->table, folder_));
        }
        uint32_t folder = 0;
        if (folder_path)
            if (auto n = Tree::find(fresh->tree, fresh->table, *folder_path)) folder = *n;
        listing_ = std::move(fresh);
        folder_ = folder;
        history_.clear();
        refresh_rows(memo);
        if (list_started_) {
            auto d = std::chrono::steady_clock::now() - *list_started_;
            double ms = std::max(0.0, std::chrono::duration<double, std::milli>(d).count());
            if (!first_rows_shown_) automation::metric_value("first_rows", ms);
            first_rows_shown_ = true;
            if (complete) automation::metric_value("list_complete", ms);
        }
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
        push_task([id, wrong, cancel] {
            if (ArchiveWindow* w = App::get().find(id)) w->ask_password(wrong, cancel);
        });
        return;
    }
    auto& failed = std::get<ListEvent::Failed>(ev.what);
    list_failed_ = true;
    spinner_->hide();
    QString text = qtext(l10n::msg::kOmbixCannotOpenThisFile) + "\n\n" + qstr(failed.text);
    show_failure(text);
    automation::metric_value("list_failed", 0);
    validate();
    // Nobody can read the window in an unattended run that waits for a listing.
    for (const char* v : {"OMBIX_QUIT_AFTER_LIST", "OMBIX_EXIT_AFTER_LIST", "OMBIX_SCREENSHOT_OPEN", "OMBIX_CYCLE"})
        if (automation::env_set(v)) fail_unattended(text);
}

void ArchiveWindow::ask_password(bool wrong, CancelFlag cancel) {
    if (cancel.is_set()) return;
    QString message = qtext(wrong ? l10n::msg::kWrongPasswordTryAgain : l10n::msg::kThisArchiveIsProtectedWith);
    std::optional<std::string> answer;
    if (unattended()) {
        // Scripted runs give their answer in OMBIX_ANSWER_PASSWORD; a refused
        // scripted answer ends the run instead of asking again.
        auto scripted = automation::env_value("OMBIX_ANSWER_PASSWORD");
        if (!scripted || (wrong && password_ == scripted)) fail_unattended(message);
        answer = scripted;
    } else {
        QDialog d(this);
        d.setWindowTitle(qstr(last_component(archive_path_.value_or(""))));
        auto* form = new QFormLayout(&d);
        auto* title = new QLabel(message, &d);
        QFont f = title->font();
        f.setBold(true);
        title->setFont(f);
        form->addRow(title);
        form->addRow(new QLabel(qtext(l10n::msg::kEnterThePasswordToSee), &d));
        auto* field = new QLineEdit(&d);
        field->setEchoMode(QLineEdit::Password);
        field->setMinimumWidth(260);
        form->addRow(qtext(l10n::msg::kPassword), field);
        auto* buttons = new QDialogButtonBox(&d);
        buttons->addButton(qtext(l10n::msg::kOK), QDialogButtonBox::AcceptRole)->setDefault(true);
        buttons->addButton(qtext(l10n::msg::kCancel49), QDialogButtonBox::RejectRole);
        connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
        form->addRow(buttons);
        if (d.exec() == QDialog::Accepted) answer = utf8(field->text());
    }
    if (cancel.is_set()) return;  // superseded while the dialog was open
    if (!answer) {
        close();
        return;
    }
    password_ = std::move(answer);
    start_listing();
}

void ArchiveWindow::run_listing_hooks() {
    if (auto folder = automation::env_value("OMBIX_OPEN_FOLDER"))
        if (auto n = Tree::find(listing_->tree, listing_->table, utf8::lossy(*folder))) show_folder(*n, true);
    if (auto shot = automation::env_value("OMBIX_SCREENSHOT_OPEN")) {
        if (!isVisible()) show();
        QCoreApplication::processEvents();
        grab().save(qstr(*shot), "PNG");
        std::exit(0);
    }
    if (auto cycle = automation::env_value("OMBIX_CYCLE"); cycle && archive_path_) {
        if (auto n = automation::parse_u32(*cycle)) {
            static std::atomic<uint32_t> counter{0};
            uint32_t step = counter.fetch_add(1) + 1;
            std::string path = *archive_path_;
            uint32_t count = *n;
            close();
            post_after(400, [path, step, count] { App::get().cycle_step(path, step, count); });
        }
    }
    if (automation::env_set("OMBIX_QUIT_AFTER_LIST")) {
        post_after(500, [] {
            automation::metric("quit");
            App::get().terminate();
        });
    } else if (automation::env_set("OMBIX_EXIT_AFTER_LIST")) {
        post_after(500, [] { std::exit(0); });
    }
}

void ArchiveWindow::enter_selection() {
    if (!listing_) return;
    auto nodes = selected_nodes();
    if (nodes.size() == 1 && browse::is_folder(*listing_, nodes[0])) show_folder(nodes[0], true);
}

void ArchiveWindow::go_up() {
    if (!listing_ || folder_ == 0) return;
    std::string child(Tree::node_path(listing_->tree.nodes, listing_->table, folder_));
    uint32_t parent = listing_->tree.nodes[folder_].parent;
    show_folder(parent == TreeNode::kNone ? 0 : parent, true);
    // The folder we came from stays selected.
    if (auto n = Tree::find(listing_->tree, listing_->table, child)) {
        browse::SelectionMemo memo;
        memo.folders.push_back(child);
        set_rows(std::vector<uint32_t>(*rows_), memo);
        (void)n;
    }
}

void ArchiveWindow::go_back() {
    if (auto to = history_.go_back(folder_); to && listing_ && *to < listing_->tree.nodes.size())
        show_folder(*to, false);
}

void ArchiveWindow::go_forward() {
    if (auto to = history_.go_forward(folder_); to && listing_ && *to < listing_->tree.nodes.size())
        show_folder(*to, false);
}

void ArchiveWindow::perform(menu::Action a) {
    using A = menu::Action;
    switch (a) {
    case A::EnterSelection: enter_selection(); break;
    case A::GoUp: go_up(); break;
    case A::GoBack: go_back(); break;
    case A::GoForward: go_forward(); break;
    case A::FocusFilter:
        search_field_->setFocus();
        search_field_->selectAll();
        break;
    case A::Copy: break;
    case A::ToggleToolbar: toolbar_->setVisible(!toolbar_->isVisible()); break;
    case A::SelectAll:
        if (table_ && table_->hasFocus()) table_->selectAll();
        else App::get().perform(a, this);
        break;
    default: App::get().perform(a, this); break;
    }
}

bool ArchiveWindow::enabled(menu::Action a) const {
    using A = menu::Action;
    bool listed = listing_ != nullptr;
    switch (a) {
    case A::EnterSelection: {
        if (!listed) return false;
        auto nodes = selected_nodes();
        return nodes.size() == 1 && browse::is_folder(*listing_, nodes[0]);
    }
    case A::GoUp: return listed && folder_ != 0;
    case A::GoBack: return listed && !history_.back.empty();
    case A::GoForward: return listed && !history_.forward.empty();
    case A::FocusFilter: return listed;
    case A::ToggleToolbar: return true;
    case A::SelectAll:
        if (table_ && table_->hasFocus()) return listed && !rows_->empty();
        return App::get().enabled(a, const_cast<ArchiveWindow*>(this));
    default:
        if (menu::is_window_action(a)) return false;  // the jobs come with their own flows
        return App::get().enabled(a, const_cast<ArchiveWindow*>(this));
    }
}

void ArchiveWindow::validate() {
    validate_menu_bar(menu_bar_);
    for (QAction* t : toolbar_actions_) t->setEnabled(enabled(static_cast<menu::Action>(t->data().toInt())));
}

QString ArchiveWindow::kind_for(std::string_view name, bool folder) {
    std::string key = browse::type_key(name, folder);
    if (auto it = kind_cache_.find(key); it != kind_cache_.end()) return it->second;
    static QMimeDatabase db;
    QMimeType t = folder ? db.mimeTypeForName("inode/directory")
                         : (key.empty() ? QMimeType() : db.mimeTypeForFile("x." + qstr(key), QMimeDatabase::MatchExtension));
    QString kind = (t.isValid() && !t.isDefault() && !t.comment().isEmpty()) ? t.comment() : qtext(l10n::msg::kDocument);
    kind_cache_.emplace(key, kind);
    return kind;
}

QIcon ArchiveWindow::icon_for(std::string_view name, bool folder) {
    std::string key = browse::type_key(name, folder);
    if (auto it = icon_cache_.find(key); it != icon_cache_.end()) return it->second;
    static QMimeDatabase db;
    QIcon icon;
    if (folder) {
        icon = QIcon::fromTheme("folder");
    } else {
        QMimeType t = key.empty() ? QMimeType() : db.mimeTypeForFile("x." + qstr(key), QMimeDatabase::MatchExtension);
        if (t.isValid() && !t.isDefault()) icon = QIcon::fromTheme(t.iconName(), QIcon::fromTheme(t.genericIconName()));
        if (icon.isNull()) icon = QIcon::fromTheme("text-x-generic");
    }
    // One small picture, kept: a folder of ten thousand .txt files asks once.
    QIcon small(icon.pixmap(16, 16));
    icon_cache_.emplace(key, small);
    return small;
}

QString ArchiveWindow::date_text(const Entry& e) const {
    auto t = e.time().to_unix();
    if (!t) return QString::fromUtf8("\u2014");
    QDateTime dt = QDateTime::fromMSecsSinceEpoch(t->first * 1000 + t->second / 1000000);
    QLocale loc;
    return loc.toString(dt.date(), QLocale::ShortFormat) + " " + loc.toString(dt.time(), QLocale::ShortFormat);
}

void ArchiveWindow::save_geometry() {
    prefs::set_string(prefs::key::kArchiveWindow, saveGeometry().toBase64().toStdString());
}

void ArchiveWindow::save_columns() {
    if (table_) prefs::set_string(prefs::key::kFileList, table_->horizontalHeader()->saveState().toBase64().toStdString());
}

void ArchiveWindow::closeEvent(QCloseEvent* e) {
    closed_.cancel();
    list_cancel_.cancel();
    save_geometry();
    tmp::window_closed(window_id_);
    e->accept();
    App::get().window_closed(this);
}

}  // namespace ombix::app::ui
