// The launch's detour around image-format plugins, in a process of its
// own: while hidden, Qt knows no image plugin (a PNG still reads, through
// its built-in reader) and the mirror of the plugin folders lies in the
// private temporary root; once restored, the plugins are found again (JPEG
// reads) and the mirror is gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include "app/core/tmp.hpp"
#include "app/qt/launch_plugins.hpp"
#include "support/test_util.hpp"
#include "widget_support.hpp"

namespace ombix::test {
namespace {

namespace lp = app::ui::launch_plugins;

QByteArray encoded(const char* format) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, format);
    return bytes;
}

bool reads(const QByteArray& bytes) {
    QBuffer in;
    in.setData(bytes);
    QImageReader r(&in);
    return !r.read().isNull();
}

TEST(LaunchPlugins, HiddenUntilRestored) {
    qt();  // nothing has read or written an image yet
    auto root = app::tmp::root();
    ASSERT_TRUE(root);
    const fs::path mirror = *root / (std::to_string(::getpid()) + "-plugins");

    lp::hide_image_formats();
    EXPECT_TRUE(fs::is_directory(mirror));
    const QByteArray png = encoded("png");
    ASSERT_FALSE(png.isEmpty());
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("png"));  // built in
    EXPECT_FALSE(QImageReader::supportedImageFormats().contains("jpeg"));
    EXPECT_TRUE(reads(png));

    lp::restore();
    EXPECT_FALSE(fs::exists(mirror));
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    if (!formats.contains("jpeg")) GTEST_SKIP() << "no JPEG plugin installed";
    const QByteArray jpeg = encoded("jpeg");
    EXPECT_TRUE(reads(jpeg));
    lp::restore();  // a second call changes nothing
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("jpeg"));
}

}  // namespace
}  // namespace ombix::test
