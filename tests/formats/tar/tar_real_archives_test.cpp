// Tar members as real tools write them: times before 1970 and past the
// header field's range (GNU base-256, PAX records), and headers whose type
// carries no data whatever their size field says.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/formats/tar/tar_header.hpp"
#include "support/test_util.hpp"
#include "support/tar_builder.hpp"

namespace ombix {
namespace {
using namespace ombix::test;

TEST(TarRealArchives, TimesBefore1970AndAfter2242SurviveExtraction) {
    OMBIX_REQUIRE_TOOL("tar");
    TempDir dir;
    fs::create_directories(dir / "src");
    write_file(dir / "src/old", std::string("old"));
    write_file(dir / "src/far", std::string("far"));
    // 1960-01-01 and 2400-01-01, UTC.
    ASSERT_EQ(run("touch -d @-315619200 " + sh_quote((dir / "src/old").string()) + " && touch -d @13569465600 " +
                  sh_quote((dir / "src/far").string())).status, 0);
    for (std::string format : {"gnu", "posix"}) {
        SCOPED_TRACE(format);
        fs::path arc = dir / (format + ".tar"), out = dir / ("out-" + format);
        auto made = run("tar --format=" + format + " -cf " + sh_quote(arc.string()) + " -C " +
                        sh_quote((dir / "src").string()) + " old far");
        ASSERT_EQ(made.status, 0) << made.output;
        auto r = run(sh_quote(engine_bin().string()) + " extract " + sh_quote(arc.string()) + " " +
                     sh_quote(out.string()));
        ASSERT_EQ(r.status, 0) << r.output;
        struct stat st{};
        ASSERT_EQ(::stat((out / "old").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, -315619200);
        ASSERT_EQ(::stat((out / "far").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 13569465600);
    }
}

TEST(TarRealArchives, NegativeBase256AndPaxTimeValues) {
    std::vector<uint8_t> f(12, 0xFF);
    f[11] = 0xFE;  // -2
    EXPECT_EQ(tar::parse_signed_numeric(f).value(), -2);
    f.assign(12, 0xFF);
    f[3] = 0x7F;  // beyond 64 bits
    EXPECT_FALSE(tar::parse_signed_numeric(f));
    EXPECT_EQ(tar::parse_pax_time("-1.25"), (tar::MemberTime{-2, 750000000}));
    EXPECT_EQ(tar::parse_pax_time("13569465600.000000001"), (tar::MemberTime{13569465600, 1}));
    EXPECT_FALSE(tar::parse_pax_time("12x"));
    EXPECT_FALSE(tar::parse_pax_time(""));
}

// A link, a folder and a device with a size field that is not zero are
// followed directly by the next header (Python's test tar has such a link);
// an old Solaris 'X' header is a PAX header.
TEST(TarRealArchives, TypesWithoutDataIgnoreTheirSizeField) {
    TarBuilder b;
    b.member({.name = "link", .type = '1', .size_field = "00000000012", .link = "target"}, "");
    b.member({.name = "dir/", .type = '5', .size_field = "00000001000"}, "");
    b.member({.name = "fifo", .type = '6', .size_field = "00000000001"}, "");
    b.pax({{"path", "renamed by X"}}, 'X');
    b.file("after", "abc");
    b.end();
    TempDir dir;
    write_file(dir / "t.tar", b.bytes);
    auto r = run(sh_quote(engine_bin().string()) + " list " + sh_quote((dir / "t.tar").string()));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("link"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("dir"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("renamed by X"), std::string::npos) << r.output;
    auto x = run(sh_quote(engine_bin().string()) + " extract " + sh_quote((dir / "t.tar").string()) + " " +
                 sh_quote((dir / "out").string()));
    EXPECT_EQ(read_text(dir / "out/renamed by X"), "abc") << x.output;
}

// What GNU tar restores and we must too: a symbolic link's own time, a
// hard link to a symbolic link, and a read-only folder's mode (the owner
// keeps full access).
TEST(TarRealArchives, LinkTimesHardLinksToLinksAndReadOnlyFolders) {
    OMBIX_REQUIRE_TOOL("tar");
    TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "ro");
    write_file(src / "ro/file", std::string("data"));
    fs::create_symlink("ro/file", src / "link");
    ASSERT_EQ(::link((src / "link").c_str(), (src / "hard-to-link").c_str()), 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src / "link").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::chmod((src / "ro").c_str(), 0555), 0);
    const fs::path arc = dir / "t.tar", out = dir / "out";
    auto made = run("tar -cf " + sh_quote(arc.string()) + " -C " + sh_quote(src.string()) + " ro link hard-to-link");
    ASSERT_EQ(::chmod((src / "ro").c_str(), 0755), 0);
    ASSERT_EQ(made.status, 0) << made.output;
    auto r = run(sh_quote(engine_bin().string()) + " extract " + sh_quote(arc.string()) + " " + sh_quote(out.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("not extracted"), std::string::npos) << r.output;

    struct stat st{};
    ASSERT_EQ(::lstat((out / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_mtime, 1000000000);
    struct stat hard{};
    ASSERT_EQ(::lstat((out / "hard-to-link").c_str(), &hard), 0);
    EXPECT_TRUE(S_ISLNK(hard.st_mode));
    EXPECT_EQ(hard.st_ino, st.st_ino);
    ASSERT_EQ(::stat((out / "ro").c_str(), &st), 0);
    // The owner keeps full access to a read-only folder (tar -cf of a
    // chmod 555 folder, as the ro/d).
    const mode_t umask_now = ::umask(022);
    ::umask(umask_now);
    EXPECT_EQ(st.st_mode & 0777, (0555u & ~umask_now) | 0700u);
    EXPECT_EQ(read_text(out / "ro/file"), "data");
}

// Latin-1 names written by Python's tarfile (GNU and PAX with
// hdrcharset=BINARY) stay distinct and readable; a name holding the text
// "\x01" lists unlike one holding the byte.
TEST(TarRealArchives, NamesThatAreNotUtf8StayDistinct) {
    OMBIX_REQUIRE_TOOL("python3");
    TempDir dir;
    const std::string script =
        "import io, sys, tarfile\n"
        "def add(t, name, data):\n"
        "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
        "for fmt, path in ((tarfile.GNU_FORMAT, sys.argv[1]), (tarfile.PAX_FORMAT, sys.argv[2])):\n"
        "    with tarfile.open(path, 'w', format=fmt, encoding='latin-1', errors='surrogateescape') as t:\n"
        "        add(t, 'r\\udce9sum\\udce9', b'1')\n"
        "        add(t, 'r\\udce8sum\\udce8', b'2')\n"
        "        add(t, 'ctl\\x01', b'3')\n"
        "        add(t, 'ctl\\\\x01', b'4')\n";
    write_file(dir / "make.py", script);
    auto made = run("python3 " + sh_quote((dir / "make.py").string()) + " " + sh_quote((dir / "gnu.tar").string()) +
                    " " + sh_quote((dir / "pax.tar").string()));
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* name : {"gnu.tar", "pax.tar"}) {
        SCOPED_TRACE(name);
        const fs::path arc = dir / name, out = dir / (std::string("out-") + name);
        auto l = run(sh_quote(engine_bin().string()) + " list " + sh_quote(arc.string()));
        ASSERT_EQ(l.status, 0) << l.output;
        EXPECT_NE(l.output.find("\tr\u00e9sum\u00e9\n"), std::string::npos) << l.output;
        EXPECT_NE(l.output.find("\tr\u00e8sum\u00e8\n"), std::string::npos) << l.output;
        EXPECT_NE(l.output.find("\tctl\\x01\n"), std::string::npos) << l.output;
        EXPECT_NE(l.output.find("\tctl\\\\x01\n"), std::string::npos) << l.output;
        auto x = run(sh_quote(engine_bin().string()) + " extract " + sh_quote(arc.string()) + " " +
                     sh_quote(out.string()));
        ASSERT_EQ(x.status, 0) << x.output;
        EXPECT_EQ(read_text(out / "r\u00e9sum\u00e9"), "1");
        EXPECT_EQ(read_text(out / "r\u00e8sum\u00e8"), "2");
        EXPECT_EQ(read_text(out / "ctl\x01"), "3");
        EXPECT_EQ(read_text(out / "ctl\\x01"), "4");
    }
}

// A sparse member is written with its holes: a 64 MiB file of two small
// data regions (the last hole running to the end) takes little disk.
TEST(TarRealArchives, SparseMembersKeepTheirHoles) {
    OMBIX_REQUIRE_TOOL("tar");
    TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src);
    const std::string sparse = (src / "sparse").string();
    ASSERT_EQ(run("printf head > " + sh_quote(sparse) + " && printf middle | dd of=" + sh_quote(sparse) +
                  " bs=1 seek=30000000 conv=notrunc status=none && truncate -s 64M " + sh_quote(sparse))
                  .status,
              0);
    for (std::string format : {"gnu", "posix"}) {
        SCOPED_TRACE(format);
        const fs::path arc = dir / (format + ".tar"), out = dir / ("out-" + format);
        auto made = run("tar --sparse --format=" + format + " -cf " + sh_quote(arc.string()) + " -C " +
                        sh_quote(src.string()) + " sparse");
        ASSERT_EQ(made.status, 0) << made.output;
        auto r = run(sh_quote(engine_bin().string()) + " extract " + sh_quote(arc.string()) + " " +
                     sh_quote(out.string()));
        ASSERT_EQ(r.status, 0) << r.output;
        struct stat st{};
        ASSERT_EQ(::stat((out / "sparse").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 64 << 20);
        EXPECT_LT(st.st_blocks * 512, 1 << 20);
        auto same = run("cmp " + sh_quote(sparse) + " " + sh_quote((out / "sparse").string()));
        EXPECT_EQ(same.status, 0) << same.output;
    }
}

}  // namespace
}  // namespace ombix

namespace ombix {
namespace {
using namespace ombix::test;

// The stream's own check after the tar's end marker: a flipped byte in the
// data of a stored or literal stretch, or a missing last byte, is caught by
// the checksum or the trailer, in test and in extract.
TEST(TarRealArchives, CompressedTarIsCheckedToItsEnd) {
    struct Tool {
        const char* name;
        const char* suffix;
        const char* pack;
    };
    const Tool tools[] = {{"gzip", "gz", "gzip -c"},       {"xz", "xz", "xz -c"},
                          {"zstd", "zst", "zstd -q -c"},   {"lz4", "lz4", "lz4 -q -c"},
                          {"bzip2", "bz2", "bzip2 -c"}};
    TempDir dir;
    fs::create_directories(dir / "src");
    write_file(dir / "src/random", random_bytes(200000, 17));
    ASSERT_EQ(run("tar -cf " + sh_quote((dir / "a.tar").string()) + " -C " + sh_quote((dir / "src").string()) +
                  " random").status, 0);
    for (const Tool& t : tools) {
        if (!have_tool(t.name)) continue;
        SCOPED_TRACE(t.name);
        fs::path good = dir / (std::string("a.tar.") + t.suffix);
        ASSERT_EQ(run(std::string(t.pack) + " " + sh_quote((dir / "a.tar").string()) + " > " +
                      sh_quote(good.string())).status, 0);
        auto bytes = read_file(good);
        auto flipped = bytes;
        flipped[flipped.size() * 8 / 10] ^= 0x01;
        auto cut = bytes;
        cut.pop_back();
        for (auto& [what, data] : {std::pair{"flipped", flipped}, std::pair{"cut", cut}}) {
            SCOPED_TRACE(what);
            fs::path bad = dir / (std::string(what) + "." + t.suffix);
            write_file(bad, data);
            auto tested = run(sh_quote(engine_bin().string()) + " test " + sh_quote(bad.string()));
            EXPECT_NE(tested.status, 0) << tested.output;
            fs::path out = dir / (std::string("out-") + t.name + what);
            auto extracted = run(sh_quote(engine_bin().string()) + " extract " + sh_quote(bad.string()) + " " +
                                 sh_quote(out.string()));
            EXPECT_NE(extracted.status, 0) << extracted.output;
        }
        auto fine = run(sh_quote(engine_bin().string()) + " test " + sh_quote(good.string()));
        EXPECT_EQ(fine.status, 0) << fine.output;
    }
}

}  // namespace
}  // namespace ombix

namespace ombix {
namespace {
using namespace ombix::test;

// A zstd stream whose window is over the decoder's limit is refused by
// listing as by testing and extraction (it listed as one empty entry).
TEST(TarRealArchives, ZstdWindowOverTheLimitIsRefusedByListingToo) {
    if (!have_tool("zstd")) GTEST_SKIP() << "zstd not installed";
    TempDir dir;
    fs::create_directories(dir / "src");
    write_file(dir / "src/a.txt", std::string("hello\n"));
    // Piped, so zstd cannot shrink the window to the input's size.
    ASSERT_EQ(run("tar -cf - -C " + sh_quote((dir / "src").string()) + " a.txt | zstd -q --long=31 -c > " +
                  sh_quote((dir / "w.tar.zst").string())).status, 0);
    const std::string bin = sh_quote(engine_bin().string());
    auto listed = run(bin + " list " + sh_quote((dir / "w.tar.zst").string()));
    auto tested = run(bin + " test " + sh_quote((dir / "w.tar.zst").string()));
    auto extracted = run(bin + " extract " + sh_quote((dir / "w.tar.zst").string()) + " " + sh_quote((dir / "out").string()));
    EXPECT_NE(tested.status, 0) << tested.output;
    EXPECT_EQ(listed.status, tested.status) << listed.output;
    EXPECT_EQ(extracted.status, tested.status) << extracted.output;
    for (const auto* r : {&listed, &tested, &extracted})
        EXPECT_NE(r->output.find("window larger than 128 MiB"), std::string::npos) << r->output;
}

}  // namespace
}  // namespace ombix
