/*
 * Pins down how an archive's format is told from its name, its leading bytes, and both together
 * with probes deeper in the file and at its end. Results are compared as display names from
 * format_name; `detected` runs format::detect_path on a real file and turns errors into text too.
 * The tests go from hand-built headers, through small files in a temporary folder, to archives
 * made by installed tools and the shared fixtures. Where both speak, the contents usually settle
 * the format and the name refines it: gzip bytes in data.tar are tar.gz.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/archive/format.hpp"
#include "support/test_util.hpp"
#include "engine/io/volume.hpp"

using namespace ombix;
using namespace ombix::test;

namespace {

// Taking int lets character literals and values such as 0xFF stand in one list without narrowing
// errors; each is then cut to a byte.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

std::string detected(const fs::path& p) {
    auto r = format::detect_path(p);
    // The prefix keeps a failure from matching any format name.
    if (!r) return "error: " + r.error().text();
    return std::string(format_name(*r));
}

// A 512-byte tar header with the given checksum field.
std::vector<uint8_t> tar_header(const std::string& checksum_field) {
    // Everything but the name and the checksum stays zero. The field is 8 bytes long at offset
    // 148; it is copied at whatever length it has, so callers must keep to 8.
    std::vector<uint8_t> h(512, 0);
    std::string name = "hello.txt";
    std::copy(name.begin(), name.end(), h.begin());
    std::copy(checksum_field.begin(), checksum_field.end(), h.begin() + 148);
    return h;
}
uint32_t tar_sum(const std::vector<uint8_t>& h) {
    uint32_t s = 0;
    // The checksum field counts as eight spaces, as tar defines it, so the sum can be taken before
    // the field is filled in. The header must have at least 512 bytes.
    for (size_t i = 0; i < 512; ++i) s += (i >= 148 && i < 156) ? 32 : h[i];
    return s;
}
std::string octal(uint32_t v) {
    // The largest 32-bit value takes 11 octal digits, so 16 bytes leave room for the terminator.
    char buf[16];
    snprintf(buf, sizeof buf, "%o", v);
    return buf;
}

}  // namespace

TEST(FormatNamesTest, DisplayNamesAndSuffixes) {
    EXPECT_EQ(format_name(ArchiveFormat::Zip), "zip");
    EXPECT_EQ(format_name(ArchiveFormat::TarZ), "tar.Z");
    EXPECT_EQ(format_name(ArchiveFormat::Z), "Z");
    EXPECT_EQ(format_name(ArchiveFormat::Arj), "arj");
    EXPECT_EQ(format_name(ArchiveFormat::None), "none");
    // A format added to the enum without a display name fails here. This relies on the values
    // running from 0 to kFormatCount - 1, with None outside that range.
    for (int i = 0; i < kFormatCount; ++i) EXPECT_NE(format_name(static_cast<ArchiveFormat>(i)), "none") << i;

    // Case is ignored in a.TAR.GZ, and a double suffix beats its last part: a.tar.lz is tar.lz,
    // not lz. A compressed cpio is simply cpio. A name can't tell the rar versions apart, so .rar
    // stands for rar5. A bare "tar" is no suffix and gives none.
    const std::pair<const char*, const char*> cases[] = {
        {"a.TAR.GZ", "tar.gz"}, {"a.tgz", "tar.gz"},   {"a.tbz", "tar.bz2"}, {"a.tar.Z", "tar.Z"},
        {"a.taz", "tar.Z"},     {"a.Z", "Z"},          {"a.tar.lz", "tar.lz"}, {"a.lz", "lz"},
        {"a.tar.lz4", "tar.lz4"}, {"a.tlz", "tar.lzma"}, {"a.cpio.gz", "cpio"}, {"a.cpgz", "cpio"},
        {"a.gz", "gz"},         {"x.rar", "rar5"},     {"x.udeb", "deb"},    {"lib.a", "ar"},
        {"disc.cue", "bin"},    {"disc.img", "iso"},   {"d.mds", "mdf"},     {"Installer.PKG", "pkg"},
        {"a.lha", "lzh"},       {"a.tar.br", "tar.br"}, {"a.br", "br"},      {"report.txt", "none"},
        {"", "none"},           {"tar", "none"},
    };
    for (auto [name, want] : cases) EXPECT_EQ(format_name(format::from_file_name(name)), want) << name;
}

TEST(FormatMagicTest, LeadingBytes) {
    struct Case {
        std::vector<uint8_t> b;
        const char* want;
    };
    // A deb is an ar archive whose first member is debian-binary; the ar magic alone must stay
    // "ar", as a case below checks.
    std::vector<uint8_t> deb = bytes({'!', '<', 'a', 'r', 'c', 'h', '>', '\n'});
    std::string member = "debian-binary";
    deb.insert(deb.end(), member.begin(), member.end());
    // The method "-lh5-" sits at bytes 2 to 6 and the header level at byte 20. Level 0 is accepted
    // and level 3, set in the copy, is not.
    std::vector<uint8_t> lzh(22, 0);
    for (auto [i, c] : {std::pair{2, '-'}, {3, 'l'}, {4, 'h'}, {5, '5'}, {6, '-'}}) lzh[i] = static_cast<uint8_t>(c);
    std::vector<uint8_t> lzh_level3 = lzh;
    lzh_level3[20] = 3;
    // Byte 10 is the file type: 2 marks the main header that opens an archive, while 0 marks an
    // ordinary file's header, which must not count as a start.
    std::vector<uint8_t> arj = bytes({0x60, 0xEA, 40, 0, 0, 0, 0, 0, 0, 0, 2, 0});
    std::vector<uint8_t> arj_file = arj;
    arj_file[10] = 0;
    // Byte 25, the last one here, is the major version in a cabinet header.
    std::vector<uint8_t> cab(26, 0);
    std::copy_n("MSCF", 4, cab.begin());
    cab[25] = 1;
    std::vector<uint8_t> old_cpio(32, 0);
    // The first two bytes are the octal magic 070707 in little-endian order. Byte 20 gives the
    // name's length with its terminator, 2, and the name follows the 26-byte header.
    old_cpio[0] = 0xC7, old_cpio[1] = 0x71, old_cpio[20] = 2, old_cpio[27] = 0;  // name "x\0"
    old_cpio[26] = 'x';
    // Several pairs differ in one byte to mark a limit. "BZh" needs a level digit from 1 to 9, so
    // '0' and a missing digit fail. In the third byte of compress files the low five bits give the
    // code width: 0x90 holds 16 and passes. An lzip version of 0 is refused, and empty input gives
    // none rather than an error.
    const Case cases[] = {
        {bytes({0x50, 0x4B, 0x03, 0x04}), "zip"},
        {bytes({0x50, 0x4B, 0x05, 0x06}), "zip"},
        {bytes({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}), "7z"},
        {bytes({'R', 'a', 'r', '!', 0x1A, 7, 1, 0}), "rar5"},
        {bytes({'R', 'a', 'r', '!', 0x1A, 7, 0}), "rar4"},
        {bytes({0x1F, 0x8B}), "gz"},
        {bytes({'B', 'Z', 'h', '9'}), "bz2"},
        {bytes({'B', 'Z', 'h'}), "none"},
        {bytes({'B', 'Z', 'h', '0'}), "none"},
        {bytes({0xFD, '7', 'z', 'X', 'Z', 0}), "xz"},
        {bytes({0x28, 0xB5, 0x2F, 0xFD}), "zst"},
        {bytes({0x1F, 0x9D, 0x90}), "Z"},
        {bytes({0x1F, 0x9D, 0x08}), "none"},  // code width 8
        {bytes({0x1F, 0x9D, 0xB0}), "none"},  // bit 5 set
        {bytes({0x04, 0x22, 0x4D, 0x18}), "lz4"},
        {bytes({0x02, 0x21, 0x4C, 0x18}), "lz4"},
        {bytes({'L', 'Z', 'I', 'P', 1}), "lz"},
        {bytes({'L', 'Z', 'I', 'P', 0}), "none"},
        {bytes({0xED, 0xAB, 0xEE, 0xDB}), "rpm"},
        {bytes({'!', '<', 'a', 'r', 'c', 'h', '>', '\n'}), "ar"},
        {deb, "deb"},
        {bytes({'0', '7', '0', '7', '0', '1'}), "cpio"},
        {old_cpio, "cpio"},
        {bytes({'x', 'a', 'r', '!', 0}), "xar"},
        {cab, "cab"},
        {lzh, "lzh"},
        {lzh_level3, "none"},
        {arj, "arj"},
        {arj_file, "none"},
        {{}, "none"},
    };
    // The cases have no names, so the bytes themselves are printed on failure.
    for (const Case& c : cases) EXPECT_EQ(format_name(format::detect_magic(c.b)), c.want) << ::testing::PrintToString(c.b);
}

TEST(FormatMagicTest, TarChecksumAndLzmaHeader) {
    // The field can be blank at first because tar_sum doesn't read it. The sum is 930 for the
    // letters of hello.txt plus 256 for eight spaces, 1186, which is 2242 in octal; with its
    // padding that fills the 8 bytes exactly.
    auto h = tar_header("");
    std::string field = "   " + octal(tar_sum(h)) + " ";
    field.resize(8, ' ');
    h = tar_header(field);
    EXPECT_TRUE(format::is_tar_header(h));
    // One more than the true sum, 2243 in octal, so the field is well formed and only its value is
    // wrong.
    auto wrong = tar_header("   " + octal(tar_sum(h) + 1) + " ");
    EXPECT_FALSE(format::is_tar_header(wrong));
    // A field of spaces holds no number at all and must not be taken for a match.
    EXPECT_FALSE(format::is_tar_header(tar_header("        ")));
    auto no_name = h;
    no_name[0] = 0;
    EXPECT_FALSE(format::is_tar_header(no_name));
    // One byte short of a full block.
    EXPECT_FALSE(format::is_tar_header(std::span(h).first(511)));

    // The layout is a properties byte, the dictionary size in four little-endian bytes (here
    // 0x00800000, 8 MiB), the unpacked size in eight, and the first byte of the coded data, which
    // must be 0.
    auto lz = bytes({0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0});
    EXPECT_TRUE(format::is_lzma_alone_header(lz));
    auto bad = lz;
    bad[13] = 1;
    EXPECT_FALSE(format::is_lzma_alone_header(bad));
    // Writes the dictionary size into bytes 1 to 4, lowest byte first, leaving the rest of the
    // good header as it is.
    auto dict = [&](uint32_t d) {
        auto b = lz;
        for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(d >> (8 * i));
        return format::is_lzma_alone_header(b);
    };
    // Sizes of the form 2^n + 2^(n-1) pass, and 3 MiB is 2 + 1 MiB. 5 MiB is 4 + 1 MiB and fits no
    // such form. All bits set is accepted as a special case.
    EXPECT_TRUE(dict(3u << 20));
    EXPECT_FALSE(dict(5u << 20));
    EXPECT_TRUE(dict(0xFFFFFFFFu));
    auto props = lz;
    // The properties byte packs three settings with 9, 5 and 5 possible values, so 224 is the
    // highest valid one and 225 the first beyond it.
    props[0] = 225;
    EXPECT_FALSE(format::is_lzma_alone_header(props));
    // Eight 0xFF bytes mean that the size is unknown. Changing one of them makes the field a
    // stated size, and one too large to believe.
    auto big = lz;
    big[10] = 0x40;  // 2^54 bytes stated
    EXPECT_FALSE(format::is_lzma_alone_header(big));
}

TEST(FormatDetectTest, ContentRefinedByName) {
    TempDir dir;
    auto gz = bytes({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3});
    auto xar = bytes({'x', 'a', 'r', '!', 0});
    auto lz = bytes({0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0});
    auto lz_bad = lz;
    lz_bad[13] = 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> content;
        const char* want;
    };
    // The name adds a layer but doesn't overrule the compression: gzip bytes in backup.tar.bz2 are
    // tar.gz. When the bytes say nothing, it depends on the format: x.rar, x.br and the empty
    // x.zip go by their names, but x.gz doesn't, as a gzip file would show its magic. The name
    // .lzma counts only with a believable header.
    const Case cases[] = {
        {"data", gz, "gz"},
        {"data.tar", gz, "tar.gz"},
        {"data.tgz", gz, "tar.gz"},
        {"data.cpio.gz", gz, "cpio"},
        {"backup.tar.bz2", gz, "tar.gz"},
        {"Installer.PKG", xar, "pkg"},
        {"a.xar", xar, "xar"},
        {"plain", xar, "xar"},
        {"x.rar", bytes({1, 2, 3}), "rar5"},
        {"x.gz", bytes({1, 2, 3}), "none"},
        {"x.lzma", lz, "lzma"},
        {"x.tar.lzma", lz, "tar.lzma"},
        {"y.lzma", lz_bad, "none"},
        {"b", bytes({'B', 'Z', 'h'}), "none"},
        {"x.iso", {}, "iso"},
        {"x.zip", {}, "zip"},
        {"x.br", bytes({0x1b, 0x03}), "br"},
        {"empty", {}, "none"},
    };
    for (const Case& c : cases) {
        write_file(dir / c.name, c.content);
        EXPECT_EQ(detected(dir / c.name), c.want) << c.name;
    }
    // A file that can't be read is an error, not a guess from its name.
    EXPECT_TRUE(detected(dir / "absent").starts_with("error: ")) << detected(dir / "absent");
}

TEST(FormatDetectTest, DiscImageProbesAndNeroFooter) {
    TempDir dir;
    // Sector 16 of 2048 bytes begins at 32768, and "CD001" follows its type byte, hence 32769. The
    // 40000 bytes also reach past the raw-sector offsets used below.
    std::vector<uint8_t> iso(40000, 0);
    std::copy_n("CD001", 5, iso.begin() + 32769);
    write_file(dir / "disc.iso", iso);
    // The same bytes under three names: a disc image's name picks among the image formats,
    // whatever its letter case.
    write_file(dir / "disc.nrg", iso);
    write_file(dir / "disc.MDF", iso);
    auto udf = std::vector<uint8_t>(40000, 0);
    std::copy_n("BEA01", 5, udf.begin() + 32769);
    write_file(dir / "u", udf);
    auto footer = iso;
    // This footer is the last 12 bytes, the tag and an 8-byte offset. It outweighs both the .iso
    // name and the "CD001" that is still present.
    std::copy_n("NER5", 4, footer.end() - 12);
    write_file(dir / "tail.iso", footer);
    std::vector<uint8_t> raw(40000, 0);
    // In raw sectors of 2352 bytes, sector 16 begins at 37632. Skipping 16 bytes of sync and
    // header and the type byte gives 37649.
    std::copy_n("CD001", 5, raw.begin() + 37649);
    write_file(dir / "raw", raw);
    std::vector<uint8_t> raw2(40000, 0);
    // Mode 2 sectors have 8 more bytes of subheader before the data, so the mark moves to 37657.
    std::copy_n("CD001", 5, raw2.begin() + 37657);
    write_file(dir / "raw2", raw2);
    // The 12-byte sync pattern that opens a raw sector is enough alone, even in a file this short.
    auto sync = bytes({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0});
    write_file(dir / "sync", sync);
    std::vector<uint8_t> old(100, 0);
    // The older footer is 8 bytes, the tag and a 4-byte offset, and must be found in a file too
    // small to hold an image.
    std::copy_n("NERO", 4, old.end() - 8);
    write_file(dir / "old", old);

    EXPECT_EQ(detected(dir / "disc.iso"), "iso");
    EXPECT_EQ(detected(dir / "disc.nrg"), "nrg");
    EXPECT_EQ(detected(dir / "disc.MDF"), "mdf");
    EXPECT_EQ(detected(dir / "u"), "iso");
    EXPECT_EQ(detected(dir / "tail.iso"), "nrg");
    EXPECT_EQ(detected(dir / "raw"), "bin");
    EXPECT_EQ(detected(dir / "raw2"), "bin");
    EXPECT_EQ(detected(dir / "sync"), "bin");
    EXPECT_EQ(detected(dir / "old"), "nrg");
}

TEST(FormatDetectTest, VolumeSetsAndIncompleteSets) {
    TempDir dir;
    auto head = bytes({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4});
    write_file(dir / "set.7z.001", head);
    // Random contents carry no format of their own, so the answer has to come from the first
    // volume.
    write_file(dir / "set.7z.002", random_bytes(100));
    EXPECT_EQ(detected(dir / "set.7z.002"), "7z");
    // The second volume alone, the first missing: its name decides.
    write_file(dir / "lone.7z.002", std::string("no magic here"));
    EXPECT_EQ(detected(dir / "lone.7z.002"), "7z");
    write_file(dir / "part.z02", std::string("no magic"));
    EXPECT_EQ(detected(dir / "part.z02"), "zip");
    // A numbered set is named by its whole name: gzip bytes in x.tar.001.
    write_file(dir / "x.tar.001", bytes({0x1F, 0x8B, 8, 0}));
    EXPECT_EQ(detected(dir / "x.tar.001"), "tar.gz");
}

TEST(FormatDetectTest, ArchivesMadeByDebianTools) {
    TempDir dir;
    write_file(dir / "in/f.txt", text_bytes(20000));
    write_file(dir / "in/sub/g.bin", random_bytes(3000));
    struct Case {
        const char* tool;
        std::string cmd;
        const char* file;
        const char* want;
    };
    // All cases write into one folder, so output names must not clash: hence g.bz2 beside f.bz2.
    // The outputs noext and odc have no suffix, so only their contents can identify them. `tool`
    // names the program whose absence skips the case, often the compressor rather than tar.
    const Case cases[] = {
        {"zip", "zip -qr a.zip in", "a.zip", "zip"},
        {"7zz", "7zz a -bd a.7z in >/dev/null", "a.7z", "7z"},
        {"tar", "tar cf a.tar in", "a.tar", "tar"},
        {"gzip", "tar czf a.tar.gz in", "a.tar.gz", "tar.gz"},
        {"gzip", "tar czf a.tgz in", "a.tgz", "tar.gz"},
        {"bzip2", "tar cjf a.tar.bz2 in", "a.tar.bz2", "tar.bz2"},
        {"xz", "tar cJf a.tar.xz in", "a.tar.xz", "tar.xz"},
        {"zstd", "tar --zstd -cf a.tar.zst in", "a.tar.zst", "tar.zst"},
        {"compress", "tar cf - in | compress -c > a.tar.Z", "a.tar.Z", "tar.Z"},
        {"lz4", "tar cf - in | lz4 -q > a.tar.lz4", "a.tar.lz4", "tar.lz4"},
        {"lzma", "tar cf - in | lzma -c > a.tar.lzma", "a.tar.lzma", "tar.lzma"},
        {"lzip", "tar cf - in | lzip -c > a.tar.lz", "a.tar.lz", "tar.lz"},
        {"brotli", "tar cf - in | brotli -c > a.tar.br", "a.tar.br", "tar.br"},
        {"pigz", "pigz -c in/f.txt > f.gz", "f.gz", "gz"},
        {"pbzip2", "pbzip2 -c in/f.txt > f.bz2", "f.bz2", "bz2"},
        {"lbzip2", "lbzip2 -c in/f.txt > g.bz2", "g.bz2", "bz2"},
        {"xz", "xz -c in/f.txt > f.xz", "f.xz", "xz"},
        {"zstd", "zstd -q -c in/f.txt > f.zst", "f.zst", "zst"},
        {"compress", "compress -c in/f.txt > f.Z", "f.Z", "Z"},
        {"lz4", "lz4 -q -c in/f.txt > f.lz4", "f.lz4", "lz4"},
        {"lzma", "lzma -c in/f.txt > f.lzma", "f.lzma", "lzma"},
        {"lzip", "lzip -c in/f.txt > f.lz", "f.lz", "lz"},
        {"brotli", "brotli -c in/f.txt > f.br", "f.br", "br"},
        {"gzip", "gzip -c in/f.txt > noext", "noext", "gz"},
        {"cpio", "find in | cpio -o -H newc --quiet > a.cpio", "a.cpio", "cpio"},
        {"cpio", "find in | cpio -o -H odc --quiet > odc", "odc", "cpio"},
        {"cpio", "find in | cpio -o -H bin --quiet > bin.cpio", "bin.cpio", "cpio"},
        {"cpio", "find in | cpio -o -H newc --quiet | gzip > a.cpio.gz", "a.cpio.gz", "cpio"},
        {"ar", "ar rc a.a in/f.txt", "a.a", "ar"},
        {"dpkg-deb",
         "mkdir -p pkg/DEBIAN pkg/usr && printf 'Package: t\\nVersion: 1\\nArchitecture: all\\nMaintainer: m <m@x>\\n"
         "Description: t\\n' > pkg/DEBIAN/control && cp in/f.txt pkg/usr/ && dpkg-deb -b pkg t.deb >/dev/null",
         "t.deb", "deb"},
        {"xorriso", "xorriso -as mkisofs -quiet -o a.iso in 2>/dev/null", "a.iso", "iso"},
        {"bsdtar", "bsdtar -cf a.xar --format xar in", "a.xar", "xar"},
        {"bsdtar", "bsdtar -cf in.pkg --format xar in", "in.pkg", "pkg"},
    };
    const std::string cd = "cd " + sh_quote(dir.path().string()) + " && ";
    for (const Case& c : cases) {
        if (!have_tool(c.tool)) continue;
        auto r = run(cd + c.cmd);
        // A failed command ends the whole test, with its output shown, because the file to detect
        // may not exist.
        ASSERT_EQ(r.status, 0) << c.cmd << "\n" << r.output;
        EXPECT_EQ(detected(dir / c.file), c.want) << c.cmd;
    }
}

TEST(FormatDetectTest, SharedFixtures) {
    fs::path root = fixtures_dir();
    OMBIX_NEED_FIXTURE(root);
    // Expected format by folder; the exceptions are listed by file name.
    const std::map<std::string, std::string> by_folder = {
        {"7z", "7z"},   {"ar", "ar"},   {"arj", "arj"}, {"cab", "cab"}, {"cpio", "cpio"}, {"cue", "bin"},
        {"iso", "iso"}, {"lha", "lzh"}, {"mds", "mdf"}, {"nrg", "nrg"}, {"pkg", "pkg"},   {"rar4", "rar4"},
        {"rar5", "rar5"}, {"rpm", "rpm"}, {"udf", "iso"}, {"xar", "xar"}, {"zip", "zip"},
    };
    // Looked up before the folder, by file name alone, so an entry applies wherever a file of that
    // name lies. Later volumes such as set.tar.003 are expected to report the format of their set.
    const std::map<std::string, std::string> by_file = {
        {"payload.pbzx", "none"},   {"test_read_format_rar_sfx.exe", "none"},
        {"test_read_format_zip_sfx", "zip"}, {"test_read_format_iso_rockridge.iso.Z", "Z"},
        {"test_read_format_iso_rockridge_rr_moved.iso.Z", "Z"},
        {"set.7z.001", "7z"},  {"set.7z.002", "7z"},  {"set.tar.001", "tar"}, {"set.tar.003", "tar"},
        {"set.zip.001", "zip"}, {"aes-set.zip.002", "zip"}, {"set.z01", "zip"}, {"set.zip", "zip"},
    };
    int checked = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        fs::path rel = fs::relative(it->path(), root);
        std::string name = rel.filename().string();
        // The first part of the relative path, so rar5/rarfile/rar5-psw.rar counts as rar5. A file
        // lying directly in the root gives its own name here.
        std::string top = rel.begin()->string();
        if (top == "tools" || name.ends_with(".md") || name.ends_with(".txt") || name.ends_with(".exp")) continue;
        std::string want;
        // A file matched by neither map is passed over, so a new fixture folder is not checked
        // until by_folder has an entry for it.
        if (auto f = by_file.find(name); f != by_file.end()) want = f->second;
        else if (auto d = by_folder.find(top); d != by_folder.end()) want = d->second;
        else continue;
        EXPECT_EQ(detected(it->path()), want) << rel;
        ++checked;
    }
    // Without this, a tree where no file matched would pass with nothing checked.
    EXPECT_GT(checked, 0);
}
