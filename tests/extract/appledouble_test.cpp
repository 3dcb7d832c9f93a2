// AppleDouble companions: the parser (hostile offsets included), the
// companion test, and merging into items or keeping them as files.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>

#include "engine/extract/appledouble.hpp"
#include "engine/extract/pipeline.hpp"
#include "support/output_test_util.hpp"

namespace ombix {
namespace {

using namespace ombix::test;

// Writes v with its highest byte first, as AppleDouble stores numbers: 0x00051607 becomes 00 05 16
// 07. The buffer grows with zeros when needed and never shrinks, so the same call can append a
// field or patch one written earlier.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The two-byte partner of put32, with the same order and the same growth: 0x0102 is stored as 01
// 02.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// One attribute for make_ad. Without offset and length the record tells the truth about its value;
// setting either one makes the record lie while the value bytes stay where they are.
struct Attr {
    std::string name;
    std::string value;
    std::optional<uint32_t> offset;  // forced value offset
    std::optional<uint32_t> length;  // forced value length
};

// A companion as macOS writes it: entry 9 (Finder info and attributes),
// then optionally entry 2 (resource fork).
std::vector<uint8_t> make_ad(const std::vector<Attr>& attrs, std::string finder = std::string(32, '\0'),
                             std::string fork = "") {
    // Builds the bytes from front to back and patches the numbers that are known only later. The
    // order is header, entry table, Finder info, attribute header, attribute records, values and
    // last the fork.
    std::vector<uint8_t> b;
    put32(b, 0, 0x00051607);
    put32(b, 4, 0x00020000);
    // The fixed header takes 26 bytes: two words, 16 filler bytes that stay zero, and the entry
    // count at 24.
    b.resize(26, 0);
    const uint16_t n = fork.empty() ? 1 : 2;
    put16(b, 24, n);
    // Each table entry takes 12 bytes, so the data of entry 9 starts at 38 with one entry and at
    // 50 with two.
    const size_t off9 = 26 + 12 * n;
    // The attribute header follows the 32 bytes of Finder info, rounded up to a multiple of four:
    // 38 + 32 = 70 gives 72, and 50 + 32 = 82 gives 84.
    const size_t a = (off9 + 32 + 3) & ~size_t{3};
    // Leaves the entry table as zeros for now; its lengths are not known until the values have
    // been written.
    b.resize(off9);
    // finder must be exactly 32 bytes, since the position of the attribute header was worked out
    // from that size.
    b.insert(b.end(), finder.begin(), finder.end());
    // The attribute header is 36 bytes long. Only its "ATTR" mark and the count in its last two
    // bytes are filled in; the rest stays zero.
    b.resize(a + 36, 0);
    std::memcpy(b.data() + a, "ATTR", 4);
    put16(b, a + 34, static_cast<uint16_t>(attrs.size()));
    size_t e = a + 36;
    // Holds where each attribute's record starts, so that the value's offset and length can be
    // written into it in the second loop.
    std::vector<size_t> value_at;
    for (const Attr& at : attrs) {
        // A record is offset (4), length (4), flags (2), name length (1) and the name with its
        // closing zero. Offset and length are only placeholders here.
        value_at.push_back(e);
        put32(b, e, 0);
        put32(b, e + 4, 0);
        put16(b, e + 8, 0);
        b.resize(e + 11);
        // The length counts the closing zero and has a single byte, so names must stay at 254
        // characters or fewer.
        b[e + 10] = static_cast<uint8_t>(at.name.size() + 1);
        b.insert(b.end(), at.name.begin(), at.name.end());
        b.push_back(0);
        // The next record starts at a multiple of four. With one entry, a record for the name "a"
        // starts at 108, ends at 121 and is padded to 124.
        e = (b.size() + 3) & ~size_t{3};
        b.resize(e, 0);
    }
    // Values come after all records, and their offsets count from the start of the file, not from
    // the start of entry 9.
    for (size_t i = 0; i < attrs.size(); ++i) {
        const size_t vo = b.size();
        b.insert(b.end(), attrs[i].value.begin(), attrs[i].value.end());
        // The true position and size are used unless the test forces others. Both writes land in
        // bytes that already exist, so the buffer does not grow here.
        put32(b, value_at[i], attrs[i].offset.value_or(static_cast<uint32_t>(vo)));
        put32(b, value_at[i] + 4, attrs[i].length.value_or(static_cast<uint32_t>(attrs[i].value.size())));
    }
    // Fills the first table entry: id, offset, length. This has to happen before the fork is
    // appended, because the length runs to the current end and would otherwise take the fork in
    // too.
    put32(b, 26, 9);
    put32(b, 30, static_cast<uint32_t>(off9));
    put32(b, 34, static_cast<uint32_t>(b.size() - off9));
    if (!fork.empty()) {
        const size_t fo = b.size();
        b.insert(b.end(), fork.begin(), fork.end());
        // The second table entry starts at 26 + 12 = 38, with its offset at 42 and its length at
        // 46. These bytes were set aside only because n was 2.
        put32(b, 38, 2);
        put32(b, 42, static_cast<uint32_t>(fo));
        put32(b, 46, static_cast<uint32_t>(fork.size()));
    }
    return b;
}

// Passes the length explicitly, so zero bytes inside Finder info or values do not end the string
// early.
std::string text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Finder info with something in it: eight set bytes and 24 zeros. A block of 32 zeros would be
// reported as no Finder info at all.
std::string finder_bytes() {
    std::string f(32, '\0');
    f.replace(0, 8, "TEXTttxt");
    return f;
}

// Reads an attribute of p itself, not of the file a link points to, and adds the "user." prefix
// under which merged attributes are stored. Any failure gives nullopt, so a missing attribute and
// an unreadable one look alike. The buffer is larger than the 64 KiB Linux allows for one value.
std::optional<std::string> xattr(const fs::path& p, const std::string& name) {
    char buf[70000];
    ssize_t n = ::lgetxattr(p.c_str(), ("user." + name).c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

TEST(AppleDoubleParse, FullCompanion) {
    auto b = make_ad({{"com.example.tag", "red"}, {"com.example.empty", ""}}, finder_bytes(), "FORK");
    auto info = AppleDoubleInfo::parse(b);
    ASSERT_TRUE(info);
    // The second attribute has an empty value and still counts: zero length is not damage.
    ASSERT_EQ(info->xattrs.size(), 2u);
    EXPECT_EQ(text(info->xattrs[0].first), "com.example.tag");
    EXPECT_EQ(text(info->xattrs[0].second), "red");
    EXPECT_EQ(text(info->xattrs[1].first), "com.example.empty");
    ASSERT_TRUE(info->finder_info);
    EXPECT_EQ(text(*info->finder_info), finder_bytes());
    ASSERT_TRUE(info->resource_fork);
    EXPECT_EQ(text(*info->resource_fork), "FORK");
}

TEST(AppleDoubleParse, NotAppleDouble) {
    auto good = make_ad({{"a", "b"}});
    auto wrong_magic = good;
    // Changes the last byte of the first word from 07 to 08, so the rest of the bytes remain well
    // formed and only the signature can cause the refusal.
    wrong_magic[3] = 0x08;
    auto version3 = good;
    put32(version3, 4, 0x00030000);
    // 25 bytes is one short of the fixed header, so the entry count cannot be read in full.
    std::vector<uint8_t> short_one(good.begin(), good.begin() + 25);
    EXPECT_TRUE(AppleDoubleInfo::parse(good));
    EXPECT_FALSE(AppleDoubleInfo::parse(wrong_magic));
    EXPECT_FALSE(AppleDoubleInfo::parse(version3));
    EXPECT_FALSE(AppleDoubleInfo::parse(short_one));
    EXPECT_FALSE(AppleDoubleInfo::parse({}));
}

// 32-bit offsets and lengths whose sum wraps must not reach outside the
// bytes; each damaged part is dropped and the rest still counts.
TEST(AppleDoubleParse, WrappingAndOutOfRangeParts) {
    // "wraps" claims 0xFFFFFFFF + 2, which is 1 in 32 bits and would pass a careless end check.
    // "past.end" has a true offset but a length far beyond the bytes. The four com.apple
    // attributes have sound ranges and are left out because of their names. Only "before" and
    // "after" remain.
    auto b = make_ad({{"before", "1"},
                      {"wraps", "xx", 0xFFFFFFFFu, 0x00000002u},
                      {"past.end", "yy", std::nullopt, 0x7FFFFFFFu},
                      {"com.apple.quarantine", "q"},
                      {"com.apple.FinderInfo", "f"},
                      {"com.apple.ResourceFork", "r"},
                      {"com.apple.provenance", "p"},
                      {"after", "2"}},
                     std::string(32, '\0'), "FORK");
    const size_t size = b.size();
    // The fork's offset wraps: 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits.
    auto wrapped_fork = b;
    // 42 and 46 are the offset and length fields of the second table entry, the fork.
    put32(wrapped_fork, 42, 0xFFFFFFF0u);
    put32(wrapped_fork, 46, 0x20u);
    // Entry 9 whose length wraps past its offset.
    auto wrapped_nine = b;
    // The length becomes 0xFFFFFFEB. Added to the offset 50 it gives 29 in 32 bits, which lies
    // inside the file although the real end is far outside.
    put32(wrapped_nine, 34, 0xFFFFFFFFu - 20u);

    auto info = AppleDoubleInfo::parse(b);
    ASSERT_TRUE(info);
    std::vector<std::string> names;
    for (auto& [n, v] : info->xattrs) names.push_back(text(n));
    EXPECT_EQ(names, (std::vector<std::string>{"before", "after"}));
    EXPECT_FALSE(info->finder_info);  // all zero
    // The fork comes from its own table entry, so dropping the attribute named
    // com.apple.ResourceFork does not remove it.
    EXPECT_TRUE(info->resource_fork);

    auto wf = AppleDoubleInfo::parse(wrapped_fork);
    ASSERT_TRUE(wf);
    EXPECT_FALSE(wf->resource_fork);
    // Losing the fork must not cost the attributes, which belong to the other entry.
    EXPECT_EQ(wf->xattrs.size(), 2u);
    auto wn = AppleDoubleInfo::parse(wrapped_nine);
    // A companion whose only attribute entry is unusable still parses; it just yields no
    // attributes.
    ASSERT_TRUE(wn);
    EXPECT_TRUE(wn->xattrs.empty());

    // An announced count beyond the bytes, and every truncation, are safe.
    auto many = b;
    // 65535 entries of 12 bytes would need more than 780000 bytes, far more than there are, so the
    // parser has to stop at the end of the data and not trust the count.
    put16(many, 24, 0xFFFF);
    EXPECT_TRUE(AppleDoubleInfo::parse(many));
    // The results are ignored because they depend on the cut: below 26 bytes there is no header,
    // later cuts lose one part or another. What counts is that no read leaves the shortened span.
    for (size_t cut = 0; cut < size; ++cut) (void)AppleDoubleInfo::parse(std::span(b).first(cut));
}

TEST(AppleDoubleCompanion, Paths) {
    // The pairs show the mapping: "._" goes from the last name, "." and empty parts vanish, and
    // __MACOSX is removed only at the front. nullptr marks names that are no companions, among
    // them those that would leave "", "." or ".." as the item's name.
    const std::pair<const char*, const char*> cases[] = {
        {"__MACOSX/dir/._file", "dir/file"}, {"dir/._file", "dir/file"}, {"._dir", "dir"},
        {"._dir/", "dir"},                   {"./x//._a", "x/a"},         {"a/__MACOSX/._f", "a/__MACOSX/f"},
        {"._...", "..."},                    {"._", nullptr},              {"._.", nullptr},
        {"._..", nullptr},                   {"dir/.file", nullptr},       {"_.a", nullptr},
    };
    for (auto [in, want] : cases) {
        std::string out;
        bool is = appledouble::companion_path(in, out);
        EXPECT_EQ(is, want != nullptr) << in;
        if (want) {
            EXPECT_EQ(out, want) << in;
        }
    }
}

// put takes its data as a string; building it from the iterators keeps the many zero bytes of a
// companion.
std::string str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(AppleDoubleMerge, CompanionsAfterAndBeforeTheirItems) {
    TempDir tmp;
    ExtractOptions o;
    o.merge_appledouble = true;
    // Needed for the checks on modes 0444 and 0600 further down.
    o.restore_permissions = true;
    auto s = session_at(tmp.path(), o);
    ASSERT_TRUE(s->make_folder(folder("__MACOSX")));
    ASSERT_TRUE(s->make_folder(folder("__MACOSX/dir")));
    // After its item.
    ASSERT_TRUE(put(*s, "dir/file", "data").value());
    ASSERT_TRUE(put(*s, "dir/._file", str(make_ad({{"com.example.tag", "red"}}, finder_bytes()))).value());
    // Before its item, carrying a resource fork, for a read-only file.
    ASSERT_TRUE(put(*s, "__MACOSX/dir/._ro", str(make_ad({{"k", "v"}}, finder_bytes(), "RSRC"))).value());
    // Linux lets an ordinary user set user attributes only on a file they may write to, so the
    // waiting companion has to be applied in spite of the final mode 0444.
    ASSERT_TRUE(put(*s, "dir/ro", "ro", 0444).value());
    // A folder made by this extraction.
    ASSERT_TRUE(put(*s, "._dir", str(make_ad({{"on.folder", "yes"}}))).value());
    // A companion whose item never comes.
    ASSERT_TRUE(put(*s, "._ghost", str(make_ad({{"g", "h"}})), 0600, EntryTime::utc(777)).value());
    // Bytes that are no AppleDouble file stay a file.
    ASSERT_TRUE(put(*s, "._junk", "not apple double").value());
    // An attribute in a namespace the archive must not choose.
    ASSERT_TRUE(put(*s, "evil", "e").value());
    ASSERT_TRUE(put(*s, "._evil", str(make_ad({{"security.capability", "x"}, {"trusted.t", "y"}, {"fine", "z"}})))
                    .value());
    // An item for a waiting companion could still arrive until this call, so the checks on disk
    // come after it. The session is moved in and s must not be used again.
    auto out = OutputSession::complete(std::move(s));
    ASSERT_TRUE(out) << out.error().debug();

    EXPECT_EQ(xattr(tmp / "dir/file", "com.example.tag"), "red");
    EXPECT_EQ(xattr(tmp / "dir/file", "com.apple.FinderInfo"), finder_bytes());
    EXPECT_EQ(xattr(tmp / "dir/ro", "k"), "v");
    EXPECT_EQ(xattr(tmp / "dir/ro", "com.apple.ResourceFork"), "RSRC");
    EXPECT_EQ(mode_of(tmp / "dir/ro"), 0444u);
    EXPECT_EQ(xattr(tmp / "dir", "on.folder"), "yes");
    EXPECT_EQ(xattr(tmp / "evil", "fine"), "z");
    // The helper looks for user.security.capability, so this shows that the attribute was not
    // stored under the user prefix instead. The direct calls below ask for the reserved names
    // themselves.
    EXPECT_FALSE(xattr(tmp / "evil", "security.capability"));
    char buf[64];
    EXPECT_LT(::getxattr((tmp / "evil").c_str(), "security.capability", buf, sizeof buf), 0);
    EXPECT_LT(::getxattr((tmp / "evil").c_str(), "trusted.t", buf, sizeof buf), 0);
    EXPECT_TRUE(has_warning(out->warnings, "evil: extended attribute security.capability not restored: reserved name"));
    EXPECT_TRUE(has_warning(out->warnings, "evil: extended attribute trusted.t not restored: reserved name"));

    // The archive named this folder and its subfolder explicitly, yet both must go once the
    // companion inside has been merged.
    EXPECT_FALSE(fs::exists(tmp / "__MACOSX"));
    EXPECT_FALSE(fs::exists(tmp / "dir/._file"));
    EXPECT_FALSE(fs::exists(tmp / "dir/._ro"));
    EXPECT_EQ(read_text(tmp / "._junk"), "not apple double");
    // Without an item the companion is written as an ordinary file, with its own mode and its own
    // time.
    ASSERT_TRUE(fs::exists(tmp / "._ghost"));
    EXPECT_EQ(mode_of(tmp / "._ghost"), 0600u);
    struct stat st{};
    ::stat((tmp / "._ghost").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 777);
    // Nine entries were put. The four merged companions, ._file, ._ro, ._dir and ._evil, are not
    // counted, which leaves five.
    EXPECT_EQ(out->files, 5u);  // file, ro, ghost, junk, evil
}

TEST(AppleDoubleMerge, ForkByPathKeepsTimesAndPoliciesHold) {
    TempDir tmp;
    write_file(tmp / "existing", "was here");
    write_file(tmp / "report.txt", "old");
    ExtractOptions o;
    o.merge_appledouble = true;
    o.policy = ConflictPolicy::KeepBoth;
    auto s = session_at(tmp.path(), o);
    // The item gets a fixed time, so the later check shows that adding the fork and Finder info
    // did not move it.
    ASSERT_TRUE(put(*s, "t", "data", std::nullopt, EntryTime::utc(1000)).value());
    ASSERT_TRUE(put(*s, "._t", str(make_ad({}, finder_bytes(), "FORK"))).value());
    ASSERT_TRUE(put(*s, "report.txt", "new").value());
    // The companion names report.txt, but that item landed as "report (2).txt". The attribute has
    // to follow the name the item was really given and leave the older file alone.
    ASSERT_TRUE(put(*s, "._report.txt", str(make_ad({{"kb", "1"}}))).value());
    // A companion for an item this extraction did not write is dropped.
    ASSERT_TRUE(put(*s, "._existing", str(make_ad({{"x", "1"}}))).value());
    // A symbolic link refuses user attributes (EPERM): no warning.
    ASSERT_TRUE(s->make_symlink("s", "t").value());
    ASSERT_TRUE(put(*s, "._s", str(make_ad({{"x", "1"}}))).value());
    // A value the file system refuses is counted.
    ASSERT_TRUE(put(*s, "big", "b").value());
    // 70000 bytes is over the 65536 Linux allows for one value, so setting it fails on any file
    // system there.
    ASSERT_TRUE(put(*s, "._big", str(make_ad({{"huge", std::string(70000, 'h')}}))).value());
    auto out = OutputSession::complete(std::move(s));
    ASSERT_TRUE(out);
    EXPECT_EQ(xattr(tmp / "t", "com.apple.ResourceFork"), "FORK");
    struct stat st{};
    ::stat((tmp / "t").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1000);
    EXPECT_EQ(xattr(tmp / "report (2).txt", "kb"), "1");
    EXPECT_FALSE(xattr(tmp / "report.txt", "kb"));
    EXPECT_FALSE(xattr(tmp / "existing", "x"));
    EXPECT_FALSE(fs::exists(tmp / "._existing"));
    // Compares the whole list, so it also shows that neither the dropped companion of "existing"
    // nor the symbolic link caused a warning.
    EXPECT_EQ(out->warnings, (std::vector<std::string>{"big: 1 extended attribute(s) could not be restored"}));
}

TEST(AppleDoubleMerge, SizeLimits) {
    TempDir tmp;
    ExtractOptions o;
    o.merge_appledouble = true;
    auto s = session_at(tmp.path(), o);
    WorkerBuffer buf;
    CancelFlag cancel;
    Progress progress(cancel);
    // Declared over 16 MiB: an ordinary file.
    std::vector<uint8_t> over(appledouble::kMaxCompanion + 1, 'x');
    io::SpanSource a(over);
    ASSERT_TRUE(s->write_entry(a, OutputEntry{"._declared", over.size(), std::nullopt, {}}, progress, buf).value());
    // Declared small, grows past 16 MiB (plus the last unflushed buffer)
    // while collected: reported, not written.
    std::vector<uint8_t> grows(appledouble::kMaxCompanion + WorkerBuffer::kSize + 1, 'x');
    io::SpanSource b(grows);
    // Declares 100 bytes, so it is taken for a companion at first. The call still answers true;
    // the loss shows only in the warning and in the skipped count.
    ASSERT_TRUE(s->write_entry(b, OutputEntry{"._grows", 100, std::nullopt, {}}, progress, buf).value());
    auto out = OutputSession::complete(std::move(s));
    ASSERT_TRUE(out);
    EXPECT_EQ(fs::file_size(tmp / "._declared"), over.size());
    EXPECT_FALSE(fs::exists(tmp / "._grows"));
    EXPECT_TRUE(has_warning(out->warnings, "._grows: AppleDouble data over 16 MiB not extracted"));
    EXPECT_EQ(out->skipped, 1u);
}

TEST(AppleDoubleMerge, ThroughThePipelineOrKeptAsFiles) {
    const auto ad = make_ad({{"com.example.tag", "blue"}});
    // The same entries run through both settings, so the only difference in the results comes from
    // merge_appledouble.
    for (bool merge : {true, false}) {
        TempDir tmp;
        ExtractOptions o;
        o.merge_appledouble = merge;
        CancelFlag cancel;
        Progress progress(cancel);
        auto out = WritePipeline::run(tmp.path(), o, progress, [&](WritePipeline& p, OutputSession& s, WorkerBuffer&) -> Status {
            // Only the companions' folder is made here. Folder "a" is never announced, so writing
            // the files has to create it.
            OMBIX_TRY(s.make_folder(OutputEntry{"__MACOSX/a", 0, std::nullopt, {}}));
            for (int i = 0; i < 20; ++i) {
                std::string n = "a/f" + std::to_string(i);
                // Odd numbers send the item before its companion, even numbers after it, so both
                // orders meet in one run. Each job gets its own copy of ad.
                if (i % 2) p.send(WriteJob{n, {'d'}, std::nullopt, {}});
                p.send(WriteJob{"__MACOSX/a/._f" + std::to_string(i), ad, std::nullopt, {}});
                if (!(i % 2)) p.send(WriteJob{n, {'d'}, std::nullopt, {}});
            }
            return {};
        });
        ASSERT_TRUE(out) << out.error().debug();
        for (int i = 0; i < 20; ++i) {
            const fs::path f = tmp / ("a/f" + std::to_string(i));
            if (merge)
                EXPECT_EQ(xattr(f, "com.example.tag"), "blue") << i;
            else
                EXPECT_EQ(read_file(tmp / ("__MACOSX/a/._f" + std::to_string(i))), ad);
        }
        // Merging leaves no trace of the folder; without merging it stays, with every companion
        // byte for byte as it was sent.
        EXPECT_EQ(fs::exists(tmp / "__MACOSX"), !merge);
        EXPECT_TRUE(out->warnings.empty());
    }
}

}  // namespace
}  // namespace ombix
