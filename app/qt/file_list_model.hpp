// The file list's table model: five columns (name with icon, size, packed,
// kind, modified) over the window's rows; cell texts come from the core.
#pragma once

#include <QAbstractTableModel>

namespace ombix::app::ui {

class ArchiveWindow;

class FileListModel final : public QAbstractTableModel {
public:
    explicit FileListModel(ArchiveWindow* window) : QAbstractTableModel(nullptr), window_(window) {}

    // Column numbers are the sort keys; the identifiers name saved state.
    static constexpr int kColumns = 5;
    static const char* identifier(int column);

    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The rows changed as a whole.
    void reset() {
        beginResetModel();
        endResetModel();
    }

private:
    ArchiveWindow* window_;
};

}  // namespace ombix::app::ui
