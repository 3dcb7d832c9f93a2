// Conformance of every reader: the same numbering in list, test and
// extract; a selection extracts exactly what it names; a cancelled job
// stops; damaged copies of a sample fail cleanly. Every kind of the format
// list has a line in kReaders (a command that builds a sample archive from
// the tree in the current folder, skipped with a message when its tool is
// missing) or in kNoTool with the reason it has none.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/archive/registry.hpp"
#include "engine/extract/options.hpp"
#include "support/test_util.hpp"

using namespace ombix;
using namespace ombix::test;

namespace {

using F = ArchiveFormat;

struct ReaderCase {
    const char* name;
    F kind;               // what the sample is recognised as
    const char* tool;     // needed to build the sample ("" for none)
    const char* archive;  // the sample's file name
    // Builds the sample; run inside the tree, {out} is the archive's path,
    // ../work a scratch folder removed afterwards.
    const char* command;
    bool single = false;  // one entry: the tree's "b.txt"
    bool links = true;    // the tool stores the tree's symbolic link
    // A folder of the tool's own members (a package's control files), left
    // out when extracted trees are compared.
    const char* extra = "";
};

// rpmbuild packs the tree at the root of a package.
#define OMBIX_RPM_SPEC                                                                                                 \
    "printf '%s\\n' 'Name: s' 'Version: 1' 'Release: 1' 'Summary: s' 'License: MIT' 'BuildArch: noarch' "              \
    "'%description' 's' '%install' \"cp -a '$PWD'/. %{buildroot}/\" '%files' /b.txt /dir /link > ../work/s.spec && "   \
    "rpmbuild -bb --quiet --define \"_topdir $PWD/../work/top\" --define '_build_id_links none' "                      \
    "--define '__os_install_post %{nil}' ../work/s.spec && mv ../work/top/RPMS/noarch/*.rpm {out}"

// An ISO image written out in raw 2,352-byte Mode 1 sectors (sync, header,
// data, room for the error codes), as a CD ripper stores one.
#define OMBIX_RAW_CD                                                                                                   \
    "xorriso -as mkisofs -quiet -J -R -o ../work/raw.iso . && python3 -c \"import sys\n"                               \
    "d = open('../work/raw.iso', 'rb').read(); out = bytearray()\n"                                                    \
    "bcd = lambda x: x // 10 * 16 + x % 10\n"                                                                          \
    "for i in range(0, len(d), 2048):\n"                                                                               \
    "    a = i // 2048 + 150\n"                                                                                        \
    "    out += bytes([0] + [255] * 10 + [0, bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 1])\n"                    \
    "    out += d[i:i + 2048] + bytes(288)\n"                                                                          \
    "open(sys.argv[1], 'wb').write(out)\" {out}"

const ReaderCase kReaders[] = {
    {"zip", F::Zip, "zip", "s.zip", "zip -q -r -y {out} .", false},
    {"zip_stored", F::Zip, "zip", "s.zip", "zip -q -0 -r -y {out} .", false},
    {"sevenzip", F::SevenZip, "7zz", "s.7z", "7zz a -bd -snl {out} . >/dev/null", false},
    {"tar", F::Tar, "tar", "s.tar", "tar cf {out} .", false},
    {"tar_gz", F::TarGz, "tar", "s.tar.gz", "tar czf {out} .", false},
    {"tar_bz2", F::TarBz2, "bzip2", "s.tar.bz2", "tar cjf {out} .", false},
    {"tar_xz", F::TarXz, "xz", "s.tar.xz", "tar cJf {out} .", false},
    {"tar_zst", F::TarZst, "zstd", "s.tar.zst", "tar --zstd -cf {out} .", false},
    {"tar_Z", F::TarZ, "compress", "s.tar.Z", "tar cf - . | compress -c > {out}", false},
    {"tar_lz4", F::TarLz4, "lz4", "s.tar.lz4", "tar cf - . | lz4 -q -c > {out}", false},
    {"tar_lzma", F::TarLzma, "lzma", "s.tar.lzma", "tar cf - . | lzma -c > {out}", false},
    {"tar_lz", F::TarLz, "lzip", "s.tar.lz", "tar cf - . | lzip -c > {out}", false},
    {"tar_br", F::TarBr, "brotli", "s.tar.br", "tar cf - . | brotli -c > {out}", false},
    {"gz", F::Gz, "gzip", "b.txt.gz", "gzip -c b.txt > {out}", true},
    {"bz2", F::Bz2, "bzip2", "b.txt.bz2", "bzip2 -c b.txt > {out}", true},
    {"xz", F::Xz, "xz", "b.txt.xz", "xz -c b.txt > {out}", true},
    {"zst", F::Zst, "zstd", "b.txt.zst", "zstd -q -c b.txt > {out}", true},
    {"Z", F::Z, "compress", "b.txt.Z", "compress -c b.txt > {out}", true},
    {"lz4", F::Lz4, "lz4", "b.txt.lz4", "lz4 -q -c b.txt > {out}", true},
    {"lzma", F::Lzma, "lzma", "b.txt.lzma", "lzma -c b.txt > {out}", true},
    {"lz", F::Lz, "lzip", "b.txt.lz", "lzip -c b.txt > {out}", true},
    {"br", F::Br, "brotli", "b.txt.br", "brotli -c b.txt > {out}", true},
    {"cpio_newc", F::Cpio, "cpio", "s.cpio", "find . | cpio -o --quiet -H newc > {out}", false},
    {"cpio_odc", F::Cpio, "cpio", "s.cpio", "find . | cpio -o --quiet -H odc > {out}", false},
    {"cpio_crc", F::Cpio, "cpio", "s.cpio", "find . | cpio -o --quiet -H crc > {out}", false},
    {"cpio_gz", F::Cpio, "cpio", "s.cpio.gz", "find . | cpio -o --quiet -H newc | gzip > {out}", false},
    // ar keeps no folders: the one file.
    {"ar", F::Ar, "ar", "s.a", "ar rc {out} b.txt", true},
    {"deb", F::Deb, "dpkg-deb", "s.deb",
     "mkdir -p ../work/pkg/DEBIAN && printf 'Package: s\\nVersion: 1\\nArchitecture: all\\nMaintainer: x <x@y>\\n"
     "Description: s\\n' > ../work/pkg/DEBIAN/control && cp -a . ../work/pkg/ && "
     "dpkg-deb --root-owner-group -b ../work/pkg {out} >/dev/null",
     false, true, "DEBIAN"},
    {"rpm", F::Rpm, "rpmbuild", "s.rpm", OMBIX_RPM_SPEC, false},
    {"iso", F::Iso, "xorriso", "s.iso", "xorriso -as mkisofs -quiet -J -R -o {out} .", false},
    // UDF names (the ISO 9660 tree beside it has only 8.3 ones); genisoimage
    // leaves links out of UDF.
    {"udf", F::Iso, "genisoimage", "s.iso", "genisoimage -quiet -udf -o {out} . 2>/dev/null", false, false},
    {"bin", F::Bin, "python3", "s.bin", OMBIX_RAW_CD, false},
    {"xar", F::Xar, "bsdtar", "s.xar", "bsdtar --format xar -cf {out} .", false},
    {"xar_bzip2", F::Xar, "bsdtar", "s.xar", "bsdtar --format xar --options xar:compression=bzip2 -cf {out} .", false},
    {"pkg", F::Pkg, "bsdtar", "s.pkg", "bsdtar --format xar -cf {out} .", false},
    {"cab", F::Cab, "gcab", "s.cab", "gcab -c -z {out} b.txt dir", false, false},
    {"cab_stored", F::Cab, "gcab", "s.cab", "gcab -c {out} b.txt dir", false, false},
    // lha and arj follow links: the link is left out.
    {"lha", F::Lzh, "lha", "s.lzh", "lha -aq {out} b.txt dir", false, false},
    {"arj", F::Arj, "arj", "s.arj", "arj a -r -y {out} '*' -xlink >/dev/null", false, false},
};

// Kinds no tool here can make: their readers are covered by their own
// tests over the shared samples.
constexpr std::pair<F, const char*> kNoTool[] = {
    {F::Rar4, "no RAR creator exists on Debian"},
    {F::Rar5, "no RAR creator exists on Debian"},
    {F::Nrg, "no Nero image writer exists on Debian"},
    {F::Mdf, "no Alcohol image writer exists on Debian"},
};

// The sample tree: small and lane-sized files, one written directly (over
// 256 KiB), an empty file, a folder and a symbolic link.
std::map<std::string, std::vector<uint8_t>> make_tree(const fs::path& root) {
    std::map<std::string, std::vector<uint8_t>> files = {
        {"b.txt", text_bytes(5000, 2)},
        {"dir/a.txt", text_bytes(700, 3)},
        {"dir/big.bin", text_bytes(300 * 1024, 4)},
        {"dir/sub/empty", {}},
    };
    for (const auto& [path, data] : files) {
        fs::create_directories((root / path).parent_path());
        write_file(root / path, data);
    }
    fs::create_symlink("b.txt", root / "link");
    return files;
}

struct Listed {
    std::string path;
    EntryKind kind;
};

class Collect final : public EntrySink {
public:
    void add_entry(const NewEntry& e) override { items.push_back({std::string(e.path), e.kind}); }
    std::vector<Listed> items;
};

std::string trimmed(std::string p) {
    while (p.starts_with("./")) p.erase(0, 2);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

// Every regular file under root, by relative path.
std::map<std::string, std::vector<uint8_t>> files_under(const fs::path& root) {
    std::map<std::string, std::vector<uint8_t>> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_symlink() && e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = read_file(e.path());
    return out;
}

class Conformance : public ::testing::TestWithParam<ReaderCase> {
protected:
    void SetUp() override {
        const ReaderCase& c = GetParam();
        if (*c.tool) OMBIX_REQUIRE_TOOL(c.tool);
        tree_ = make_tree(dir_ / "tree");
        archive_ = dir_ / c.archive;
        std::string cmd = c.command;
        cmd.replace(cmd.find("{out}"), 5, sh_quote(archive_.string()));
        fs::create_directories(dir_ / "work");
        auto r = run("cd " + sh_quote((dir_ / "tree").string()) + " && " + cmd);
        ASSERT_EQ(r.status, 0) << r.output;
        fs::remove_all(dir_ / "work");
        if (c.single) tree_ = {{"b.txt", tree_.at("b.txt")}};
        auto kind = format::detect_path(archive_);
        ASSERT_TRUE(kind);
        ASSERT_EQ(format_name(*kind), format_name(c.kind)) << "the sample is not what the case names";
    }

    // The files extracted under root, without the tool's own members.
    std::map<std::string, std::vector<uint8_t>> ours(const fs::path& root) const {
        auto files = files_under(root);
        const std::string extra = GetParam().extra;
        if (!extra.empty()) std::erase_if(files, [&](const auto& f) { return f.first.starts_with(extra + "/"); });
        return files;
    }

    ArchiveReaderPtr open_sample(const fs::path& p) {
        auto r = archive::open(p, OpenOptions{});
        EXPECT_TRUE(r) << r.error().text();
        return r ? std::move(*r) : nullptr;
    }

    std::vector<Listed> list(ArchiveReader& reader) {
        CancelFlag flag;
        Progress progress(flag);
        Collect sink;
        auto r = reader.list(sink, progress);
        EXPECT_TRUE(r) << r.error().text();
        return sink.items;
    }

    TempDir dir_;
    fs::path archive_;
    std::map<std::string, std::vector<uint8_t>> tree_;
};

// Each listed file, extracted alone by its index, is that file; testing it
// alone succeeds; extracting everything gives the whole tree.
TEST_P(Conformance, NumberingIsTheSameInListTestAndExtract) {
    ArchiveReaderPtr reader = open_sample(archive_);
    ASSERT_TRUE(reader);
    std::vector<Listed> items = list(*reader);
    size_t files = 0;
    for (uint32_t i = 0; i < items.size(); ++i) {
        if (items[i].kind != EntryKind::File) continue;
        std::string path = trimmed(items[i].path);
        if (GetParam().single) path = "b.txt";
        if (!tree_.contains(path)) continue;  // a tool's own extra member
        ++files;
        ExtractOptions options;
        options.selection = std::vector<uint32_t>{i};
        CancelFlag flag;
        Progress progress(flag);
        ASSERT_TRUE(reader->test(options, progress)) << path;
        fs::path out = dir_ / ("one" + std::to_string(i));
        auto got = reader->extract(out, options, progress);
        ASSERT_TRUE(got) << got.error().text();
        auto written = files_under(out);
        ASSERT_EQ(written.size(), 1u) << path;
        EXPECT_EQ(trimmed(written.begin()->first), GetParam().single ? written.begin()->first : path);
        EXPECT_EQ(written.begin()->second, tree_.at(path)) << path;
    }
    EXPECT_EQ(files, tree_.size());

    CancelFlag flag;
    Progress progress(flag);
    ASSERT_TRUE(reader->test(ExtractOptions{}, progress));
    auto all = reader->extract(dir_ / "all", ExtractOptions{}, progress);
    ASSERT_TRUE(all) << all.error().text();
    auto written = ours(dir_ / "all");
    if (GetParam().single) {
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written.begin()->second, tree_.at("b.txt"));
    } else {
        EXPECT_EQ(written, tree_);
        if (GetParam().links) {
            EXPECT_EQ(fs::read_symlink(dir_ / "all/link"), "b.txt");
        }
    }
}

// A selection of every other entry extracts those and nothing else.
TEST_P(Conformance, SelectionExtractsExactlyTheChosenEntries) {
    ArchiveReaderPtr reader = open_sample(archive_);
    ASSERT_TRUE(reader);
    std::vector<Listed> items = list(*reader);
    std::vector<uint32_t> chosen;
    std::map<std::string, std::vector<uint8_t>> want;
    for (uint32_t i = 0; i < items.size(); i += 2) {
        chosen.push_back(i);
        std::string path = GetParam().single ? "b.txt" : trimmed(items[i].path);
        if (items[i].kind == EntryKind::File && tree_.contains(path)) want[path] = tree_.at(path);
    }
    ExtractOptions options;
    options.selection = chosen;
    CancelFlag flag;
    Progress progress(flag);
    auto got = reader->extract(dir_ / "sel", options, progress);
    ASSERT_TRUE(got) << got.error().text();
    if (GetParam().single) {
        EXPECT_EQ(files_under(dir_ / "sel").size(), 1u);
    } else {
        EXPECT_EQ(ours(dir_ / "sel"), want);
    }
    ASSERT_TRUE(reader->test(options, progress));
}

// A job cancelled before it starts stops with Cancelled and writes no file.
TEST_P(Conformance, ACancelledJobStops) {
    ArchiveReaderPtr reader = open_sample(archive_);
    ASSERT_TRUE(reader);
    CancelFlag flag;
    flag.cancel();
    Progress progress(flag);
    auto t = reader->test(ExtractOptions{}, progress);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(EngineError::Kind::Cancelled)) << t.error().text();
    auto x = reader->extract(dir_ / "x", ExtractOptions{}, progress);
    ASSERT_FALSE(x);
    EXPECT_TRUE(x.error().is(EngineError::Kind::Cancelled)) << x.error().text();
    EXPECT_TRUE(files_under(dir_ / "x").empty());
}

// Damaged copies (bytes changed, the end cut off) open, list, test and
// extract to an error or a result, never a crash or a file outside the
// destination.
TEST_P(Conformance, DamagedCopiesFailCleanly) {
    const std::vector<uint8_t> original = read_file(archive_);
    std::mt19937 rng(14);
    for (int round = 0; round < 16; ++round) {
        std::vector<uint8_t> bytes = original;
        if (round % 4 == 3) {
            bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng));
        } else {
            for (int k = 0; k <= round % 3; ++k) {
                // Damage the first kilobytes most: that is where the headers are.
                size_t span = k == 0 ? std::min<size_t>(bytes.size(), 2048) : bytes.size();
                bytes[std::uniform_int_distribution<size_t>(0, span - 1)(rng)] ^=
                    static_cast<uint8_t>(1 + rng() % 255);
            }
        }
        fs::path p = dir_ / ("m" + std::to_string(round)) / GetParam().archive;
        fs::create_directories(p.parent_path());
        write_file(p, bytes);
        auto opened = archive::open(p, OpenOptions{});
        if (!opened) continue;
        CancelFlag flag;
        Progress progress(flag);
        Collect sink;
        (void)(*opened)->list(sink, progress);
        (void)(*opened)->test(ExtractOptions{}, progress);
        fs::path out = p.parent_path() / "out";
        (void)(*opened)->extract(out, ExtractOptions{}, progress);
        for (const auto& e : fs::directory_iterator(p.parent_path()))
            EXPECT_TRUE(e.path() == p || e.path() == out) << e.path();
    }
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "tree" || name == GetParam().archive || name.starts_with("m")) << name;
    }
}

// Every kind has a case above, or is named with the reason it has none.
TEST(ConformanceCoverage, EveryKindHasACaseOrAReason) {
    for (const FormatDescriptor* d : registry::builtin()) {
        const bool made = std::any_of(std::begin(kReaders), std::end(kReaders),
                                      [&](const ReaderCase& c) { return c.kind == d->kind; });
        const bool excused = std::any_of(std::begin(kNoTool), std::end(kNoTool),
                                         [&](const auto& n) { return n.first == d->kind; });
        EXPECT_NE(made, excused) << d->name << (made ? ": has a case and a reason" : ": has no case");
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, Conformance, ::testing::ValuesIn(kReaders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
