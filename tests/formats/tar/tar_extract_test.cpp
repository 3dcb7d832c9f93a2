// Extracting tars: archives made by GNU tar and bsdtar in every format and
// through every codec extract to exactly what GNU tar extracts; links come
// last; specials, cut-short data, selections and hostile paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "engine/extract/kit_common.hpp"
#include "engine/formats/tar/tar.hpp"
#include "engine/extract/options.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"
#include "support/tar_builder.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::run;
using test::sh_quote;
using test::TarBuilder;
using test::TempDir;

// Extracts tars with the engine and checks the resulting tree, warnings and errors. For archives
// from real tools, make_tree builds a source, the tool packs it, reference unpacks it with GNU
// tar, and the two snapshots must match. Hand-built archives come from TarBuilder and mostly reach
// extract through extract_bytes. extract opens a new reader for each call and restores
// permissions, as reference does with -p, so modes can be compared. The cancelling test drives the
// reader itself, because it needs its own progress sink.
Result<ExtractOutcome> extract(const fs::path& archive, const fs::path& dest,
                               std::optional<std::vector<uint32_t>> sel = std::nullopt) {
    OMBIX_ASSIGN(auto reader, test::open_tar(archive));
    CancelFlag c;
    Progress p(c);
    ExtractOptions o;
    o.restore_permissions = true;
    o.selection = std::move(sel);
    return reader->extract(dest, o, p);
}

// A small tree with every kind GNU tar stores; `long_names` adds names
// and link targets past 100 bytes (not for ustar).
void make_tree(const fs::path& src, bool long_names) {
    std::string s = sh_quote(src.string());
    // One file lies above 256 KiB and one exactly on it, the size around which a later test also
    // probes.
    test::write_file(src / "big.bin", test::random_bytes(300 * 1024, 7));
    test::write_file(src / "exact.bin", test::random_bytes(256 * 1024, 8));
    test::write_file(src / "dir/a.txt", std::string("hello\n"));
    test::write_file(src / "dir/sub/b.txt", std::string("deeper\n"));
    // The sparse file is 1 MiB with data in two places: 6 bytes at 500000 and 4 at 1048000. The
    // second ends at 1048004, so a hole of 572 bytes closes the file and its length must come from
    // the archive, not from the last data.
    std::string cmd = "cd " + s +
                      " && mkdir -p emptydir && : > empty && chmod 640 dir/a.txt && chmod 750 dir/sub"
                      " && chmod 600 big.bin && ln -s dir/a.txt link && ln dir/a.txt hard"
                      " && truncate -s 1M sparse && printf 'middle' | dd of=sparse bs=1 seek=500000 conv=notrunc status=none"
                      " && printf 'tail' | dd of=sparse bs=1 seek=1048000 conv=notrunc status=none";
    // The longest path is 120 + 1 + 130 = 251 bytes. The 150-byte link target names nothing, so
    // the link dangles.
    if (long_names) {
        std::string dir(120, 'd'), name(130, 'n'), target(150, 't');
        cmd += " && mkdir " + dir + " && echo long > " + dir + "/" + name + " && ln -s " + target + " longlink";
    }
    // Times are set last, since creating anything in a folder changes the folder's time. -h
    // touches the links themselves, which the dangling one needs. dir/a.txt then gets a time of
    // its own, and so does hard, which is the same inode.
    cmd += " && find . -exec touch -h -d @1600000000 {} + && touch -d @1500000000 dir/a.txt";
    sh(cmd);
}

test::Tree reference(const fs::path& archive, const fs::path& ref) {
    fs::create_directories(ref);
    auto r = run("tar -xpf " + sh_quote(archive.string()) + " -C " + sh_quote(ref.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    return test::snapshot(ref);
}

TEST(TarExtract, GnuTarFormatsMatchGnuTar) {
    OMBIX_REQUIRE_TOOL("tar");
    struct Case {
        const char* name;
        std::string flags;
        bool long_names;
    };
    std::vector<Case> cases = {
        {"gnu", "--format=gnu", true},
        {"gnu sparse", "--format=gnu --sparse", true},
        {"oldgnu sparse", "--format=oldgnu --sparse", true},
        {"posix", "--format=posix", true},
        {"posix sparse 0.0", "--format=posix --sparse --sparse-version=0.0", true},
        {"posix sparse 0.1", "--format=posix --sparse --sparse-version=0.1", true},
        {"posix sparse 1.0", "--format=posix --sparse --sparse-version=1.0", true},
        {"ustar", "--format=ustar", false},
    };
    for (auto& c : cases) {
        TempDir d;
        make_tree(d / "src", c.long_names);
        fs::path archive = d / "a.tar";
        sh("tar " + c.flags + " -cf " + sh_quote(archive.string()) + " -C " + sh_quote((d / "src").string()) + " .");
        auto want = reference(archive, d / "ref");
        auto got = extract(archive, d / "out");
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_TRUE(got->warnings.empty()) << c.name << ": " << (got->warnings.empty() ? "" : got->warnings[0]);
        test::expect_same_tree(want, test::snapshot(d / "out"), c.name);
    }
}

TEST(TarExtract, BsdtarArchivesMatchGnuTar) {
    OMBIX_REQUIRE_TOOL("bsdtar");
    for (const char* fmt : {"pax", "ustar", "gnutar", "v7"}) {
        TempDir d;
        make_tree(d / "src", std::string(fmt) == "pax");
        fs::path archive = d / "a.tar";
        auto r = run("bsdtar --format=" + std::string(fmt) + " -cf " + sh_quote(archive.string()) + " -C " +
                     sh_quote((d / "src").string()) + " .");
        if (r.status != 0) continue;  // a format this bsdtar cannot write
        auto want = reference(archive, d / "ref");
        // bsdtar puts hard links after later folders; GNU tar then makes them
        // inside folders whose times it has already set, so folder times
        // come from the source tree, as the archive records them.
        auto src = test::snapshot(d / "src");
        // The count check comes first because src[path] would insert an empty item for an unknown
        // path and copy its time.
        for (auto& [path, item] : want)
            if (item.kind == 'd' && src.count(path)) item.mtime = src[path].mtime;
        auto got = extract(archive, d / "out");
        ASSERT_TRUE(got) << fmt << ": " << got.error().text();
        test::expect_same_tree(want, test::snapshot(d / "out"), std::string("bsdtar ") + fmt);
    }
}

TEST(TarExtract, EveryCodec) {
    struct Codec {
        const char* tool;
        const char* command;
        const char* ext;
        ArchiveFormat format;  // what the content reports
    };
    using F = ArchiveFormat;
    std::vector<Codec> codecs = {
        {"gzip", "gzip -c", "tar.gz", F::TarGz},         {"bzip2", "bzip2 -c", "tar.bz2", F::TarBz2},
        {"xz", "xz -c", "tar.xz", F::TarXz},             {"zstd", "zstd -q -c", "tar.zst", F::TarZst},
        {"compress", "compress -c", "tar.Z", F::TarZ},   {"lz4", "lz4 -q -c", "tar.lz4", F::TarLz4},
        {"lzma", "lzma -c", "tar.lzma", F::TarLzma},     {"lzip", "lzip -c", "tar.lz", F::TarLz},
        {"brotli", "brotli -c", "tar.br", F::TarBr},     {"pigz", "pigz -c", "tgz", F::TarGz},
        {"lbzip2", "lbzip2 -c", "tbz2", F::TarBz2},
    };
    TempDir d;
    make_tree(d / "src", true);
    fs::path plain = d / "a.tar";
    // One plain tar and one reference serve every codec, since compressing changes nothing in the
    // tar underneath.
    sh("tar --format=gnu --sparse -cf " + sh_quote(plain.string()) + " -C " + sh_quote((d / "src").string()) + " .");
    auto want = reference(plain, d / "ref");
    for (auto& c : codecs) {
        if (!test::have_tool(c.tool)) continue;
        fs::path archive = d / (std::string("a.") + c.ext);
        sh(std::string(c.command) + " " + sh_quote(plain.string()) + " > " + sh_quote(archive.string()));
        // This reader only reports the format; extract opens the file again. A tgz from pigz must
        // report the same format as gzip's tar.gz.
        auto reader = test::open_tar(archive);
        ASSERT_TRUE(reader) << c.ext;
        EXPECT_EQ((*reader)->format(), c.format) << c.ext;
        fs::path out = d / (std::string("out-") + c.ext);
        auto got = extract(archive, out);
        ASSERT_TRUE(got) << c.ext << ": " << got.error().text();
        test::expect_same_tree(want, test::snapshot(out), c.ext);
    }
}

// Every call with the same `d` rewrites t.tar, so each result must be kept apart by its own `out`
// folder.
Result<ExtractOutcome> extract_bytes(const TempDir& d, const std::vector<uint8_t>& bytes, const fs::path& out,
                                     std::optional<std::vector<uint32_t>> sel = std::nullopt) {
    test::write_file(d / "t.tar", bytes);
    return extract(d / "t.tar", out, std::move(sel));
}

TEST(TarExtract, LinksComeLastHardLinksFirst) {
    TempDir d;
    TarBuilder b;
    // Links ahead of what they name, more than 20 of them.
    for (int i = 0; i < 12; ++i) b.member({.name = "s" + std::to_string(i), .type = '2', .link = "f"}, "");
    for (int i = 0; i < 12; ++i) b.member({.name = "h" + std::to_string(i), .type = '1', .link = "f"}, "");
    // A symbolic link through which a hard link would go must not matter:
    // hard links are made before every symbolic link.
    b.member({.name = "dir", .type = '2', .link = "real"}, "");
    b.member({.name = "real/", .type = '5'}, "");
    // All twelve hard links precede f in the archive, so one made as soon as it was read would
    // find no file to link to.
    b.file("f", "content");
    b.member({.name = "fifo", .type = '6'}, "");
    b.end();
    auto got = extract_bytes(d, b.bytes, d / "out");
    ASSERT_TRUE(got) << got.error().text();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(fs::read_symlink(d / "out" / ("s" + std::to_string(i))), "f");
        EXPECT_EQ(test::read_text(d / "out" / ("h" + std::to_string(i))), "content");
    }
    // f itself and its twelve hard links share one inode.
    EXPECT_EQ(fs::hard_link_count(d / "out/f"), 13u);
    EXPECT_EQ(got->skipped, 1u);
    ASSERT_EQ(got->warnings.size(), 1u);
    EXPECT_EQ(got->warnings[0], "fifo: special file not extracted");
    EXPECT_FALSE(fs::exists(d / "out/fifo"));

    kit::PendingLinks links;
    // Every third link is a hard one, 10 of the 30: 0, 3 and so on to 27. Sorting must put those
    // at positions 0 to 9 and the others from 10 on, each group still in the order added, so 1 is
    // at 10 and 29 last.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(links.add(std::to_string(i), "", i % 3 == 0));
    links.sort();
    std::vector<std::string> order;
    for (auto& l : links.items()) order.push_back(l.path);
    EXPECT_EQ(order[0], "0");
    EXPECT_EQ(order[9], "27");
    EXPECT_EQ(order[10], "1");
    EXPECT_EQ(order[29], "29");
}

TEST(TarExtract, SelectionsCutShortDataAndSparseWarnings) {
    TempDir d;
    TarBuilder ten;
    for (int i = 0; i < 10; ++i) ten.file("m" + std::to_string(i), std::string(10, 'a' + i));
    ten.end();
    test::write_file(d / "ten.tar", ten.bytes);
    sh("cd " + sh_quote(d.path()) + " && gzip -c ten.tar > ten.tar.gz");
    for (const char* name : {"ten.tar", "ten.tar.gz"}) {
        fs::path out = d / (std::string("sel-") + name);
        auto got = extract(d / name, out, std::vector<uint32_t>{5});
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(test::snapshot(out).size(), 1u);
        EXPECT_EQ(test::read_text(out / "m5"), std::string(10, 'f'));
        // Indexes count from 0 and the archive holds ten entries, so 12 matches nothing; that is
        // an error and not an empty success.
        auto past = extract(d / name, d / "past", std::vector<uint32_t>{12});
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error().text(), "corrupt archive: the data ends before the selected entries");
    }

    // Cut short: small (a writer's) and large (the decoding thread's) files.
    for (size_t size : {size_t{1000}, size_t{256 * 1024}, size_t{256 * 1024 + 1}, size_t{600000}}) {
        TarBuilder b;
        b.file("whole", "w");
        b.file("cut", std::string(size, 'c'));
        // No end blocks are written, so the cut falls in the last member's data and padding. For
        // size 1000 the data fills 1024 bytes and 24 remain; for 256 KiB + 1 the padding is 511
        // bytes, so 489 bytes of data are lost.
        b.bytes.resize(b.bytes.size() - 1000);
        auto got = extract_bytes(d, b.bytes, d / ("cut" + std::to_string(size)));
        ASSERT_FALSE(got) << size;
        EXPECT_EQ(got.error().text(), "corrupt archive: cut: data is cut short") << size;
        EXPECT_FALSE(fs::exists(d / ("cut" + std::to_string(size)) / "cut")) << size;
    }
    // Exactly 256 KiB and one byte more both arrive whole.
    TarBuilder edge;
    edge.file("a", std::string(256 * 1024, 'a')).file("b", std::string(256 * 1024 + 1, 'b')).end();
    ASSERT_TRUE(extract_bytes(d, edge.bytes, d / "edge"));
    EXPECT_EQ(fs::file_size(d / "edge/a"), 256u * 1024);
    EXPECT_EQ(fs::file_size(d / "edge/b"), 256u * 1024 + 1);

    // An unsupported sparse version is warned about and skipped.
    TarBuilder sp;
    // The PAX records describe the member that follows, odd. Version 2.0 costs that member alone:
    // next is still extracted and the call succeeds.
    sp.pax({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "10"}});
    sp.file("odd", "x").file("next", "n").end();
    auto got = extract_bytes(d, sp.bytes, d / "sp");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->warnings.size(), 1u);
    EXPECT_EQ(got->warnings[0], "odd: sparse format 2.0 not supported");
    EXPECT_EQ(got->skipped, 1u);
    EXPECT_EQ(test::read_text(d / "sp/next"), "n");
    // A bad sparse map ends the extraction.
    TarBuilder bad;
    // The chunks are offset and length pairs: 5 bytes at 0, then 1 byte at 2, which starts inside
    // the first. Unlike an unknown version, this fails the whole call.
    bad.pax({{"GNU.sparse.size", "10"}, {"GNU.sparse.map", "0,5,2,1"}}).file("bad", "xxxxxx").end();
    auto bad_got = extract_bytes(d, bad.bytes, d / "bad");
    ASSERT_FALSE(bad_got);
    EXPECT_EQ(bad_got.error().text(), "corrupt archive: bad sparse map");

    // A hard link whose target is not selected is warned about.
    TarBuilder hl;
    hl.file("f", "x").member({.name = "h", .type = '1', .link = "f"}, "").end();
    // Index 1 selects h alone. f is not written just to satisfy the link, and the call still
    // succeeds with a warning.
    auto hl_got = extract_bytes(d, hl.bytes, d / "hl", std::vector<uint32_t>{1});
    ASSERT_TRUE(hl_got) << hl_got.error().text();
    ASSERT_EQ(hl_got->warnings.size(), 1u);
    EXPECT_EQ(hl_got->warnings[0], "h: hard link target was not extracted");
    EXPECT_FALSE(fs::exists(d / "hl/f"));
}

TEST(TarExtract, CancelDuringALargeFileMakesNoLinks) {
    TempDir d;
    TarBuilder b;
    // The link stands before the file, so it is already waiting when the cancel comes.
    b.member({.name = "s", .type = '2', .link = "big"}, "");
    auto big = test::random_bytes(3 << 20, 5);
    b.file("big", std::string(big.begin(), big.end())).end();
    test::write_file(d / "t.tar", b.bytes);
    auto reader = test::open_tar(d / "t.tar", ArchiveFormat::Tar);
    ASSERT_TRUE(reader);
    CancelFlag cancel;
    // The first progress event sets the flag, so the extraction is stopped from within its own
    // reporting.
    ProgressSink sink = [&](const ProgressEvent&) { cancel.cancel(); };
    Progress p(cancel, &sink);
    ExtractOptions o;
    auto got = (*reader)->extract(d / "out", o, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), EngineError::Kind::Cancelled);
    // symlink_status looks at the link itself. Plain exists would follow it to big, which is
    // missing, and report false even if the link had been made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "out/s")));
    EXPECT_FALSE(fs::exists(d / "out/big"));
}

TEST(TarExtract, HostileArchiveWritesNothingOutside) {
    TempDir root;
    // outside stands beside dest, so the relative and absolute paths below have a real folder to
    // hit.
    fs::path outside = root / "outside";
    test::write_file(outside / "secret", std::string("keep"));
    fs::path dest = root / "dest";
    std::string abs_dir = outside.string();
    TarBuilder b;
    b.file("../evil1", "x");
    b.file("/" + (outside / "evil2").string().substr(1), "x");
    b.file("a/../../evil3", "x");
    b.member({.name = "up", .type = '2', .link = "../outside"}, "");
    // The link up is already in the archive, so writing this member through it would land in
    // outside.
    b.file("up/evil4", "x");
    b.member({.name = "abs", .type = '2', .link = abs_dir}, "");
    b.file("abs/evil5", "x");
    b.member({.name = "hl", .type = '1', .link = "../outside/secret"}, "");
    b.member({.name = "hl2", .type = '1', .link = (outside / "secret").string()}, "");
    b.member({.name = "up2", .type = '2', .link = "../outside/secret"}, "");
    // up2 is a link to secret in the member before; opening it for writing would overwrite the
    // secret, and the text check below would fail.
    b.member({.name = "up2", .type = '0'}, "overwrite");
    b.end();
    test::write_file(root / "t.tar", b.bytes);
    auto got = extract(root / "t.tar", dest);
    // Whatever the outcome, nothing outside the destination changed.
    std::set<std::string> after;
    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root.path()).string();
        if (rel.starts_with("dest")) {
            // dest is skipped with all it holds, whatever was extracted. The call must come before
            // the loop's increment, which is what would enter the folder.
            it.disable_recursion_pending();
            continue;
        }
        after.insert(rel);
    }
    EXPECT_EQ(after, (std::set<std::string>{"outside", "outside/secret", "t.tar"}));
    EXPECT_EQ(test::read_text(outside / "secret"), "keep");
    // A hard link to secret would leave its text alone but raise this count to 2 or more.
    EXPECT_EQ(fs::hard_link_count(outside / "secret"), 1u);
}

}  // namespace
}  // namespace ombix
