/*
 * Answers the view's questions by looking up the window's current listing and rows at the moment
 * of each call; the model keeps no copy of them. The view therefore learns of changed rows only
 * through reset(). The column numbers index the identifiers and titles and select the cases in
 * data(), so all of these have to change together when a column is added or moved.
 */
#include "app/qt/file_list_model.hpp"

#include <QIcon>

#include "app/core/browse.hpp"
#include "app/qt/archive_window.hpp"
#include "app/qt/text.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::ui {

namespace {
const QString kDash = QString::fromUtf8("\u2014");
}

// A column out of range gives an empty string instead of a read past the array.
const char* FileListModel::identifier(int column) {
    static const char* const kIds[kColumns] = {"name", "size", "packed", "kind", "modified"};
    return column >= 0 && column < kColumns ? kIds[column] : "";
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(window_->rows().size());
}

int FileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant FileListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const l10n::MessageId kTitles[kColumns] = {l10n::msg::kName38, l10n::msg::kSize39, l10n::msg::kPacked40,
                                                      l10n::msg::kKind, l10n::msg::kModified42};
    return section >= 0 && section < kColumns ? qtext(kTitles[section]) : QVariant();
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled : Qt::NoItemFlags;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    const ListingPtr& l = window_->listing();
    if (!l || !index.isValid()) return {};
    // A row that maps to no node gives empty cells for every role.
    auto node = browse::node_of_row(*l, window_->rows(), index.row());
    if (!node) return {};
    const int column = index.column();
    // Both size columns are set to the right so that their digits line up.
    if (role == Qt::TextAlignmentRole)
        return (column == 1 || column == 2) ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                            : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    bool folder = browse::is_folder(*l, *node);
    std::string_view name = Tree::node_name(l->tree.nodes, l->table, *node);
    if (role == Qt::DecorationRole) return column == 0 ? QVariant(window_->icon_for(name, folder)) : QVariant();
    // The tooltip repeats the cell's text, which helps where a narrow column cuts it off.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    switch (column) {
    case 0:
        // Search results show where each item is.
        if (window_->searching()) return qstr(utf8::lossy(Tree::node_path(l->tree.nodes, l->table, *node)));
        return qstr(utf8::lossy(name));
    case 1: return folder ? kDash : qstr(browse::size_text(Tree::entry_size(l->tree, l->table, *node)));
    case 2: {
        if (folder) return kDash;
        auto packed = Tree::packed_size(l->tree, l->table, *node);
        // A dash stands for a packed size that is not known, which differs from a size of zero.
        return packed ? qstr(browse::size_text(*packed)) : kDash;
    }
    case 3: return window_->kind_for(name, folder);
    case 4: {
        // A node need not have an entry of its own, and without one there is no date to show.
        auto e = browse::entry_of(*l, *node);
        return e ? window_->date_text(l->table.entry(*e)) : kDash;
    }
    default: return {};
    }
}

}  // namespace ombix::app::ui
