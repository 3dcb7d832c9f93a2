// Shared by the application's tests without a display: a complete listing
// of a real archive (as a window holds it) and a small ZIP made with zip,
// once plain and once encrypted with the password "secret".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/core/listing.hpp"
#include "support/test_util.hpp"

namespace ombix::app::apptest {

namespace fs = std::filesystem;

inline ListingPtr list_archive(const fs::path& archive, std::optional<std::string> password = std::nullopt) {
    OpenOptions oo;
    oo.password = std::move(password);
    auto r = archive::open(archive, oo);
    EXPECT_TRUE(r);
    auto l = std::make_shared<ArchiveListing>();
    if (!r) return l;
    struct Sink : EntrySink {
        EntryTable t;
        void add_entry(const NewEntry& e) override { EXPECT_TRUE(t.push(e)); }
    } sink;
    CancelFlag c;
    Progress p(c);
    EXPECT_TRUE((*r)->list(sink, p));
    l->table = std::move(sink.t);
    l->tree = Tree::build(l->table, false, true);
    l->complete = true;
    return l;
}

// docs/a.txt (3000 'a'), docs/b.txt ("bee"), top.txt ("top").
struct SmallZip {
    test::TempDir dir;
    fs::path plain, locked;
    SmallZip() {
        fs::create_directories(dir / "in" / "docs");
        test::write_file(dir / "in" / "docs" / "a.txt", std::string(3000, 'a'));
        test::write_file(dir / "in" / "docs" / "b.txt", std::string("bee"));
        test::write_file(dir / "in" / "top.txt", std::string("top"));
        plain = dir / "plain.zip";
        locked = dir / "locked.zip";
        std::string in = test::sh_quote((dir / "in").string());
        test::run("cd " + in + " && zip -qr " + test::sh_quote(plain.string()) + " docs top.txt");
        test::run("cd " + in + " && zip -qr -P secret " + test::sh_quote(locked.string()) + " docs top.txt");
    }
};

}  // namespace ombix::app::apptest
