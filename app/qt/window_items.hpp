// What an archive window does with single items: opening them (an archive
// found inside opens in a window of its own, any other file in its default
// application), the preview window that follows the selection, rows dragged
// out to a file manager, and files dropped onto the window. Each item
// extraction runs on its own thread into a job folder of the temporary
// area and finishes on the main thread; preview results carry the
// generation they were asked for, so overtaken ones are dropped with their
// folders.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/drag_out.hpp"
#include "app/core/preview.hpp"

class QDragEnterEvent;
class QDropEvent;

namespace ombix::app::ui {

class ArchiveWindow;
class PreviewWindow;
struct PreviewItem;

class WindowItems {
public:
    explicit WindowItems(ArchiveWindow* window);
    ~WindowItems();

    // Opens a file node (Return, a double click, Open).
    void open_item(uint32_t node);
    // Space, the Quick Look items: shows or hides the preview window.
    void toggle_preview();
    bool preview_visible() const;
    // The selection changed: a visible preview follows it.
    void selection_changed();
    // The user starts dragging the selected rows.
    void start_drag();
    // Files from another program dragged over or dropped onto the window.
    void drag_enter(QDragEnterEvent* e);
    void drop(QDropEvent* e);
    // Files dropped on the file list: added to an archive that may be
    // changed (unless Alt is held), else handled as a drop on the window.
    void drop_on_list(QDropEvent* e);
    // Dropped archives open (with Alt: extracted beside themselves, even
    // one); other items go to the New Archive form.
    static void handle_drop(const std::vector<std::string>& paths, bool alt);
    // The window closes: previews stop, their results are dropped.
    void window_closing();
    // Test-run hooks after a listing: select an item, open it, preview it.
    void run_listing_hooks();

    // Main-thread completions of the item threads.
    void on_open_done(Result<preview::ItemFiles> r);
    void on_preview_done(uint64_t generation, Result<preview::ItemFiles> r,
                         std::shared_ptr<std::vector<PreviewItem>> items, bool first);

private:
    std::optional<jobs::ExtractSource> extract_source(CancelFlag cancel) const;
    std::vector<uint32_t> selected_files() const;
    void start_item_job(preview::ItemJob job, bool first);
    void busy(int delta);
    void show_failure(const EngineError& e);

    ArchiveWindow* window_;
    preview::Generations generations_;
    PreviewWindow* preview_ = nullptr;
    int busy_ = 0;
};

}  // namespace ombix::app::ui
