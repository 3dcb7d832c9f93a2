// The GNU tar writer: header fields, long names and link targets, base-256
// numbers (signed for old times), data padding, files that shrink or
// vanish, unreadable links and cancellation. GNU tar reads what we write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/archive/format.hpp"
#include "engine/create/tar_writer.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Feeds items to the tar writer, collects the stream in memory and checks it block by block,
// partly by offset and partly by letting GNU tar read it. item_of records a file's state when it
// is called, and write passes the items on later, so a test can change the disk in between and see
// how the writer copes. The header tests skip this and call append_gnu_header directly. field
// reads header text up to the first zero byte, or the full width if there is none, as with a name
// of exactly 100 bytes.
std::string field(const std::vector<uint8_t>& b, size_t at, size_t len) {
    std::string s(reinterpret_cast<const char*>(b.data() + at), len);
    return s.substr(0, s.find('\0'));
}

// Uses lstat, so a link is described itself and not its target. Size, mode and times are fixed at
// this moment; later changes to the file do not reach the item. Anything that is neither folder
// nor link is called a file.
InputItem item_of(const fs::path& p, std::string name) {
    InputItem i;
    i.source = p;
    i.name = std::move(name);
    EXPECT_EQ(::lstat(p.c_str(), &i.status), 0) << p;
    i.kind = S_ISDIR(i.status.st_mode) ? InputKind::Folder : S_ISLNK(i.status.st_mode) ? InputKind::Symlink
                                                                                       : InputKind::File;
    return i;
}

struct Written {
    std::vector<uint8_t> bytes;
    CreateOutcome outcome;
    Status status;
};

// With cancel the flag is set before the writer starts. The bytes are taken out even when the
// status is an error, so that tests can see what had been written by then.
Written write(const std::vector<InputItem>& items, bool cancel = false, bool behind = false) {
    CancelFlag c;
    if (cancel) c.cancel();
    Progress p(c);
    io::VectorSink sink;
    Written w;
    w.status = create::write_tar_entries(sink, items, p, w.outcome, behind);
    w.bytes = std::move(sink.data);
    return w;
}

// Takes `room` bytes, then fails every write.
class FullSink final : public ByteSink {
public:
    explicit FullSink(size_t room) : room_(room) {}
    // A write that does not fit is refused whole and takes none of the room. After every call
    // taken plus room_ is still the starting size, so taken cannot exceed it.
    IoStatus write_all(std::span<const uint8_t> data) override {
        if (data.size() > room_) return fail(IoError::from_errno(ENOSPC));
        room_ -= data.size();
        taken += data.size();
        return {};
    }
    size_t taken = 0;

private:
    size_t room_;
};

TEST(GnuHeader, LongNamesAndLinkTargets) {
    struct Case {
        std::string name;
        uint8_t type;
        std::string link;
        size_t blocks;  // header blocks written
        std::string name_field;
    };
    std::string n100(100, 'n'), n101(101, 'n');
    // A cut at 100 bytes would keep only the first half of é, so the name field has to stop at 99.
    std::string multibyte = std::string(99, 'a') + "\xC3\xA9" + "z";  // é at bytes 99-100
    std::string long_target = std::string(60, 'x') + "/" + std::string(60, 'y');
    const Case cases[] = {
        {n100, '0', "", 1, n100},
        {n101, '0', "", 3, n100},  // L header, one data block, the header
        {n100 + "/", '5', "", 3, n100},
        {multibyte, '0', "", 3, std::string(99, 'a')},
        {"l", '2', long_target, 3, "l"},
        {n101, '2', long_target, 5, n100},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        // The mode includes the file type bits, as it would coming from lstat.
        tar::HeaderFields f{.name = c.name, .link = c.link, .mode = 0100644, .type = c.type};
        ASSERT_TRUE(tar::append_gnu_header(out, f));
        ASSERT_EQ(out.size(), c.blocks * 512) << c.name;
        // The real header is the last block; the blocks before it carry the long texts. For a long
        // name and a long target that is L header, name, K header, target, header.
        const size_t last = out.size() - 512;
        EXPECT_EQ(field(out, last, 100), c.name_field);
        EXPECT_TRUE(format::is_tar_header(std::span(out).subspan(last)));
        if (c.blocks >= 3) {
            EXPECT_EQ(field(out, 0, 100), "././@LongLink");
            // Type byte: L announces a long name, K a long link target. When both are long the
            // name comes first, so the start of the output shows L.
            EXPECT_EQ(out[156], c.name.size() > 100 ? 'L' : 'K');
            std::string text = c.name.size() > 100 ? c.name : c.link;
            // The size is 11 octal digits and counts the closing zero byte: a name of 101 bytes
            // gives 102, written as 00000000146.
            EXPECT_EQ(field(out, 124, 12), ([&] {
                          char b[16];
                          std::snprintf(b, sizeof b, "%011zo", text.size() + 1);
                          return std::string(b);
                      })());
            EXPECT_EQ(field(out, 512, 512), text);
        }
        if (c.type == '2' && c.link.size() > 100) {
            // The shortened target ends after the slash at byte 61, not at the 100 bytes the field
            // could hold.
            EXPECT_EQ(field(out, last + 157, 100), std::string(60, 'x') + "/");
        }
    }
}

TEST(GnuHeader, RefusedNames) {
    // The name with a zero byte is given an explicit length, since a string built from the literal
    // alone would end at "a". "//" counts as absolute, not as empty.
    const std::pair<std::string, std::string> cases[] = {
        {"/abs", "paths in archives must be relative"},
        {"a/../b", "paths in archives must not have `..`"},
        {std::string("a\0b", 3), "provided value contains a nul byte"},
        {"//", "paths in archives must be relative"},
        {"", "paths in archives must have at least one component"},
    };
    for (const auto& [name, text] : cases) {
        std::vector<uint8_t> out;
        auto r = tar::append_gnu_header(out, {.name = name});
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), text);
    }
    // Link targets may be absolute and climb.
    std::vector<uint8_t> out;
    EXPECT_TRUE(tar::append_gnu_header(out, {.name = "l", .link = "/x/../y", .type = '2'}));
    EXPECT_EQ(field(out, 157, 100), "/x/../y");
}

TEST(GnuHeader, NumbersTooLargeOrNegativeTakeBase256) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(tar::append_gnu_header(out, {.name = "f", .mode = 0100600, .uid = 4294967294u, .mtime = -86400}));
    // Seven octal digits reach only 2,097,151, so the user id 0xFFFFFFFE is stored in binary: a
    // 0x80 marker first, then the number big-endian in the last bytes of the field, here 112 to
    // 115.
    EXPECT_EQ(out[108], 0x80);
    EXPECT_EQ(out[112], 0xFF);
    EXPECT_EQ(out[115], 0xFE);
    // -86400 in two's complement, stretched over the 12 bytes of the time field: 86400 is 0x15180,
    // which negated ends in FE AE 80 with FF in front.
    const uint8_t want[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xAE, 0x80};
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(out[136 + i], want[i]) << i;
    // The mode fits in seven digits and stays octal; the binary form is chosen field by field.
    EXPECT_EQ(field(out, 100, 8), "0100600");
}

TEST(TarEntries, DataIsPaddedAndGnuTarReadsTheSameTimes) {
    OMBIX_REQUIRE_TOOL("tar");
    TempDir d;
    test::write_file(d / "empty", std::string());
    test::write_file(d / "b512", std::string(512, 'a'));
    test::write_file(d / "b513", std::string(513, 'b'));
    // The access time is left alone; -315619200 seconds is 3653 days before 1970.
    struct timespec old[2] = {{0, UTIME_OMIT}, {-315619200, 0}};  // 1960-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "b513").c_str(), old, 0), 0);
    // The items are made after the time was set, because item_of copies the times.
    auto w = write({item_of(d / "empty", "empty"), item_of(d / "b512", "b512"), item_of(d / "b513", "b513")});
    ASSERT_TRUE(w.status) << w.status.error().text();
    // The empty file is a header alone, 512 bytes need no padding, and 513 take two blocks. The
    // last 1024 are the two closing zero blocks.
    EXPECT_EQ(w.bytes.size(), 512u + (512 + 512) + (512 + 1024) + 1024);
    EXPECT_EQ(w.outcome.files, 3u);
    test::write_file(d / "t.tar", w.bytes);
    // The fixed time zone keeps the printed date independent of the machine's setting.
    auto r = test::run("TZ=UTC tar --full-time -tvf " + test::sh_quote((d / "t.tar").string()));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("1960-01-01 00:00:00 b513"), std::string::npos) << r.output;
}

TEST(TarEntries, ShrunkVanishedAndUnreadableItemsAreWarnedAbout) {
    TempDir d;
    test::write_file(d / "shrinks", std::string(1000, 's'));
    test::write_file(d / "gone", std::string("x"));
    fs::create_symlink("target", d / "link");
    // All three items are taken while the files still exist unchanged; the changes below happen
    // behind the writer's back.
    InputItem shrinks = item_of(d / "shrinks", "shrinks");
    InputItem gone = item_of(d / "gone", "gone");
    InputItem link = item_of(d / "link", "link");
    ASSERT_EQ(::truncate((d / "shrinks").c_str(), 0), 0);
    fs::remove(d / "gone");
    fs::remove(d / "link");
    auto w = write({shrinks, gone, link});
    ASSERT_TRUE(w.status) << w.status.error().text();
    ASSERT_EQ(w.outcome.warnings.size(), 3u);
    EXPECT_EQ(w.outcome.warnings[0], (d / "shrinks").string() + ": shrank while being read (padded)");
    EXPECT_EQ(w.outcome.warnings[1], (d / "gone").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(w.outcome.warnings[2], (d / "link").string() + ": No such file or directory (os error 2)");
    // The shrunk file still counts, as its entry was written. The vanished file and link leave
    // neither a count nor a header.
    EXPECT_EQ(w.outcome.files, 1u);
    EXPECT_EQ(w.outcome.links, 0u);
    // Header, 1000 zero bytes in two blocks, end blocks.
    ASSERT_EQ(w.bytes.size(), 512u + 1024 + 1024);
    EXPECT_TRUE(std::all_of(w.bytes.begin() + 512, w.bytes.end(), [](uint8_t b) { return b == 0; }));
}

// Files across piece boundaries, with the stream written on this thread and
// written behind by a second one: the same bytes, which GNU tar reads back.
TEST(TarEntries, WriteBehindGivesTheSameStream) {
    TempDir d;
    std::vector<InputItem> items;
    // Sizes on and around 512 and 131072, where an off-by-one in padding or in splitting into
    // pieces would show.
    const size_t sizes[] = {0, 1, 511, 512, 513, 100000, 131072, 131073, 300001, 1 << 20};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string data(sizes[i], '\0');
        // 251 is prime, so the pattern does not line up with block sizes, and adding i makes the
        // files differ from one another.
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 7 + i) % 251);
        std::string name = "f" + std::to_string(i);
        test::write_file(d / name, data);
        items.push_back(item_of(d / name, name));
    }
    fs::create_directory(d / "dir");
    items.push_back(item_of(d / "dir", "dir"));
    auto inline_w = write(items);
    auto behind_w = write(items, false, true);
    ASSERT_TRUE(inline_w.status) << inline_w.status.error().text();
    ASSERT_TRUE(behind_w.status) << behind_w.status.error().text();
    EXPECT_EQ(inline_w.outcome.files, std::size(sizes));
    EXPECT_TRUE(inline_w.bytes == behind_w.bytes);
    // Without the tool the comparison of the two streams has still been made, so the test ends
    // here and is not marked as skipped.
    if (!test::have_tool("tar")) return;
    test::write_file(d / "t.tar", behind_w.bytes);
    fs::create_directory(d / "x");
    auto r = test::run("tar -xf " + test::sh_quote((d / "t.tar").string()) + " -C " + test::sh_quote((d / "x").string()));
    ASSERT_EQ(r.status, 0) << r.output;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string name = "f" + std::to_string(i);
        EXPECT_EQ(test::read_file(d / "x" / name), test::read_file(d / name)) << name;
    }
}

// Files are opened inside their folders: going into a sub-folder and back,
// and a folder that cannot be opened any more, still give each its own data.
TEST(TarEntries, FilesOfInterleavedFoldersKeepTheirData) {
    TempDir d;
    const char* names[] = {"a/x", "a/b/y", "a/z", "q", "c/w"};
    std::vector<InputItem> items;
    for (const char* n : names) {
        fs::create_directories((d / n).parent_path());
        test::write_file(d / n, std::string("data of ") + n);
        items.push_back(item_of(d / n, n));
    }
    // c can no longer be searched: its file is warned about, the others kept.
    ASSERT_EQ(::chmod((d / "c").c_str(), 0), 0);
    // Permission bits do not hold root back, so whether c/w can be read is tried out instead of
    // assumed.
    const bool root = ::access((d / "c/w").c_str(), R_OK) == 0;
    auto w = write(items);
    ::chmod((d / "c").c_str(), 0755);
    ASSERT_TRUE(w.status) << w.status.error().text();
    EXPECT_EQ(w.outcome.files, root ? 5u : 4u);
    size_t at = 0;
    // c/w is the last item, so without it the first four names still match by index.
    for (size_t i = 0; i < (root ? 5u : 4u); ++i) {
        EXPECT_EQ(field(w.bytes, at, 100), names[i]);
        EXPECT_EQ(field(w.bytes, at + 512, 512), std::string("data of ") + names[i]);
        // One header and one data block per file, as the texts are far shorter than 512 bytes.
        at += 1024;
    }
}

// A full disk early, mid-stream or at the end blocks ends the call with
// the write error in both modes, without waiting forever.
TEST(TarEntries, WriteFailureEndsTheCall) {
    TempDir d;
    std::vector<InputItem> items;
    for (int i = 0; i < 8; ++i) {
        std::string name = "f" + std::to_string(i);
        test::write_file(d / name, std::string(200000, 'a'));
        items.push_back(item_of(d / name, name));
    }
    for (bool behind : {false, true}) {
        // Each entry takes 512 + 200,192 = 200,704 bytes. Room for 500,000 therefore runs out in
        // the third file, 1,000,000 in the fifth, and 0 at the very first write.
        for (size_t room : {size_t{0}, size_t{500000}, size_t{1000000}}) {
            CancelFlag c;
            Progress p(c);
            CreateOutcome outcome;
            FullSink sink(room);
            auto s = create::write_tar_entries(sink, items, p, outcome, behind);
            ASSERT_FALSE(s) << behind << " " << room;
            EXPECT_TRUE(s.error().is(EngineError::Kind::Io)) << s.error().text();
            EXPECT_LE(sink.taken, room);
        }
    }
}

TEST(TarEntries, CancelBeforeTheFirstItemWritesNothing) {
    TempDir d;
    test::write_file(d / "f", std::string("x"));
    for (bool behind : {false, true}) {
        auto w = write({item_of(d / "f", "f")}, true, behind);
        ASSERT_FALSE(w.status);
        EXPECT_TRUE(w.status.error().is(EngineError::Kind::Cancelled));
        // Not even the closing blocks are written, unlike for an empty list, which gives exactly
        // those 1024 zero bytes.
        EXPECT_TRUE(w.bytes.empty());
    }
    EXPECT_EQ(write({}).bytes, std::vector<uint8_t>(1024, 0));
}

}  // namespace
}  // namespace ombix
