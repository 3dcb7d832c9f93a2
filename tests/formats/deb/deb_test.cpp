// The deb reader: packages built by dpkg-deb in every compression extract
// to what dpkg-deb -R extracts (control files under DEBIAN/); hand-built
// packages cover member choice, numbering, selections, links, specials and
// sparse members of a kind we do not read.
#include <gtest/gtest.h>

#include <map>

#include "engine/formats/deb/deb.hpp"
#include "formats/ar/ar_builder.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"
#include "support/tar_builder.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::q;
using test::run;
using test::sh_quote;
using test::TarBuilder;
using test::TempDir;

std::vector<std::string> paths(const fs::path& archive) {
    auto listed = test::list_archive(archive);
    EXPECT_TRUE(listed) << archive << ": " << listed.error().text();
    std::vector<std::string> out;
    if (listed)
        for (const auto& e : *listed) out.push_back(e.path);
    return out;
}

TEST(DebReader, DpkgDebPackagesMatchDpkgDeb) {
    OMBIX_REQUIRE_TOOL("dpkg-deb");
    TempDir dir;
    fs::path pkg = dir / "pkg";
    test::write_file(pkg / "DEBIAN/control", std::string("Package: ombix-t\nVersion: 1.0\nArchitecture: all\n"
                                                         "Maintainer: T <t@example.org>\nDescription: test\n"));
    test::write_file(pkg / "DEBIAN/postinst", std::string("#!/bin/sh\nexit 0\n"));
    test::write_file(pkg / "usr/bin/tool", test::random_bytes(300 * 1024, 5));
    test::write_file(pkg / "usr/share/doc/ombix-t/README", std::string("read me\n"));
    sh("cd " + q(pkg) +
       " && chmod 755 DEBIAN/postinst usr/bin/tool && ln -s tool usr/bin/tool-link"
       " && ln usr/share/doc/ombix-t/README usr/share/doc/ombix-t/README.hard"
       " && find . -exec touch -h -d @1600000000 {} +");
    for (std::string z : {"gzip", "xz", "zstd", "none"}) {
        fs::path deb = dir / ("p-" + z + ".deb"), ref = dir / ("ref-" + z), out = dir / ("out-" + z);
        sh("dpkg-deb --root-owner-group -Z" + z + " --build " + q(pkg) + " " + q(deb) + " >/dev/null");
        sh("dpkg-deb -R " + q(deb) + " " + q(ref));
        auto listed = paths(deb);
        ASSERT_GE(listed.size(), 3u) << z;
        EXPECT_EQ(listed[0], "DEBIAN/./") << z;
        EXPECT_EQ(listed[1], "DEBIAN/./control") << z;
        EXPECT_TRUE(test::test_archive(deb)) << z;
        auto r = test::extract_archive(deb, out);
        ASSERT_TRUE(r) << z << ": " << r.error().text();
        // dpkg-deb -R leaves usr/bin with the time the link was made in it.
        test::expect_same_tree(test::snapshot(ref, {false}), test::snapshot(out, {false}), z);
    }
}

std::string tar_text(const TarBuilder& t) { return std::string(t.bytes.begin(), t.bytes.end()); }

std::string gzip(const std::string& data) {
    TempDir dir;
    test::write_file(dir / "x", data);
    auto r = run("gzip -n -c " + q(dir / "x"));
    EXPECT_EQ(r.status, 0);
    return r.output;
}

fs::path write_deb(const TempDir& dir, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& members) {
    fs::path p = dir / name;
    test::write_file(p, test::ar_archive(members));
    return p;
}

TEST(DebReader, MembersNumberingAndSelection) {
    OMBIX_REQUIRE_TOOL("gzip");
    TempDir dir;
    TarBuilder control, data;
    control.file("./control", "Package: x\n").file("./postinst", "#!/bin/sh\n");
    control.member({.name = "./again", .type = '1', .link = "./postinst"}, "").end();
    data.file("usr/bin/tool", "tool").end();
    // Data before control in the container: control entries still come first.
    fs::path deb = write_deb(dir, "a.deb", {{"debian-binary", "2.0\n"},
                                            {"data.tar", tar_text(data)},
                                            {"control.tar.gz", gzip(tar_text(control))}});
    EXPECT_EQ(paths(deb), (std::vector<std::string>{"DEBIAN/./control", "DEBIAN/./postinst", "DEBIAN/./again",
                                                    "usr/bin/tool"}));
    // The hard link's target gets the prefix too.
    auto all = test::extract_archive(deb, dir / "all");
    ASSERT_TRUE(all) << all.error().text();
    auto tree = test::snapshot(dir / "all");
    EXPECT_EQ(tree["DEBIAN/again"].links, 2u);
    EXPECT_EQ(tree["DEBIAN/again"].body, "#!/bin/sh\n");

    // A damaged data member: selections inside the control member never
    // open it; reading everything fails there.
    std::string broken = tar_text(data);
    broken[148] = 'x';
    fs::path bad = write_deb(dir, "bad.deb", {{"debian-binary", "2.0\n"},
                                              {"control.tar.gz", gzip(tar_text(control))},
                                              {"data.tar", broken}});
    auto first = test::extract_archive(bad, dir / "first", std::vector<uint32_t>{0});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(test::snapshot(dir / "first").size(), 2u);  // DEBIAN and its control
    EXPECT_TRUE(test::test_archive(bad, std::vector<uint32_t>{1}));
    EXPECT_FALSE(test::test_archive(bad));

    // Without a control member only the data entries show, from 0.
    fs::path bare = write_deb(dir, "bare.deb", {{"debian-binary", "2.0\n"}, {"data.tar", tar_text(data)}});
    EXPECT_EQ(paths(bare), std::vector<std::string>{"usr/bin/tool"});
    // A selection past the last entry walks to the end and succeeds.
    EXPECT_TRUE(test::test_archive(deb, std::vector<uint32_t>{9}));
}

// Where each member's data lies in the package: name → (offset, size).
std::map<std::string, std::pair<size_t, size_t>> ar_members(const std::vector<uint8_t>& deb) {
    std::map<std::string, std::pair<size_t, size_t>> out;
    for (size_t at = 8; at + 60 <= deb.size();) {
        std::string name(deb.begin() + static_cast<ptrdiff_t>(at), deb.begin() + static_cast<ptrdiff_t>(at + 16));
        name.erase(name.find_last_not_of(' ') + 1);
        const size_t size = std::stoul(std::string(deb.begin() + static_cast<ptrdiff_t>(at + 48),
                                                   deb.begin() + static_cast<ptrdiff_t>(at + 58)));
        out[name] = {at + 60, size};
        at += 60 + size + (size & 1);
    }
    return out;
}

// Single-bit flips all over both compressed members (the last bytes, where
// the stream's own check lies, most of all): every flip dpkg-deb refuses
// must fail test and extraction here too, never pass with wrong content.
TEST(DebReader, DamagedMembersFailWhereDpkgDebFails) {
    OMBIX_REQUIRE_TOOL("dpkg-deb");
    TempDir dir;
    fs::path pkg = dir / "pkg";
    test::write_file(pkg / "DEBIAN/control", std::string("Package: ombix-t\nVersion: 1.0\nArchitecture: all\n"
                                                         "Maintainer: T <t@example.org>\nDescription: test\n"));
    test::write_file(pkg / "usr/share/ombix-t/text", test::text_bytes(40 * 1024, 3));
    for (std::string z : {"gzip", "xz", "zstd"}) {
        fs::path deb = dir / ("p-" + z + ".deb");
        sh("dpkg-deb --root-owner-group -Z" + z + " --build " + q(pkg) + " " + q(deb) + " >/dev/null");
        const auto whole = test::read_file(deb);
        int refused = 0;
        for (const auto& [name, where] : ar_members(whole)) {
            if (!name.starts_with("control.tar") && !name.starts_with("data.tar")) continue;
            const bool control = name.starts_with("control");
            const auto [offset, size] = where;
            std::vector<size_t> at;
            for (size_t k = 0; k < 6; ++k) at.push_back(offset + size * k / 6);
            for (size_t k = 1; k <= 8 && k <= size; ++k) at.push_back(offset + size - k);
            for (size_t i = 0; i < at.size(); ++i) {
                auto bytes = whole;
                bytes[at[i]] ^= static_cast<uint8_t>(1u << (i % 8));
                fs::path bad = dir / "bad.deb";
                test::write_file(bad, bytes);
                fs::remove_all(dir / "ctl");
                const std::string peer = control ? "dpkg-deb -e " + q(bad) + " " + q(dir / "ctl")
                                                 : "dpkg-deb --fsys-tarfile " + q(bad) + " >/dev/null";
                if (run(peer + " 2>/dev/null").status == 0) continue;
                ++refused;
                const std::string what = z + " " + name + " byte " + std::to_string(at[i] - offset);
                EXPECT_FALSE(test::test_archive(bad)) << what;
                fs::remove_all(dir / "out");
                EXPECT_FALSE(test::extract_archive(bad, dir / "out")) << what;
            }
        }
        EXPECT_GT(refused, 6) << z;
    }
}

TEST(DebReader, Refusals) {
    TempDir dir;
    TarBuilder data;
    data.file("a", "1").end();
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> members;
        std::string want;
    };
    std::vector<Case> cases = {
        {"no data member", {{"debian-binary", "2.0\n"}, {"control.tar", tar_text(data)}},
         "corrupt archive: the package has no data.tar member"},
        {"LZMA-alone data", {{"debian-binary", "2.0\n"}, {"data.tar.lzma", std::string(64, 'Z')}},
         "unsupported: data.tar.lzma: this compression is not supported"},
    };
    for (const auto& c : cases) {
        fs::path deb = write_deb(dir, "x.deb", c.members);
        auto r = archive::open(deb, {});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.want) << c.what;
    }
}

TEST(DebReader, SpecialsAndUnreadableSparseMembers) {
    TempDir dir;
    TarBuilder data;
    data.member({.name = "dev/null", .type = '3'}, "");
    // A sparse member of a kind we do not read lists, and is skipped with a
    // warning on extraction like in a plain tar.
    data.pax({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "10"}});
    data.file("odd", "x").file("next", "n").end();
    fs::path deb = write_deb(dir, "s.deb", {{"debian-binary", "2.0\n"}, {"data.tar", tar_text(data)}});
    EXPECT_EQ(paths(deb), (std::vector<std::string>{"dev/null", "odd", "next"}));
    auto r = test::extract_archive(deb, dir / "out");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->warnings,
              (std::vector<std::string>{"dev/null: special file not extracted", "odd: sparse format 2.0 not supported"}));
    EXPECT_EQ(r->skipped, 2u);
    EXPECT_EQ(test::read_text(dir / "out/next"), "n");
}

}  // namespace
}  // namespace ombix
