// Cabinets: gcab's stored and MSZIP cabinets and the shared samples (LZX
// with E8 translation and small windows, several folders, reserved areas,
// sets of cabinets, Quantum) against cabextract; hand-built cabinets for
// the directory's edge cases, checksums, damaged blocks, files that share
// or reach back into folder bytes, and LZX folders from the test writer.
#include <gtest/gtest.h>

#include <fstream>

#include "codecs/lzx/lzx_writer.hpp"
#include "formats/cab/cab_builder.hpp"
#include "formats/dos_common/dos_test_util.hpp"

namespace ombix {
namespace {

using namespace dostest;
using cabtest::Block;
using cabtest::CabSpec;
using cabtest::FileSpec;
using cabtest::FolderSpec;

// cabextract's extraction; it follows a set of cabinets as far as it can
// find them, and fails when it cannot (`whole` false accepts that).
void cabextract(const fs::path& cab, const fs::path& dest, bool whole = true) {
    // Made here so that dest exists even when cabextract fails early and writes nothing, as
    // callers go on to read that tree.
    fs::create_directories(dest);
    auto r = test::run("cabextract -q -d " + test::sh_quote(dest.string()) + " " + test::sh_quote(cab.string()));
    if (whole) {
        // A failed ASSERT leaves this helper only, not the test that called it. The test goes on,
        // and its tree comparison will then most likely fail as well.
        ASSERT_EQ(r.status, 0) << r.output;
    }
}

// The engine's message without the kind's wording in front; "ok" for success.
std::string msg(const Status& s) { return s ? "ok" : s.error().message(); }

// A string_view of a literal leaves out the closing NUL, so bytes_of("x") is one byte and offsets
// into the data can be counted off the text.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Writes the cabinet and returns its path.
fs::path put(const test::TempDir& tmp, const std::string& name, const CabSpec& spec) {
    fs::path p = tmp / name;
    test::write_file(p, cabtest::build(spec));
    return p;
}

// Each cabinet is checked against two references, cabextract's output and the source tree. The
// second still catches a mistake that the engine and cabextract might share.
TEST(CabTool, GcabCabinetsExtractLikeCabextract) {
    OMBIX_REQUIRE_TOOL("gcab");
    OMBIX_REQUIRE_TOOL("cabextract");
    test::TempDir tmp;
    const fs::path src = tmp / "src";
    fs::create_directories(src / "dir/sub");
    test::write_file(src / "b.txt", test::text_bytes(5000, 1));
    test::write_file(src / "dir/text.txt", test::text_bytes(100000, 2));  // several blocks
    test::write_file(src / "dir/big.bin", test::random_bytes(300 * 1024, 3));  // written directly
    test::write_file(src / "dir/sub/empty", std::vector<uint8_t>{});
    // The empty flag adds nothing but a space to the command and gives the stored cabinet; -z
    // gives the MSZIP one.
    for (const char* flag : {"", "-z"}) {
        SCOPED_TRACE(flag);
        const fs::path cab = tmp / (std::string("g") + flag + ".cab");
        auto r = test::run("cd " + test::sh_quote(src.string()) + " && gcab -c " + flag + " " +
                           test::sh_quote(cab.string()) + " b.txt dir");
        ASSERT_EQ(r.status, 0) << r.output;
        Listed l = list(cab);
        ASSERT_TRUE(l.status) << l.status.error().text();
        std::vector<std::string> paths = l.paths();
        // Sorted because the order in which gcab adds the files is not what is tested.
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", "dir/big.bin", "dir/sub/empty", "dir/text.txt"}));
        EXPECT_EQ(msg(test_archive(cab)), "ok");
        const fs::path ours = tmp / (std::string("ours") + flag), theirs = tmp / (std::string("theirs") + flag);
        auto out = extract(cab, ours);
        ASSERT_TRUE(out) << out.error().text();
        cabextract(cab, theirs);
        expect_same_tree(ours, theirs, flag);
        expect_same_tree(ours, src, flag);
    }
}

struct Sample {
    const char* file;
    // In listing order. An empty list means that the paths are not compared.
    std::vector<std::string> paths;
    std::optional<std::string> test;  // "ok" or the test's error text; none: not checked
};

// The samples list as the peers do, test as expected, and every file we
// extract is the one cabextract extracts (which follows sets of cabinets
// and knows Quantum, so it may give more).
TEST(CabSamples, MatchCabextract) {
    const fs::path dir = test::fixtures_dir() / "cab";
    OMBIX_NEED_FIXTURE(dir);
    OMBIX_REQUIRE_TOOL("cabextract");
    const char* continued = "continues in another cabinet, which is not supported";
    // The test's error starts with the path of the file that failed, so the shared wording gets
    // its prefix per sample.
    const std::string multi_first = std::string("test1.txt: ") + continued;
    const std::vector<Sample> samples = {
        {"test_read_format_cab_1.cab", {"empty", "dir1/file1", "dir2/file2"}, "ok"},
        {"test_read_format_cab_2.cab", {"empty", "zero", "dir1/file1", "dir2/file2"}, "ok"},
        {"test_read_format_cab_3.cab", {"empty", "zero", "dir1/file1", "dir2/file2"}, "ok"},
        {"test_read_format_cab_lzx_e8.cab", {"e8.bin"}, "ok"},
        {"test_read_format_cab_lzx_16bit.cab", {"lzx16.bin"}, "ok"},
        {"libmspack-mszip_lzx_qtm.cab", {"mszip.txt", "lzx.txt", "qtm.txt"},
         "qtm.txt: Quantum compression is not supported"},
        {"libmspack-normal_2files_1folder.cab", {"hello.c", "welcome.c"}, "ok"},
        {"libmspack-normal_2files_2folders.cab", {"mszip1.txt", "mszip2.txt", "lzx1.txt", "lzx2.txt"}, "ok"},
        {"libmspack-reserve_HFD.cab", {"test1.txt", "test2.txt"}, "ok"},
        {"cabextract-large-files-cab.cab", {"large-files.cab"}, "ok"},
        {"libmspack-multi_basic_pt1.cab", {"test1.txt", "test2.txt", "test3.txt"}, std::nullopt},
        {"libmspack-multi_basic_pt3.cab", {"test1.txt", "test2.txt", "test3.txt"}, multi_first},
        {"test_read_format_cab_multi.p1.cab", {"ones"}, std::string("ones: ") + continued},
        {"cabextract-split/split-2.cab", {}, std::nullopt},
    };
    test::TempDir tmp;
    int n = 0;
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        const fs::path p = dir / s.file;
        // A single missing sample is passed over without failing the test; the directory as a
        // whole was required above.
        if (!fs::exists(p)) continue;
        Listed l = list(p);
        ASSERT_TRUE(l.status) << l.status.error().text();
        if (!s.paths.empty()) {
            EXPECT_EQ(l.paths(), s.paths);
        }
        if (s.test) {
            EXPECT_EQ(msg(test_archive(p)), *s.test);
        }
        // Each sample gets a numbered pair of directories, so files of an earlier one, many with
        // the same names, cannot hide a missing file.
        const fs::path ours = tmp / std::to_string(n) / "ours", theirs = tmp / std::to_string(n) / "theirs";
        ++n;
        auto out = extract(p, ours);
        // Extraction has to succeed even for samples whose test reports an error: files of an
        // unsupported kind are skipped with a warning, not treated as damage.
        ASSERT_TRUE(out) << out.error().text();
        // An empty optional never equals "ok", so cabextract must succeed only where the engine's
        // own test does. In the other samples its failure is accepted and whatever it wrote is
        // compared.
        cabextract(p, theirs, s.test == "ok");
        auto a = tree(ours), b = tree(theirs);
        // One-way check: each file of ours must be among theirs with the same bytes. count() comes
        // first because b[path] would insert a missing path as an empty body.
        for (const auto& [path, body] : a) EXPECT_TRUE(b.count(path) && b[path] == body) << path;
        if (s.test == "ok") {
            // Equal sizes on top of the one-way check make the two trees identical.
            EXPECT_EQ(a.size(), b.size());
        }
    }
}

TEST(CabSamples, EmbeddedCabinetIsNotFound) {
    const fs::path p = test::fixtures_dir() / "cab/libmspack-search_basic.cab";
    OMBIX_NEED_FIXTURE(p);
    Listed l = list(p);
    // Only the failure is checked, not its wording.
    ASSERT_FALSE(l.status);
}

TEST(CabFormat, ChecksumFoldsWordsAndTail) {
    // Without data the seed comes back unchanged. In the builder the seed is the pair of block
    // sizes, so the checksum covers those as well.
    EXPECT_EQ(cab::checksum({}, 0x12345678), 0x12345678u);
    const uint8_t five[] = {1, 2, 3, 4, 5};
    // Whole groups of four are little-endian words joined by XOR: 1, 2, 3, 4 give 0x04030201, and
    // the single byte left over enters as 5, for 0x04030204.
    EXPECT_EQ(cab::checksum(five, 0), 0x04030201u ^ 5u);
    const uint8_t seven[] = {1, 2, 3, 4, 5, 6, 7};
    // A tail of three goes the other way round, first byte highest: 5, 6, 7 give 0x050607. With
    // the seed 9 the result is 0x0406040F.
    EXPECT_EQ(cab::checksum(seven, 9), 0x04030201u ^ 0x050607u ^ 9u);
}

// A cabinet of one stored folder holding `data`, with the given files.
CabSpec stored_cab(const std::vector<uint8_t>& data, std::vector<FileSpec> files) {
    // The files are taken as given, without a check against the data, so callers can ask for
    // offsets and sizes the folder does not have. The folder has index 0 and may be changed before
    // the cabinet is built.
    CabSpec s;
    s.folders.push_back(cabtest::stored_folder(data));
    s.files = std::move(files);
    return s;
}

TEST(CabDirectory, NamesModesTimesAndReservedAreas) {
    test::TempDir tmp;
    const std::vector<uint8_t> data = bytes_of("0123456789");
    // A lone E9 byte followed by a dot is not valid UTF-8. The entry carries the UTF-8 attribute,
    // so the listing must replace that byte with U+FFFD, the bytes EF BF BD.
    std::string utf8_bad = "caf\xE9.txt";
    std::string n256;  // 256 bytes in components the file system takes
    // 63 times 4 bytes plus the 4 of "name" is 256, the longest name accepted; the 257 at the end
    // of the test is one too many.
    for (int i = 0; i < 63; ++i) n256 += "dir/";
    n256 += "name";
    // The six files cover the ten data bytes without gap or overlap, so each content check also
    // shows that the offsets are right.
    CabSpec s = stored_cab(data, {{"a\\b.txt", 2, 0, 0},
                                  {"./x//y", 2, 2, 0},
                                  {utf8_bad, 1, 4, 0, 0x5A8E, 0x6000, 0x20 | cab::kAttrUtf8},
                                  {"run", 1, 5, 0, 0x5A8E, 0x6000, 0x20 | cab::kAttrExecutable},
                                  {"undated", 1, 6, 0, 0, 0, 0x20},
                                  {n256, 3, 7, 0}});
    // 0x04 makes the builder write the reserved areas, while 0x01 and 0x02 announce a previous and
    // a next cabinet. The builder writes set_names whatever the flags say, so two names for each
    // of those two bits have to be given.
    s.flags = 0x04 | 0x01 | 0x02;
    // Three different sizes, one each for the header, the folder records and the data blocks. A
    // reader that skipped one of them wrongly would land in the middle of the next record.
    s.header_reserve = 20;
    s.folder_reserve = 7;
    s.data_reserve = 3;
    s.set_names = {"prev.cab", "disk 0", "next.cab", "disk 2"};
    const fs::path p = put(tmp, "n.cab", s);
    Listed l = list(p);
    ASSERT_TRUE(l.status) << l.status.error().text();
    // Backslashes become slashes, and a leading "./" and a doubled slash disappear. Asserted,
    // since entries 0, 3 and 4 are read by index below.
    ASSERT_EQ(l.paths(), (std::vector<std::string>{"a/b.txt", "x/y", "caf\xEF\xBF\xBD.txt", "run", "undated", n256}));
    const Entry& run = l.table.entry(3);
    // The executable attribute gives a full mode with the regular-file bit; without it the entry
    // has no mode at all.
    EXPECT_EQ(run.mode_bits(), std::optional<uint32_t>(0100755));
    EXPECT_EQ(l.table.entry(0).mode_bits(), std::nullopt);
    EXPECT_FALSE(l.table.entry(0).time().is_none());
    // Date and time are both zero in this record, which counts as no time.
    EXPECT_TRUE(l.table.entry(4).time().is_none());
    EXPECT_EQ(msg(test_archive(p)), "ok");
    auto out = extract(p, tmp / "out");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(test::read_text(tmp / "out/a/b.txt"), "01");
    EXPECT_EQ(test::read_text(tmp / "out" / n256), "789");

    std::string n257(257, 'n');
    const fs::path bad = put(tmp, "long.cab", stored_cab(data, {{n257, 1, 0, 0}}));
    // The name fails the listing itself, so none of this cabinet's files can be reached.
    EXPECT_EQ(msg(list(bad).status), "bad CAB name");
}

struct Damage {
    const char* what;
    CabSpec spec;
    std::string error;  // of the test; "ok" when it passes
};

TEST(CabBlocks, DamagedAndOddBlocks) {
    // 70000 bytes make three stored blocks: 32768, 32768 and 4464. The cases below change them by
    // index.
    const std::vector<uint8_t> data = test::text_bytes(70000, 4);
    // Two entries are picked out by position after the loop: cases[1], the bad checksum, and
    // cases.back(), the refusals. New cases must not displace either.
    std::vector<Damage> cases;
    {
        CabSpec s = stored_cab(data, {{"f", 70000, 0, 0}});
        s.folders[0].blocks[1].csum = 0;
        cases.push_back({"checksum 0 is not checked", s, "ok"});
        // The earlier case holds its own copy of the spec, so s can be changed and used again.
        s.folders[0].blocks[1].csum = 0x1234;
        cases.push_back({"bad checksum", s, "f: CAB data block checksum mismatch"});
    }
    {
        CabSpec s = stored_cab(data, {{"f", 70000, 0, 0}});
        // An unpacked size of 0 marks a block that goes on in the next cabinet. The file needs the
        // last 4464 bytes, so the test has to get as far as this block.
        s.folders[0].blocks[2].uncompressed = 0;
        s.folders[0].blocks[2].csum = 0;
        cases.push_back({"continued block", s, "f: the folder continues in another cabinet, which is not supported"});
    }
    {
        CabSpec s = stored_cab(bytes_of("x"), {{"f", 99, 0, 0}});
        // The builder works out the right checksum for these blocks, so the refusal comes from the
        // sizes: stored data must be as long as it unpacks to, and here 100 bytes claim 99.
        s.folders[0].blocks[0] = Block{std::vector<uint8_t>(100, 'a'), 99, std::nullopt};
        cases.push_back({"stored sizes differ", s, "f: bad CAB data block"});
        s.folders[0].blocks[0] = Block{std::vector<uint8_t>(100, 'a'), 40000, std::nullopt};
        cases.push_back({"block too large", s, "f: bad CAB data block"});
    }
    {
        // g starts exactly where the data ends, so the folder reaches its offset but has none of
        // its 5 bytes. The error is that of g, which comes before far.
        CabSpec s = stored_cab(data, {{"f", 70000, 0, 0}, {"g", 5, 70000, 0}, {"far", 1, 80000, 0}});
        cases.push_back({"file past the folder's data", s, "g: data is cut short"});
    }
    {
        // Here the data ends 10000 bytes before the file even starts, which gives a different
        // message from a file that begins at the end.
        CabSpec s = stored_cab(data, {{"far", 1, 80000, 0}});
        cases.push_back({"offset past the folder's data", s, "far: CAB folder is shorter than its files"});
    }
    {
        CabSpec s = stored_cab(data, {{"huge", 0xFFFFFFFF, 0, 0}});
        cases.push_back({"huge size", s, "huge: data is cut short"});
    }
    {
        CabSpec s;
        s.folders.push_back({});
        // The empty file needs no block and passes, so the error names the second one.
        s.files = {{"empty", 0, 0, 0}, {"one", 1, 0, 0}};
        cases.push_back({"folder without blocks", s, "one: data is cut short"});
    }
    {
        // f lies in the intact stored folder and passes, so the errors of these three cases come
        // from z in the MSZIP folder.
        CabSpec s = stored_cab(data, {{"f", 10, 0, 0}});
        s.folders.push_back(cabtest::mszip_folder(data));
        s.files.push_back({"z", 70000, 0, 1});
        s.folders[1].blocks[1].data[0] = 'X';
        s.folders[1].blocks[1].csum = 0;
        cases.push_back({"MSZIP block without CK", s, "z: bad MSZIP block"});
        // Built afresh so that the damage of the previous case does not carry over.
        s.folders[1] = cabtest::mszip_folder(data);
        // The builder takes the stored size and the checksum from the halved data, so the block is
        // consistent on the outside and just its Deflate stream ends early.
        s.folders[1].blocks[1].data.resize(s.folders[1].blocks[1].data.size() / 2);
        cases.push_back({"MSZIP block cut short", s, "z: MSZIP block is cut short"});
        s.folders[1] = cabtest::mszip_folder(data);
        // Byte 2 is the first Deflate byte, after "CK". Of 0xFF the lowest bit says final block
        // and the next two bits give type 3, which Deflate does not define.
        s.folders[1].blocks[0].data[2] = 0xFF;  // block type 3
        s.folders[1].blocks[0].csum = 0;
        cases.push_back({"MSZIP bad Deflate", s, "z: MSZIP: invalid block type"});
    }
    {
        CabSpec s = stored_cab(data, {{"q", 5, 0, 0}, {"u", 5, 0, 1}, {"gone", 5, 0, 7}, {"w", 5, 0, 2}});
        s.folders.push_back(cabtest::stored_folder(data));
        // The low byte of the type is the method, and the window bits start at bit 8.
        s.folders.back().type = cab::kMethodQuantum | 18 << 8;
        s.folders.push_back(cabtest::stored_folder(data));
        // LZX windows in cabinets go from 15 to 21 bits, so 22 is refused as an unknown method.
        s.folders.back().type = cab::kMethodLzx | 22 << 8;
        // q and u change places here, so q is in the Quantum folder 1 and u in the stored folder
        // 0. Folder 7 of "gone" does not exist.
        s.files[0].folder = 1;
        s.files[1].folder = 0;
        cases.push_back({"refusals", s, "q: Quantum compression is not supported"});
    }
    test::TempDir tmp;
    int n = 0;
    for (const Damage& c : cases) {
        const fs::path p = put(tmp, "d" + std::to_string(n++) + ".cab", c.spec);
        EXPECT_EQ(msg(test_archive(p)), c.error) << c.what;
    }
    // Extraction gives the same errors, and refuses file by file.
    const Damage& refusals = cases.back();
    auto out = extract(put(tmp, "r.cab", refusals.spec), tmp / "r");
    ASSERT_TRUE(out) << out.error().text();
    // The test stops with one error, but extraction goes through the whole directory and gives one
    // warning per refused file, in directory order. Only u is written.
    EXPECT_EQ(out->warnings, (std::vector<std::string>{"q: Quantum compression is not supported",
                                                       "gone: damaged directory: no such folder",
                                                       "w: unknown compression method"}));
    EXPECT_EQ(test::read_file(tmp / "r/u"), std::vector<uint8_t>(data.begin(), data.begin() + 5));
    auto bad = extract(put(tmp, "b.cab", cases[1].spec), tmp / "b");
    // Damaged data is no refusal: the extraction as a whole fails instead of adding a warning.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "f: CAB data block checksum mismatch");
}

TEST(CabSets, ContinuedFilesAreRefusedAndTheRestExtracted) {
    test::TempDir tmp;
    const std::vector<uint8_t> data = bytes_of("abcdefghij");
    // 0xFFFD stands for a file begun in the previous cabinet and 0xFFFE for one that goes on in
    // the next. They belong to this cabinet's first and last folder.
    CabSpec s = stored_cab(data, {{"from-before", 4, 0, 0xFFFD}, {"first-folder", 2, 4, 0}, {"to-next", 3, 0, 0xFFFE}});
    s.folders.push_back(cabtest::stored_folder(bytes_of("zzz")));
    s.files.push_back({"second-folder", 3, 0, 1});
    s.flags = 0x01 | 0x02;
    s.set_names = {"a.cab", "d1", "c.cab", "d3"};
    const fs::path p = put(tmp, "b.cab", s);
    EXPECT_EQ(list(p).paths().size(), 4u);
    EXPECT_EQ(msg(test_archive(p)), "from-before: continues in another cabinet, which is not supported");
    auto out = extract(p, tmp / "out");
    ASSERT_TRUE(out) << out.error().text();
    // first-folder is refused as well, although its own record is ordinary: from-before shows that
    // folder 0 starts in an earlier cabinet. second-folder is in folder 1, which starts here, and
    // can be extracted.
    EXPECT_EQ(out->warnings.size(), 3u);
    EXPECT_EQ(tree(tmp / "out"), (std::map<std::string, std::string>{{"second-folder", "zzz"}}));
    // Selecting past the last file takes nothing.
    EXPECT_EQ(msg(test_archive(p, std::vector<uint32_t>{5})), "ok");
}

// Files that come in another order than their bytes are served correctly,
// also one lying far behind another. Files whose bytes overlap are refused
// (the table of hostile archives in overlap_bomb_test covers that).
TEST(CabFolders, BackwardFilesAndFarBackFiles) {
    test::TempDir tmp;
    const std::vector<uint8_t> data = test::text_bytes(200000, 5);
    auto slice = [&](size_t at, size_t n) { return std::string(data.begin() + at, data.begin() + at + n); };
    std::vector<FileSpec> files;
    // In byte order the files are early 10 to 510, middle 1000 to 71000, after 71000 to 150000 and
    // late up to 155000. They touch but never overlap, which would get them refused.
    files.push_back({"middle", 70000, 1000, 0});
    files.push_back({"late", 5000, 150000, 0});
    files.push_back({"early", 500, 10, 0});
    files.push_back({"after", 79000, 71000, 0});
    files.push_back({"empty", 0, 199999, 0});
    for (const FolderSpec& f : {cabtest::stored_folder(data), cabtest::mszip_folder(data)}) {
        CabSpec s;
        s.folders.push_back(f);
        s.files = files;
        const fs::path p = put(tmp, "o.cab", s);
        EXPECT_EQ(msg(test_archive(p)), "ok");
        // Both rounds use the same directory, and files left from the stored round could hide ones
        // the MSZIP round failed to write.
        fs::remove_all(tmp / "out");
        auto out = extract(p, tmp / "out");
        ASSERT_TRUE(out) << out.error().text();
        auto t = tree(tmp / "out");
        EXPECT_EQ(t.size(), files.size());
        // Compared inside EXPECT_TRUE so that a failure does not print tens of thousands of bytes.
        EXPECT_TRUE(t["middle"] == slice(1000, 70000));
        EXPECT_TRUE(t["late"] == slice(150000, 5000));
        EXPECT_TRUE(t["early"] == slice(10, 500));
        EXPECT_TRUE(t["after"] == slice(71000, 79000));
        EXPECT_EQ(t["empty"], "");
        // One file alone, from the middle of the folder.
        EXPECT_EQ(msg(test_archive(p, std::vector<uint32_t>{3})), "ok");
    }
    // Further back than the kept bytes can reach.
    std::vector<uint8_t> big(33 * 1024 * 1024 + 10);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i ^ i >> 9);
    // The last ten bytes are listed first and the first ten last, 33 MiB apart. The folder has
    // 1056 full blocks and one of 10 bytes, well within the 16-bit block count.
    const fs::path p = put(tmp, "far.cab", stored_cab(big, {{"end", 10, 33 * 1024 * 1024, 0}, {"start", 10, 0, 0}}));
    fs::remove_all(tmp / "far");
    auto out = extract(p, tmp / "far");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(test::read_file(tmp / "far/start"), std::vector<uint8_t>(big.begin(), big.begin() + 10));
    EXPECT_EQ(test::read_file(tmp / "far/end"), std::vector<uint8_t>(big.end() - 10, big.end()));
}

// Bytes this process has moved through read(2) and write(2) and their
// kin so far.
struct CabIoCounts {
    uint64_t read = 0, written = 0;
};
CabIoCounts io_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    CabIoCounts c;
    // Each line is a name with its colon and a number, so the keys are compared with the colon. If
    // the file cannot be opened the loop does not run and both counts stay 0.
    while (io >> key >> value) {
        if (key == "rchar:") c.read = value;
        if (key == "wchar:") c.written = value;
    }
    return c;
}

// Each folder is decoded once, front to back, whatever the order of its
// files in the directory and whatever is selected: a folder of 36 MiB
// listed back to front, its files between those of a second folder, is
// read from the cabinet once per test or extraction (what goes by before
// it is wanted is set aside, past the memory part into a temporary file;
// what goes to that file is read back once, so the cabinet's share of the
// reads is all reads less what was written besides the extracted files).
TEST(CabFolders, EachFolderIsDecodedOnceInAnyOrder) {
    if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no /proc/self/io";
    test::TempDir tmp;
    constexpr uint32_t kPart = 12u << 20;
    std::vector<uint8_t> big(3 * size_t{kPart});
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 ^ i >> 13);
    const std::vector<uint8_t> small = test::text_bytes(100000, 9);
    CabSpec s;
    s.folders.push_back(cabtest::stored_folder(big));
    s.folders.push_back(cabtest::mszip_folder(small));
    // Indexes for the selections below: a2 0, b1 1, a1 2, b0 3, a0 4. Both folders come back to
    // front and take turns, so decoding in directory order would have to restart each of them.
    s.files = {{"a2", kPart, 2 * kPart, 0},
               {"b1", 60000, 40000, 1},
               {"a1", kPart, kPart, 0},
               {"b0", 40000, 0, 1},
               {"a0", kPart, 0, 0}};
    const fs::path p = put(tmp, "reverse.cab", s);
    const uint64_t cabinet = fs::file_size(p);
    auto part = [&](uint32_t n) { return std::vector<uint8_t>(big.begin() + n * kPart, big.begin() + (n + 1) * kPart); };

    struct Case {
        const char* what;
        std::optional<std::vector<uint32_t>> selection;
        // Must name exactly the files of the selection: the expected output size and file count
        // are taken from it.
        std::vector<const char*> names;
    };
    const Case cases[] = {
        {"all", std::nullopt, {"a0", "a1", "a2", "b0", "b1"}},
        {"first folder backwards", std::vector<uint32_t>{0, 2, 4}, {"a0", "a1", "a2"}},
        {"the two ends", std::vector<uint32_t>{0, 3, 4}, {"a0", "a2", "b0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t files = 0;
        // For "all" this is 36 MiB plus 100000 bytes, 37848736.
        for (const char* name : c.names)
            for (const FileSpec& f : s.files)
                if (f.name == name) files += f.size;
        // Takes the temporary file out of the reads. If 20 MiB were set aside while 36 MiB are
        // extracted, 56 MiB would be read and 56 written; 56 - (56 - 36) leaves the 36 MiB of the
        // cabinet.
        auto cabinet_reads = [&](CabIoCounts before, uint64_t extracted) {
            const CabIoCounts after = io_so_far();
            return (after.read - before.read) - (after.written - before.written - extracted);
        };
        CabIoCounts before = io_so_far();
        EXPECT_EQ(msg(test_archive(p, c.selection)), "ok");
        // A test writes no files to a destination, so whatever it wrote counts as set aside.
        uint64_t read = cabinet_reads(before, 0);
        // The twentieth on top, under 2 MiB here, leaves room for directory reads and the like.
        // Reading even one 12 MiB part a second time would go over it.
        EXPECT_LT(read, cabinet + cabinet / 20) << "read " << read << " of a cabinet of " << cabinet;

        fs::remove_all(tmp / "out");
        // Taken after the clean-up and right before the extraction, so the counts cover nothing
        // else.
        before = io_so_far();
        auto out = extract(p, tmp / "out", c.selection);
        // Has to come before the output is read back for the checks below, as those reads would be
        // counted too.
        read = cabinet_reads(before, files);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_LT(read, cabinet + cabinet / 20) << "read " << read << " of a cabinet of " << cabinet;
        auto t = tree(tmp / "out");
        EXPECT_EQ(t.size(), c.names.size());
        for (const char* name : c.names) {
            const std::string n = name;
            // The letter gives the folder and the digit the part: a2 is bytes 24 to 36 MiB of the
            // big data, b0 the first 40000 bytes of the small one and b1 the rest.
            std::vector<uint8_t> want = n[0] == 'a' ? part(static_cast<uint32_t>(n[1] - '0'))
                                        : n == "b0" ? std::vector<uint8_t>(small.begin(), small.begin() + 40000)
                                                    : std::vector<uint8_t>(small.begin() + 40000, small.end());
            EXPECT_TRUE(test::read_file(tmp / "out" / n) == want) << n;
        }
    }
}

// An LZX folder from the test writer: stored, verbatim and aligned blocks
// over several frames, with E8 translation, in two folders.
TEST(CabFolders, LzxFoldersFromTheWriter) {
    test::TempDir tmp;
    CabSpec s;
    std::vector<std::vector<uint8_t>> contents;
    // The smallest and the largest window a cabinet allows.
    for (unsigned bits : {15u, 21u}) {
        lzxtest::LzxWriter w(bits, 12000000);
        // Longer than one 32 KiB frame, so the stored block crosses a frame boundary. The length
        // is odd, which in LZX calls for a padding byte after the block.
        std::vector<uint8_t> raw = test::text_bytes(40001, bits);
        std::vector<lzxtest::Token> t;
        // No E8 bytes: the writer does not translate calls.
        for (int i = 0; i < 30000; ++i) t.push_back(lzxtest::Token::lit(static_cast<uint8_t>(i * 31 / 7 % 200)));
        // Copies 200 bytes from 30000 back, which is where the literals begin. The distance still
        // fits the smaller window of 32768.
        t.push_back(lzxtest::Token::match(200, 30000));
        w.stored(raw);
        w.compressed(t, bits == 21);
        FolderSpec f;
        f.type = static_cast<uint16_t>(cab::kMethodLzx | bits << 8);
        // Each frame becomes one data block. The 40001 + 30000 + 200 = 70201 bytes make two full
        // frames and one of 4665.
        for (auto& [chunk, size] : w.frames()) f.blocks.push_back({chunk, static_cast<uint16_t>(size), std::nullopt});
        s.folders.push_back(f);
        std::vector<uint8_t> want = raw;
        // The same formula as for the literals above. Its values stay under 200, and E8 is 232.
        for (int i = 0; i < 30000; ++i) want.push_back(static_cast<uint8_t>(i * 31 / 7 % 200));
        // want grows with each step, so the index moves along at a fixed distance of 30000. The
        // first step reads index 70001 - 30000 = 40001, the first literal.
        for (int i = 0; i < 200; ++i) want.push_back(want[want.size() - 30000]);
        contents.push_back(want);
        // The folder was added just above, so its index is one less than the count.
        s.files.push_back({"f" + std::to_string(bits), static_cast<uint32_t>(want.size()), 0,
                           static_cast<uint16_t>(s.folders.size() - 1)});
    }
    const fs::path p = put(tmp, "lzx.cab", s);
    EXPECT_EQ(msg(test_archive(p)), "ok");
    auto out = extract(p, tmp / "out");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(test::read_file(tmp / "out/f15") == contents[0]);
    EXPECT_TRUE(test::read_file(tmp / "out/f21") == contents[1]);
    // Optional here, since the output has already been compared with the known contents;
    // cabextract only adds a second opinion on the writer's folders.
    if (test::have_tool("cabextract")) {
        cabextract(p, tmp / "theirs");
        expect_same_tree(tmp / "out", tmp / "theirs", "lzx");
    }
}

}  // namespace
}  // namespace ombix
