// Damaged and hostile ZIP archives: mutations of small real archives go
// through listing, testing and extraction, which must end in success or an
// engine error, never a crash or hang, and never write outside the
// destination.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "engine/archive/archive.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/io/fsx.hpp"
#include "engine/extract/options.hpp"
#include "engine/base/progress.hpp"
#include "support/mutation.hpp"
#include "support/test_util.hpp"
#include "support/zip_test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::CountingSink;
using test::tree_of;
using ziptest::Bytes;

// Seeds (small archives) made once for the whole program.
struct Seed {
    std::string name;
    Bytes bytes;
    std::optional<std::string> password;
    bool ours = true;  // made from the tree below at test time
};

void put_be(Bytes& b, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An AppleDouble companion: Finder info with one extended attribute, and a
// resource fork.
Bytes appledouble_bytes() {
    Bytes attr;
    attr.insert(attr.end(), {'A', 'T', 'T', 'R'});
    attr.resize(34, 0);
    put_be(attr, 1, 2);                    // one attribute
    const uint32_t entry_at = 84 + 36;     // Finder info at 50, attributes 4-aligned after its 32 bytes
    const uint32_t value_at = entry_at + 11 + 9;
    put_be(attr, value_at, 4);
    put_be(attr, 5, 4);
    put_be(attr, 0, 2);
    attr.push_back(9);
    for (char c : std::string("com.test")) attr.push_back(static_cast<uint8_t>(c));
    attr.push_back(0);
    while ((entry_at + (attr.size() - 36)) % 4) attr.push_back(0);
    for (char c : std::string("value")) attr.push_back(static_cast<uint8_t>(c));
    Bytes b;
    put_be(b, 0x00051607, 4);
    put_be(b, 0x00020000, 4);
    b.resize(24, 0);
    put_be(b, 2, 2);
    const uint32_t finder_len = 34 + static_cast<uint32_t>(attr.size());
    put_be(b, 9, 4);
    put_be(b, 50, 4);
    put_be(b, finder_len, 4);
    put_be(b, 2, 4);
    put_be(b, 50 + finder_len, 4);
    put_be(b, 4, 4);
    b.resize(50, 0);
    b.push_back('T');
    b.resize(84, 0);
    b.insert(b.end(), attr.begin(), attr.end());
    b.insert(b.end(), {'f', 'o', 'r', 'k'});
    return b;
}

void make_seed_tree(const fs::path& root) {
    fs::create_directories(root / "d/e");
    test::write_file(root / "a.txt", std::string("hello hello hello\n"));
    test::write_file(root / "d/b.bin", test::random_bytes(700, 7));
    test::write_file(root / "d/e/c.txt", test::text_bytes(3000, 8));
    test::write_file(root / "empty", std::string());
    fs::create_symlink("../a.txt", root / "d/link");
    test::write_file(root / "d/._b.bin", appledouble_bytes());
}

const std::vector<Seed>& seeds() {
    static const std::vector<Seed> all = [] {
        std::vector<Seed> out;
        test::TempDir tmp;
        make_seed_tree(tmp / "t");
        struct Recipe {
            const char* name;
            const char* tool;
            const char* command;
            std::optional<std::string> password;
        };
        const Recipe recipes[] = {
            {"iz.zip", "zip", "zip -qr -y ARCH .", {}},
            {"iz-crypt.zip", "zip", "zip -qr -y -P pw ARCH .", "pw"},
            {"iz-zip64.zip", "zip", "zip -qr -y -fz ARCH .", {}},
            {"iz-stream.zip", "zip", "zip -qr -y - . > ARCH", {}},
            {"7z-deflate64.zip", "7zz", "7zz a -tzip -bd -snl -mm=Deflate64 ARCH .", {}},
            {"7z-bzip2.zip", "7zz", "7zz a -tzip -bd -snl -mm=BZip2 ARCH .", {}},
            {"7z-lzma.zip", "7zz", "7zz a -tzip -bd -snl -mm=LZMA ARCH .", {}},
            {"7z-ppmd.zip", "7zz", "7zz a -tzip -bd -snl -mm=PPMd:mem=1m ARCH .", {}},
            {"7z-aes.zip", "7zz", "7zz a -tzip -bd -snl -ppw -mem=AES256 ARCH .", "pw"},
        };
        for (const Recipe& r : recipes) {
            if (!test::have_tool(r.tool)) continue;
            fs::path arch = tmp / r.name;
            std::string cmd = r.command;
            cmd.replace(cmd.find("ARCH"), 4, test::sh_quote(arch.string()));
            test::run("cd " + test::sh_quote((tmp / "t").string()) + " && " + cmd);
            if (!fs::exists(arch)) continue;
            out.push_back({r.name, test::read_file(arch), r.password});
        }
        // The old PKZIP methods no tool here writes.
        for (const char* name : {"commons-compress-SHRUNK.ZIP", "commons-compress-imploding-4Kdict-2trees.zip",
                                 "commons-compress-imploding-8Kdict-3trees.zip", "test_read_format_zip_ppmd8.zipx"}) {
            fs::path p = test::fixtures_dir() / "zip" / name;
            if (fs::exists(p)) out.push_back({name, test::read_file(p), {}, false});
        }
        return out;
    }();
    return all;
}

// Runs list, test and extract on one archive inside `box` (which holds the
// archive and the destination only); fails the test on an escape.
bool exercise(const fs::path& box, const Bytes& bytes, const std::optional<std::string>& password,
              const std::string& what) {
    const fs::path arch = box / "a.zip";
    const fs::path dest = box / "dest";
    fs::remove_all(dest);
    test::write_file(arch, bytes);
    OpenOptions oo;
    oo.password = password;
    bool extracted = false;
    for (int op = 0; op < 3; ++op) {
        auto reader = archive::open(arch, oo);
        if (!reader) return false;
        CancelFlag cancel;
        Progress progress(cancel);
        ExtractOptions opts;
        opts.writers = 2;
        if (op == 0) {
            CountingSink sink;
            (void)(*reader)->list(sink, progress);
        } else if (op == 1) {
            (void)(*reader)->test(opts, progress);
        } else {
            opts.policy = ConflictPolicy::Replace;
            opts.merge_appledouble = true;
            extracted = (*reader)->extract(dest, opts, progress).has_value();
        }
    }
    std::set<std::string> top = tree_of(box);
    for (const std::string& p : top)
        EXPECT_TRUE(p == "a.zip" || p == "dest" || p.starts_with("dest/")) << what << ": wrote " << p;
    return extracted;
}

// Positions of every 4-byte signature of a ZIP structure.
std::vector<size_t> signatures(const Bytes& b) {
    std::vector<size_t> out;
    for (size_t i = 0; i + 4 <= b.size(); ++i) {
        uint32_t v = zip::le32(&b[i]);
        if (v == zip::kLocalSig || v == zip::kCentralSig || v == zip::kEndSig || v == zip::kEnd64Sig ||
            v == zip::kLocator64Sig)
            out.push_back(i);
    }
    return out;
}

void put_le(Bytes& b, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One mutation of `in`, chosen by the generator.
Bytes mutate(const Bytes& in, std::mt19937_64& rng) {
    Bytes b = in;
    if (b.empty()) return b;
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    static const uint64_t kValues[] = {0,          1,          0xFFFF,     0xFFFFFFFF, 0x7FFFFFFF, 0x80000000,
                                       0xFFFFFFFE, 0x10000,    0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull,
                                       46,         30};
    const std::vector<size_t> sigs = signatures(b);
    static const uint16_t kMethods[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 12, 14, 20, 93, 95, 98, 99};
    switch (pick(7)) {
    case 0:  // bit flips
        for (size_t n = 1 + pick(4); n-- > 0;) b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
    case 1:  // truncation
        b.resize(pick(b.size()));
        break;
    case 2:  // random bytes over a short range
        for (size_t at = pick(b.size()), n = 1 + pick(8); n-- > 0 && at < b.size(); ++at)
            b[at] = static_cast<uint8_t>(rng());
        break;
    case 3:
    case 4: {  // a header field set to an edge value, or to a position in the file
        if (sigs.empty()) break;
        size_t s = sigs[pick(sigs.size())];
        size_t at = s + 4 + pick(52);
        size_t width = size_t{1} << (1 + pick(3));
        uint64_t v = pick(3) == 0 ? (pick(2) ? s : sigs[pick(sigs.size())]) : kValues[pick(std::size(kValues))];
        put_le(b, at, v, width);
        break;
    }
    case 5: {  // a whole header moved over another, or a block duplicated
        if (sigs.size() < 2) break;
        size_t from = sigs[pick(sigs.size())], to = sigs[pick(sigs.size())];
        size_t n = std::min<size_t>(46 + pick(40), b.size() - std::max(from, to));
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(from), n, b.begin() + static_cast<std::ptrdiff_t>(to));
        break;
    }
    case 6: {  // another method for every entry, data unchanged
        const uint16_t m = kMethods[pick(std::size(kMethods))];
        for (size_t s : sigs) {
            uint32_t sig = zip::le32(&b[s]);
            if (sig == zip::kLocalSig) put_le(b, s + 8, m, 2);
            if (sig == zip::kCentralSig) put_le(b, s + 10, m, 2);
        }
        break;
    }
    }
    return b;
}

// Mutations per seed; OMBIX_ZIP_MUTATIONS raises it for a longer hunt.
size_t mutation_count() {
    if (const char* v = std::getenv("OMBIX_ZIP_MUTATIONS")) return std::strtoull(v, nullptr, 10);
    return 40;
}

TEST(ZipHostile, MutatedArchivesFailCleanly) {
    if (seeds().empty()) GTEST_SKIP() << "zip and 7zz not installed";
    test::TempDir tmp;
    const uint64_t base = std::getenv("OMBIX_ZIP_SEED") ? std::strtoull(std::getenv("OMBIX_ZIP_SEED"), nullptr, 10) : 1;
    for (const Seed& seed : seeds()) {
        ASSERT_TRUE(exercise(tmp.path(), seed.bytes, seed.password, seed.name)) << seed.name;
        if (seed.ours) {
            ASSERT_EQ(test::read_text(tmp / "dest/a.txt"), "hello hello hello\n") << seed.name;
            // The companion was merged into its file, not written.
            EXPECT_FALSE(fs::exists(tmp / "dest/d/._b.bin")) << seed.name;
            test::write_file(tmp / "probe", std::string());
            const uint8_t v = 1;
            if (fsx::set_attr_path((tmp / "probe").c_str(), "probe", {&v, 1}) == 0) {
                auto attr = fsx::get_attr_path((tmp / "dest/d/b.bin").c_str(), "com.test", 64);
                ASSERT_TRUE(attr) << seed.name;
                EXPECT_EQ(std::string(attr->begin(), attr->end()), "value") << seed.name;
            }
            fs::remove(tmp / "probe");
        }
        std::mt19937_64 rng(base * 7919 + seed.bytes.size());
        for (size_t i = 0; i < mutation_count(); ++i) {
            Bytes m = mutate(seed.bytes, rng);
            if (rng() % 4 == 0) m = mutate(m, rng);
            exercise(tmp.path(), m, seed.password, seed.name + " #" + std::to_string(i));
            if (testing::Test::HasFailure()) {
                test::write_file(tmp.path().parent_path() / ("zip-hostile-" + seed.name), m);
                return;
            }
        }
    }
}

}  // namespace
}  // namespace ombix

namespace ombix {
namespace {

// A declared size beyond the free space reserves nothing (a failed
// fallocate would keep what it got, filling the disk for the whole entry).
TEST(ZipHostile, PreallocationBeyondFreeSpaceReservesNothing) {
    test::TempDir tmp;
    const fs::path p = tmp / "f";
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    struct statvfs vfs{};
    ASSERT_EQ(::fstatvfs(fd, &vfs), 0);
    fsx::preallocate(fd, (uint64_t{vfs.f_bavail} + (1u << 20)) * vfs.f_frsize);
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(st.st_size, 0);
    fsx::preallocate(fd, 4u << 20);  // a size that fits is still reserved
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{4} << 20);
    ::close(fd);
}

ziptest::ZEntry symlink_entry(std::string name, std::string target) {
    ziptest::ZEntry e = ziptest::file(std::move(name), std::move(target));
    e.external = 0120777u << 16;
    return e;
}

// Entries that try to leave the destination, directly or through links:
// whatever is made stays below it.
TEST(ZipHostile, HostileNamesAndLinksStayInside) {
    using ziptest::file;
    struct Case {
        const char* what;
        std::vector<ziptest::ZEntry> entries;
        std::vector<std::string> inside;  // expected below dest afterwards
    };
    auto dos = [](ziptest::ZEntry e) {
        e.host = 0;
        e.external = 0x20;
        return e;
    };
    std::vector<Case> cases;
    cases.push_back({"dot-dot", {file("../up.txt", "x"), file("a/../../up2.txt", "y")}, {"up.txt", "a/up2.txt"}});
    cases.push_back({"absolute", {file("/abs.txt", "x"), file("//x/abs2.txt", "y")}, {"abs.txt", "x/abs2.txt"}});
    cases.push_back({"dos backslashes", {dos(file("..\\..\\dos.txt", "x")), dos(file("C:\\drive.txt", "y"))},
                     {"dos.txt", "drive.txt"}});
    cases.push_back({"link then file through it", {symlink_entry("l", ".."), file("l/through.txt", "x")},
                     {"l/through.txt"}});
    cases.push_back({"link then link through it", {symlink_entry("l", ".."), symlink_entry("l/m", "x")}, {"l"}});
    cases.push_back({"absolute link then file", {symlink_entry("abs", "/"), file("abs/tmp/in.txt", "x")},
                     {"abs/tmp/in.txt"}});
    cases.push_back({"NUL in name", {file(std::string("n\0ul.txt", 8), "x"), file("ok.txt", "y")}, {"ok.txt"}});
    for (const Case& c : cases) {
        test::TempDir tmp;
        ziptest::ZArchive za;
        za.entries = c.entries;
        test::write_file(tmp / "a.zip", ziptest::build(za));
        for (int writers : {1, 4}) {
            fs::remove_all(tmp / "dest");
            ExtractOptions opts;
            opts.writers = static_cast<uint32_t>(writers);
            auto r = ziptest::extract(tmp / "a.zip", tmp / "dest", opts);
            ASSERT_TRUE(r) << c.what << ": " << r.error().message();
            for (const std::string& p : tree_of(tmp.path()))
                EXPECT_TRUE(p == "a.zip" || p == "dest" || p.starts_with("dest/")) << c.what << ": wrote " << p;
            for (const std::string& p : c.inside) {
                struct stat st{};
                EXPECT_EQ(::lstat((tmp / "dest" / p).c_str(), &st), 0) << c.what << ": " << p << " missing";
            }
        }
    }
}

// A stored entry declaring an enormous size: the extraction fails as
// damaged data and leaves no partial file.
TEST(ZipHostile, EnormousDeclaredSizeFailsCleanly) {
    test::TempDir tmp;
    ziptest::ZArchive za;
    ziptest::ZEntry e = ziptest::file("big", "tiny");
    e.usize = 0xFFFFFFFF;
    ziptest::Bytes z64;
    ziptest::put64(z64, uint64_t{1} << 50);
    e.central_extra = ziptest::extra_field(0x0001, z64);
    za.entries = {e, ziptest::file("small", "ok")};
    test::write_file(tmp / "a.zip", ziptest::build(za));
    auto r = ziptest::extract(tmp / "a.zip", tmp / "dest");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(EngineError::Kind::Corrupt)) << r.error().message();
    EXPECT_FALSE(fs::exists(tmp / "dest/big"));
    EXPECT_FALSE(ziptest::test_archive(tmp / "a.zip"));
}

}  // namespace
}  // namespace ombix

namespace ombix {
namespace {

// Entry names reach the driver's warnings and error texts; their control
// characters must not reach the terminal.
TEST(ZipHostile, DriverEscapesControlCharactersInNames) {
    if (!fs::exists(test::engine_bin())) GTEST_SKIP() << "no engine driver";
    test::TempDir tmp;
    const std::string esc = "\x1b]0;title\x07\x1b[2J";
    ziptest::ZArchive za;
    ziptest::ZEntry fifo = ziptest::file(esc + "fifo", "");
    fifo.external = 0010644u << 16;
    ziptest::ZEntry bad = ziptest::file(esc + "bad", "data");
    bad.crc = 1;
    za.entries = {fifo, bad};
    test::write_file(tmp / "a.zip", ziptest::build(za));
    za.entries = {fifo};
    test::write_file(tmp / "b.zip", ziptest::build(za));
    const std::string bin = test::sh_quote(test::engine_bin().string());
    auto tested = test::run(bin + " test " + test::sh_quote((tmp / "a.zip").string()));
    EXPECT_NE(tested.status, 0);
    EXPECT_NE(tested.output.find("\\x1B]0;title\\x07\\x1B[2Jbad: "), std::string::npos) << tested.output;
    auto extracted = test::run(bin + " extract " + test::sh_quote((tmp / "b.zip").string()) + " " +
                               test::sh_quote((tmp / "out").string()));
    EXPECT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_NE(extracted.output.find("warning: \\x1B]0;title"), std::string::npos) << extracted.output;
    for (const auto& out : {tested.output, extracted.output}) EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace ombix

namespace ombix {
namespace {

// Names tens of thousands of components deep, each under its own first
// folder: the kind-collision check stays linear in the name (it hashed every
// prefix anew, minutes of work for a few megabytes of directory) and keeps
// no hashes for prefixes too long to exist, yet still finds a file that
// comes before a folder of its name a thousand folders down.
TEST(ZipHostile, DeepNamesAreCheckedInLinearTime) {
    test::TempDir tmp;
    ziptest::ZArchive za;
    std::string deep, mid;
    for (int i = 0; i < 30000; ++i) deep += "a/";
    for (int i = 0; i < 1000; ++i) mid += "b/";
    for (int k = 0; k < 50; ++k) za.entries.push_back(ziptest::file("d" + std::to_string(k) + "/" + deep + "f", "x"));
    za.entries.push_back(ziptest::file(mid + "f", "y"));
    za.entries.push_back(ziptest::file(mid + "f/g", "z"));
    test::write_file(tmp / "a.zip", ziptest::build(za));
    auto r = ziptest::extract(tmp / "a.zip", tmp / "dest");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(r->skipped, 51u);
    EXPECT_EQ(std::count_if(r->warnings.begin(), r->warnings.end(),
                            [](const std::string& w) {
                                return w.ends_with(": a file with the name of its folder comes first in the archive");
                            }),
              1);
}

}  // namespace
}  // namespace ombix

namespace ombix {
namespace {

// Central records that all point at one local entry (the overlap bomb):
// each would decode the same 1 MiB again. Refused as damaged by listing,
// testing and extraction alike; records in another order than their local
// entries are fine.
TEST(ZipHostile, OverlappingEntriesAreRefused) {
    test::TempDir tmp;
    ziptest::ZArchive za;
    za.entries = {ziptest::deflated("b0", ziptest::Bytes(1u << 20, 0))};
    const ziptest::Bytes one = ziptest::build(za);
    const ziptest::Bytes bomb = ziptest::overlap_bomb(one, 10);
    test::write_file(tmp / "bomb.zip", bomb);
    const EngineError refused = EngineError::corrupt("overlapping entries (possible zip bomb)");
    EXPECT_EQ(ziptest::list(tmp / "bomb.zip").error(), refused);
    EXPECT_EQ(ziptest::test_archive(tmp / "bomb.zip").error(), refused);
    EXPECT_EQ(ziptest::extract(tmp / "bomb.zip", tmp / "out").error(), refused);
    EXPECT_FALSE(fs::exists(tmp / "out/AB"));

    // One entry's local header inside another's data.
    za.entries = {ziptest::file("first", std::string(100, 'a')), ziptest::file("second", "b")};
    ziptest::Bytes inside = ziptest::build(za);
    const size_t end2 = inside.size() - 22;
    const uint32_t dir2 = le32(&inside[end2 + 16]);
    const size_t second = dir2 + 46 + 5;  // the second central record
    ziptest::Bytes patched = inside;
    patched[second + 42] = 40;  // its local header now lies in "first"'s data
    patched[second + 43] = patched[second + 44] = patched[second + 45] = 0;
    test::write_file(tmp / "inside.zip", patched);
    EXPECT_EQ(ziptest::list(tmp / "inside.zip").error(), refused);

    // The central records in reverse order of their local entries.
    za.entries = {ziptest::file("x", "1"), ziptest::file("y", "22"), ziptest::file("z", "333")};
    ziptest::Bytes ordered = ziptest::build(za);
    const size_t end3 = ordered.size() - 22;
    const uint32_t dir3 = le32(&ordered[end3 + 16]);
    ziptest::Bytes reversed(ordered.begin(), ordered.begin() + dir3);
    for (int i = 2; i >= 0; --i) {
        auto from = ordered.begin() + dir3 + i * 47;
        reversed.insert(reversed.end(), from, from + 47);
    }
    reversed.insert(reversed.end(), ordered.begin() + end3, ordered.end());
    test::write_file(tmp / "reversed.zip", reversed);
    auto listed = ziptest::list(tmp / "reversed.zip");
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), 3u);
    EXPECT_TRUE(ziptest::test_archive(tmp / "reversed.zip"));
}

// A local header naming the entry otherwise than the central directory:
// extraction writes everything under the central names and then fails as
// testing does, with the same text.
TEST(ZipHostile, LocalNameDifferingFromTheCentralNameIsReported) {
    test::TempDir tmp;
    ziptest::ZArchive za;
    za.entries = {ziptest::file("good.txt", "content"), ziptest::file("other", "x")};
    ziptest::Bytes z = ziptest::build(za);
    std::memcpy(z.data() + 30, "evil.txt", 8);
    test::write_file(tmp / "a.zip", z);
    auto out = ziptest::extract(tmp / "a.zip", tmp / "out");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "corrupt archive: good.txt: the local header names the entry differently");
    EXPECT_EQ(test::read_text(tmp / "out/good.txt"), "content");
    EXPECT_EQ(test::read_text(tmp / "out/other"), "x");
    EXPECT_FALSE(fs::exists(tmp / "out/evil.txt"));
    auto tested = ziptest::test_archive(tmp / "a.zip");
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().text(), out.error().text());
    // A name of another length is caught too.
    za.entries = {ziptest::file("a", "1")};
    ziptest::Bytes longer = ziptest::build(za);
    longer[26] = 0;  // local name length 0: the name byte becomes the data's first
    test::write_file(tmp / "b.zip", longer);
    EXPECT_FALSE(ziptest::test_archive(tmp / "b.zip"));
}

}  // namespace
}  // namespace ombix
