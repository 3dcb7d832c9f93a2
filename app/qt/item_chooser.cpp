#include "app/qt/item_chooser.hpp"

#include <sys/stat.h>

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>

#include "app/core/automation.hpp"
#include "app/core/automation_record.hpp"
#include "app/qt/application.hpp"

namespace ombix::app::ui {

namespace {

std::function<void(QFileDialog&)> g_driver;

bool exists(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;  // a link counts, wherever it points
}

class ItemChooser final : public QFileDialog {
public:
    ItemChooser(QWidget* parent, const QString& title, const QString& accept_label) : QFileDialog(parent, title) {
        setOption(QFileDialog::DontUseNativeDialog, true);
        resize(760, 460);  // room for the detail view's columns
        // Several items; the list and the detail view select folders too.
        setFileMode(QFileDialog::ExistingFiles);
        auto* box = findChild<QDialogButtonBox*>("buttonBox");
        list_ = findChild<QListView*>("listView");
        QPushButton* qt_open = box ? box->button(QDialogButtonBox::Open) : nullptr;
        if (!list_ || !qt_open) {
            // Not the layout we know: Qt's own button, which opens a
            // selected folder instead of choosing it.
            list_ = nullptr;
            setLabelText(QFileDialog::Accept, accept_label);
            return;
        }
        // Qt's button is renamed "Open" whenever a folder is selected, and
        // stepping into it is what it does then. Ours stays what it says.
        box->removeButton(qt_open);
        delete qt_open;
        choose_ = box->addButton(accept_label, QDialogButtonBox::AcceptRole);
        choose_->setDefault(true);
        auto update = [this] { choose_->setEnabled(!selectedFiles().isEmpty()); };
        connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, update);
        if (auto* name = findChild<QLineEdit*>("fileNameEdit")) connect(name, &QLineEdit::textChanged, this, update);
        connect(this, &QFileDialog::directoryEntered, this, update);
        update();
    }

    void accept() override {
        // A name typed without anything selected keeps Qt's meaning: a
        // folder is opened, files are taken.
        if (!list_ || !list_->selectionModel()->hasSelection()) {
            QFileDialog::accept();
            return;
        }
        const QStringList items = selectedFiles();
        if (items.isEmpty()) return;
        for (const QString& item : items)
            if (!exists(item)) {
                QFileDialog::accept();  // tells which one is gone
                return;
            }
        emit filesSelected(items);
        QDialog::accept();
    }

private:
    QListView* list_ = nullptr;
    QPushButton* choose_ = nullptr;
};

// OMBIX_SCREENSHOT_CHOOSE: the panel once its folder is listed.
void capture_when_listed(QFileDialog& dialog) {
    auto path = automation::current().shot(automation::Shot::Choose);
    if (!path) return;
    dialog.show();
    if (auto* model = dialog.findChild<QFileSystemModel*>()) {
        QEventLoop wait;
        QObject::connect(model, &QFileSystemModel::directoryLoaded, &wait, &QEventLoop::quit);
        QTimer::singleShot(3000, &wait, &QEventLoop::quit);
        wait.exec();
    }
    dialog.grab().save(QString::fromStdString(*path), "PNG");
    std::exit(0);
}

}  // namespace

void set_item_chooser_driver_for_test(std::function<void(QFileDialog&)> driver) { g_driver = std::move(driver); }

std::optional<std::vector<std::string>> choose_items(QWidget* parent, const QString& title,
                                                     const QString& accept_label) {
    ItemChooser dialog(parent, title, accept_label);
    capture_when_listed(dialog);
    if (g_driver) {
        QTimer::singleShot(0, &dialog, [&dialog] { g_driver(dialog); });
    } else if (unattended()) {
        fail_unattended(title);
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    std::vector<std::string> out;
    for (const QString& f : dialog.selectedFiles()) out.push_back(QFile::encodeName(f).toStdString());
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace ombix::app::ui
