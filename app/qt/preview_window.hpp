// The preview window: what the selected files of an archive window hold,
// as text (read-only, the first half megabyte), as a picture scaled to fit,
// or, for anything else, as icon, name, kind and size. Several files are
// stepped through with the arrow buttons (Left and Right); Up and Down go
// back to the file list, so the selection moves and the preview follows;
// Space and Escape hide the window. Contents are read on the worker thread
// that extracted them (`load_preview_item`), never on the main thread.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QToolButton;

namespace ombix::app::ui {

struct PreviewItem {
    QString path;
    QString name;
    enum class Kind : uint8_t { Text, Image, Other } kind = Kind::Other;
    QString text;
    QImage image;
    QString kind_text;  // the type's description
    QString icon_name;
    uint64_t size = 0;
    bool folder = false;
};

// Any thread: reads what the preview shows of one extracted item.
PreviewItem load_preview_item(const std::filesystem::path& path);

class PreviewWindow final : public QWidget {
public:
    explicit PreviewWindow(QWidget* owner);

    void show_items(std::vector<PreviewItem> items);
    int current() const { return current_; }
    int count() const { return static_cast<int>(items_.size()); }

    // Up and Down for the file list; the window was hidden by the user.
    std::function<void(int key)> forward_key;
    std::function<void()> hidden;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void show_current();

    std::vector<PreviewItem> items_;
    int current_ = 0;
    QLabel* title_ = nullptr;
    QLabel* position_ = nullptr;
    QToolButton* previous_ = nullptr;
    QToolButton* next_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QWidget* picture_ = nullptr;
    QWidget* other_ = nullptr;
    QLabel* other_icon_ = nullptr;
    QLabel* other_name_ = nullptr;
    QLabel* other_kind_ = nullptr;
    QLabel* other_size_ = nullptr;
};

}  // namespace ombix::app::ui
