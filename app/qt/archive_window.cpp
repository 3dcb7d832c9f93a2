#include "app/qt/archive_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <atomic>

#include "app/core/l10n.hpp"
#include "app/core/prefs.hpp"
#include "app/core/tmp.hpp"
#include "app/qt/application.hpp"
#include "app/qt/menus.hpp"
#include "app/qt/text.hpp"

namespace ombix::app::ui {

namespace {

std::atomic<uint64_t> g_window_counter{0};

}  // namespace

ArchiveWindow::ArchiveWindow() : window_id_(g_window_counter.fetch_add(1) + 1) {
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
    search_field_ = new QLineEdit(toolbar_);
    search_field_->setPlaceholderText(qtext(l10n::msg::kSearchInArchive));
    search_field_->setClearButtonEnabled(true);
    search_field_->setMaximumWidth(240);
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    toolbar_->addWidget(search_field_);

    content_ = new QStackedWidget(this);
    setCentralWidget(content_);
    build_empty_panel();
    setAcceptDrops(true);
}

ArchiveWindow::~ArchiveWindow() = default;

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

void ArchiveWindow::perform(menu::Action a) {
    if (!menu::is_window_action(a)) {
        App::get().perform(a, this);
        return;
    }
}

bool ArchiveWindow::enabled(menu::Action a) const {
    if (!menu::is_window_action(a)) return App::get().enabled(a, const_cast<ArchiveWindow*>(this));
    return false;
}

void ArchiveWindow::validate() { validate_menu_bar(menu_bar_); }

void ArchiveWindow::save_geometry() {
    prefs::set_string(prefs::key::kArchiveWindow, saveGeometry().toBase64().toStdString());
}

void ArchiveWindow::closeEvent(QCloseEvent* e) {
    closed_.cancel();
    save_geometry();
    tmp::window_closed(window_id_);
    e->accept();
    App::get().window_closed(this);
}

}  // namespace ombix::app::ui
