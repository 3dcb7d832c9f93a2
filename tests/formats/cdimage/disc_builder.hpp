// Disc images for the tests: ISO 9660 images made by xorriso from a folder,
// raw CD images made from them sector by sector (sync, header, subheader
// and subchannel bytes around each 2048-byte user-data sector; the error
// correction bytes are left zero, as no reader here checks them), and the
// listing of an image as path -> entry.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/formats/cdimage/catalogue.hpp"
#include "engine/formats/disc_common/sector.hpp"
#include "support/test_util.hpp"

namespace ombix {
inline void PrintTo(const EngineError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace ombix

namespace ombix::test {

using cdimage::SectorLayout;

// The image's user-data sectors in a raw layout.
inline std::vector<uint8_t> to_raw(const std::vector<uint8_t>& iso, SectorLayout layout) {
    const uint32_t raw = cdimage::raw_sector_size(layout), start = cdimage::user_data_start(layout);
    const size_t n = iso.size() / 2048;
    std::vector<uint8_t> out(n * raw, 0);
    const bool mode2 = layout == SectorLayout::Mode2Form1 || layout == SectorLayout::Mode2Sub ||
                       layout == SectorLayout::Mode2Cooked;
    for (size_t s = 0; s < n; ++s) {
        uint8_t* o = out.data() + s * raw;
        if (layout != SectorLayout::Mode2Cooked) {
            std::memset(o + 1, 0xFF, 10);
            const size_t lba = s + 150;
            auto bcd = [](size_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); };
            o[12] = bcd(lba / 4500);
            o[13] = bcd(lba / 75 % 60);
            o[14] = bcd(lba % 75);
            o[15] = mode2 ? 2 : 1;
        }
        std::memcpy(o + start, iso.data() + s * 2048, 2048);
        if (layout == SectorLayout::Mode1Sub || layout == SectorLayout::Mode2Sub)
            std::memset(o + 2352, 0x5A, 96);  // subchannel noise that must never be read
    }
    return out;
}

struct DiscListed {
    EntryKind kind;
    uint64_t size;
    std::optional<uint32_t> mode;
    std::optional<std::string> link;
    EntryTime time;
};

inline std::map<std::string, DiscListed> by_path(const std::vector<cdimage::ImageEntry>& entries) {
    std::map<std::string, DiscListed> m;
    for (const auto& e : entries) m[e.path] = {e.kind, e.size, e.mode, e.link_target, e.time};
    return m;
}

// Builds an image with xorriso -as mkisofs from `tree` with the given
// options; fails the test when xorriso does. xorriso 1.5.4 now and then
// dies of a signal under load, so a run it did not finish is tried again.
inline fs::path make_iso(const fs::path& tree, const fs::path& out, const std::string& options) {
    const std::string command =
        "xorriso -as mkisofs -quiet " + options + " -o " + sh_quote(out.string()) + " " + sh_quote(tree.string());
    CommandResult r = run(command);
    // The shell reports a signal as 128 + its number.
    auto killed = [](const CommandResult& c) { return c.status == -1 || c.status > 128; };
    for (int retry = 0; retry < 2 && killed(r); ++retry) r = run("rm -f " + sh_quote(out.string()) + "; " + command);
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
}

inline Result<cdimage::ImageCatalogue> mount(const cdimage::ImageSpec& spec) {
    CancelFlag cancel;
    Progress progress(cancel);
    return cdimage::ImageCatalogue::build(spec, progress);
}

inline Result<cdimage::ImageCatalogue> mount(const fs::path& path) {
    return mount(cdimage::ImageSpec{path, 0, SectorLayout::Unknown, ArchiveFormat::None});
}

}  // namespace ombix::test
