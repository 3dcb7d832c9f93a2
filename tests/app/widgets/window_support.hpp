// Shared by the widget tests that drive archive windows: the window showing
// an archive, and opening one and waiting for its complete listing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "app/qt/application.hpp"
#include "app/qt/archive_window.hpp"
#include "widget_support.hpp"

namespace ombix::test {

inline app::ui::ArchiveWindow* window_of(const std::filesystem::path& archive) {
    for (app::ui::ArchiveWindow* w : app::ui::App::get().windows())
        if (w->archive_path() == std::filesystem::canonical(archive).string()) return w;
    return nullptr;
}

inline app::ui::ArchiveWindow* open_window(const std::filesystem::path& archive) {
    qt();
    app::ui::App::get().open_archive(archive.string());
    app::ui::ArchiveWindow* w = window_of(archive);
    EXPECT_TRUE(w);
    if (w) {
        EXPECT_TRUE(wait_for([&] { return w->listing() && w->listing()->complete; }, 20000));
    }
    return w;
}

}  // namespace ombix::test
