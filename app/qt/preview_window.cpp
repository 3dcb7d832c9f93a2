/*
 * Reads files into items that hold all that is needed to show them, then shows one item at a time
 * on one of three pages: text, picture, or an icon with name, kind and size. load_preview_item()
 * does the file reading without touching the window; show_items() takes the results over and
 * starts at the first. The buttons and the arrow keys move `current_` and then call
 * show_current(), which alone brings the title, the buttons and the page into step with it.
 */
#include "app/qt/preview_window.hpp"

#include <QCloseEvent>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeDatabase>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <sys/stat.h>

#include "app/core/browse.hpp"
#include "app/core/preview.hpp"
#include "app/qt/launch_plugins.hpp"
#include "app/qt/text.hpp"

namespace ombix::app::ui {

namespace {

// The largest picture kept for showing; bigger ones are scaled down while
// they are read.
constexpr int kMaxSide = 2048;

// A picture scaled to fit its widget, never enlarged past twice its size.
class PictureView final : public QWidget {
public:
    explicit PictureView(QWidget* parent) : QWidget(parent) {}
    void set_image(QImage image) {
        image_ = std::move(image);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QSize fit = image_.size();
        QSize room = rect().adjusted(8, 8, -8, -8).size();
        // With a room of 624 × 400, a 2048 × 1024 picture shrinks to 624 × 312 and a 100 × 50 one
        // grows to 200 × 100. One 400 wide and no taller than the room keeps its size, since
        // doubling it would not fit the width.
        if (fit.width() > room.width() || fit.height() > room.height() || fit.width() * 2 < room.width())
            fit.scale(room.boundedTo(image_.size() * 2), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), fit);
        target.moveCenter(rect().center());
        p.drawImage(target, image_);
    }

private:
    QImage image_;
};

}  // namespace

// Tries the file as a picture first, then as text. Whatever is neither, or cannot be opened, comes
// back with the kind it was constructed with, and with the name, type and size found so far.
PreviewItem load_preview_item(const std::filesystem::path& path) {
    PreviewItem item;
    item.path = QString::fromStdString(path.string());
    item.name = qstr(path.filename().string());
    // Follows links, so a link to a folder counts as a folder and the size is the target's.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        item.size = static_cast<uint64_t>(st.st_size);
        item.folder = S_ISDIR(st.st_mode);
    }
    QMimeDatabase db;
    QMimeType type = item.folder ? db.mimeTypeForName("inode/directory") : db.mimeTypeForFile(item.path);
    if (!type.isDefault()) item.kind_text = type.comment();  // else "Document", as in the file list
    // Only the name is kept; the icon itself is looked up when the item is shown.
    item.icon_name = type.iconName();
    if (item.folder || !S_ISREG(st.st_mode)) return item;

    launch_plugins::restore();  // a preview asked for before the first frame was drawn
    QImageReader reader(item.path);
    // The content decides, so a picture with the wrong extension is still read.
    reader.setDecideFormatFromContent(true);
    if (reader.canRead()) {
        QSize size = reader.size();
        // Set before read(), so that the full picture need not be kept: 4096 × 1024 becomes 2048 ×
        // 512. A format that cannot tell its size beforehand gives an invalid size and is read
        // unscaled.
        if (size.isValid() && (size.width() > kMaxSide || size.height() > kMaxSide))
            reader.setScaledSize(size.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio));
        QImage image = reader.read();
        if (!image.isNull()) {
            item.kind = PreviewItem::Kind::Image;
            item.image = std::move(image);
            return item;
        }
    }
    // Also reached when a file looked like a picture but could not be decoded.
    QFile f(item.path);
    if (!f.open(QIODevice::ReadOnly)) return item;
    QByteArray head = f.read(static_cast<qint64>(preview::kTextLimit));
    // True as well for a file of exactly the limit's length, which then gets no ellipsis line at
    // its end.
    bool whole = f.atEnd();
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(head.constData()), static_cast<size_t>(head.size()));
    if (preview::sniff(bytes, whole) == preview::Content::Text) {
        item.kind = PreviewItem::Kind::Text;
        item.text = qstr(preview::clip_text(std::string_view(head.constData(), static_cast<size_t>(head.size()))));
        if (!whole) item.text += QString::fromUtf8("\n\u2026");
    }
    return item;
}

PreviewWindow::PreviewWindow(QWidget* owner) : QWidget(owner, Qt::Window) {
    setObjectName("OmbixPreview");
    resize(640, 480);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* bar = new QWidget(this);
    auto* h = new QHBoxLayout(bar);
    h->setContentsMargins(10, 6, 10, 6);
    previous_ = new QToolButton(bar);
    previous_->setArrowType(Qt::LeftArrow);
    previous_->setAutoRaise(true);
    next_ = new QToolButton(bar);
    next_->setArrowType(Qt::RightArrow);
    next_->setAutoRaise(true);
    title_ = new QLabel(bar);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    title_->setTextFormat(Qt::PlainText);
    position_ = new QLabel(bar);
    position_->setForegroundRole(QPalette::PlaceholderText);
    h->addWidget(previous_);
    h->addWidget(next_);
    h->addWidget(title_, 1);
    h->addWidget(position_);
    connect(previous_, &QToolButton::clicked, this, [this] {
        if (current_ > 0) --current_;
        show_current();
    });
    connect(next_, &QToolButton::clicked, this, [this] {
        if (current_ + 1 < count()) ++current_;
        show_current();
    });
    v->addWidget(bar);

    pages_ = new QStackedWidget(this);
    text_ = new QPlainTextEdit(pages_);
    text_->setReadOnly(true);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Without this the text would take the arrow keys for scrolling and keyPressEvent() would not
    // see them.
    text_->setFocusPolicy(Qt::NoFocus);
    pages_->addWidget(text_);
    picture_ = new PictureView(pages_);
    picture_->setAutoFillBackground(true);
    pages_->addWidget(picture_);
    other_ = new QWidget(pages_);
    auto* ov = new QVBoxLayout(other_);
    ov->addStretch(1);
    other_icon_ = new QLabel(other_);
    other_icon_->setFixedSize(128, 128);
    ov->addWidget(other_icon_, 0, Qt::AlignHCenter);
    other_name_ = new QLabel(other_);
    QFont big = other_name_->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    other_name_->setFont(big);
    other_name_->setTextFormat(Qt::PlainText);
    ov->addWidget(other_name_, 0, Qt::AlignHCenter);
    other_kind_ = new QLabel(other_);
    other_kind_->setTextFormat(Qt::PlainText);
    ov->addWidget(other_kind_, 0, Qt::AlignHCenter);
    other_size_ = new QLabel(other_);
    other_size_->setForegroundRole(QPalette::PlaceholderText);
    ov->addWidget(other_size_, 0, Qt::AlignHCenter);
    ov->addStretch(1);
    pages_->addWidget(other_);
    v->addWidget(pages_, 1);
    setFocusPolicy(Qt::StrongFocus);
}

void PreviewWindow::show_items(std::vector<PreviewItem> items) {
    items_ = std::move(items);
    current_ = 0;
    show_current();
}

void PreviewWindow::show_current() {
    // Must come before the clamp, whose upper bound would be -1 for an empty list. The page shown
    // before stays.
    if (items_.empty()) return;
    current_ = std::clamp(current_, 0, count() - 1);
    const PreviewItem& it = items_[static_cast<size_t>(current_)];
    setWindowTitle(it.name);
    title_->setText(it.name);
    bool several = count() > 1;
    previous_->setVisible(several);
    next_->setVisible(several);
    previous_->setEnabled(current_ > 0);
    next_->setEnabled(current_ + 1 < count());
    // Counted from one for the reader: index 0 of five items shows 1 and 5 around the word between
    // them.
    position_->setText(several ? QString("%1 %2 %3").arg(current_ + 1).arg(qtext(l10n::msg::kOf)).arg(count())
                               : QString());
    switch (it.kind) {
    case PreviewItem::Kind::Text:
        text_->setPlainText(it.text);
        pages_->setCurrentWidget(text_);
        break;
    case PreviewItem::Kind::Image:
        // `picture_` is created as a PictureView in the constructor and must remain one for this
        // cast.
        static_cast<PictureView*>(picture_)->set_image(it.image);
        pages_->setCurrentWidget(picture_);
        break;
    case PreviewItem::Kind::Other: {
        // A type whose icon the theme lacks falls back to a general folder or text icon.
        QIcon icon = QIcon::fromTheme(it.icon_name, QIcon::fromTheme(it.folder ? "folder" : "text-x-generic"));
        other_icon_->setPixmap(icon.pixmap(128, 128));
        other_name_->setText(it.name);
        other_kind_->setText(it.kind_text.isEmpty() ? qtext(l10n::msg::kDocument) : it.kind_text);
        other_size_->setText(qstr(browse::size_text(it.size)));
        pages_->setCurrentWidget(other_);
        break;
    }
    }
}

// Left and Right step through the items given and stop at the ends, as the buttons do. Up and Down
// go to `forward_key`, when set, and change nothing here.
void PreviewWindow::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Space:
    case Qt::Key_Escape:
        close();
        return;
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (forward_key) forward_key(e->key());
        return;
    case Qt::Key_Left:
        if (current_ > 0) --current_;
        show_current();
        return;
    case Qt::Key_Right:
        if (current_ + 1 < count()) ++current_;
        show_current();
        return;
    default: QWidget::keyPressEvent(e);
    }
}

// Space and Escape end up here too, through close(), so `hidden` hears of them as well as of the
// window's own close button.
void PreviewWindow::closeEvent(QCloseEvent* e) {
    e->accept();
    if (hidden) hidden();
}

}  // namespace ombix::app::ui
