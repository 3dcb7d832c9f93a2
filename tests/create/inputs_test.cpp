// Gathering inputs: walk order, top-level names that fold alike, the same
// item twice, clutter, non-regular files, links, excluded identities and a
// folder loop made by a bind mount.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/create/inputs.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs small folder trees through the input walk and compares the names, warnings and byte total
// that come back. Most tests call gather, which takes the whole list at once and then repeats the
// walk through gather_fed, pulling items one by one; the two results must agree, so a tree has to
// stay unchanged until gather returns. The last tests drive WalkFeed and InputFileReader directly,
// sharing a CancelFlag through Progress to stop them.
std::vector<std::string> names(const std::vector<InputItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

// What one walk left behind, in a shape both routes can fill. Names are filled only on success and
// error only on failure, while warnings and total are copied either way.
struct Gathered {
    std::vector<std::string> names;
    std::vector<std::string> warnings;
    uint64_t total = 0;
    std::optional<EngineError> error;
};

// The same walk taken as a feed, as a tar's writer takes it.
Gathered gather_fed(const std::vector<fs::path>& inputs, bool skip_clutter,
                    const std::vector<FileIdentity>& excluded) {
    CancelFlag c;
    Progress p(c);
    CreateOutcome o;
    Gathered g;
    auto feed = WalkFeed::start(inputs, excluded, skip_clutter, p, o);
    if (feed) {
        while (const InputItem* i = (*feed)->next()) g.names.push_back(i->name);
        (*feed)->finish(o);
    } else {
        g.error = feed.error();
    }
    // Read only after finish has had the outcome, since the walk's warnings are not complete
    // before that.
    g.warnings = o.warnings;
    g.total = p.total();
    return g;
}

// gather_inputs, checked against the same walk as a feed.
Gathered gather(const std::vector<fs::path>& inputs, bool skip_clutter = false,
                const std::vector<FileIdentity>& excluded = {}) {
    CancelFlag c;
    Progress p(c);
    CreateOutcome o;
    Gathered g;
    auto r = create::gather_inputs(inputs, excluded, skip_clutter, p, o);
    if (r) g.names = names(*r);
    else g.error = r.error();
    g.warnings = o.warnings;
    g.total = p.total();

    // The second walk gets the same arguments but its own Progress and outcome, so neither run
    // adds to the other's warnings or total.
    Gathered fed = gather_fed(inputs, skip_clutter, excluded);
    EXPECT_EQ(fed.names, g.names);
    EXPECT_EQ(fed.warnings, g.warnings);
    EXPECT_EQ(fed.error.has_value(), g.error.has_value());
    // After a failure the totals are not compared; the two routes only have to agree that there
    // was an error.
    if (!g.error) {
        EXPECT_EQ(fed.total, g.total);
    }
    return g;
}

// B sorts before a because 0x42 is below 0x61. Contents follow their folder directly, so a/a/x
// precedes a/a.txt, although a plain sort of the full paths would put '.' before '/'. The total is
// 2 + 1 + 2 + 3 = 8 bytes; folders add nothing.
TEST(WalkInputs, InputOrderThenContentsInByteOrderDepthFirst) {
    TempDir d;
    test::write_file(d / "b", std::string("bb"));
    test::write_file(d / "a/B", std::string("1"));
    test::write_file(d / "a/a/x", std::string("22"));
    test::write_file(d / "a/a.txt", std::string("333"));
    auto g = gather({d / "b", d / "a"});
    EXPECT_EQ(g.names, (std::vector<std::string>{"b", "a", "a/B", "a/a", "a/a/x", "a/a.txt"}));
    EXPECT_EQ(g.total, 8u);
}

TEST(GatherInputs, TopLevelNamesThatFoldAlikeAreRenamed) {
    struct Case {
        std::vector<std::string> inputs;  // each in its own folder
        std::vector<std::string> want;
    };
    // The number goes before the last extension, and a leading dot does not start one. In the last
    // case A skips 2 and becomes "A 3", because "a 2" is the name of a later input: names given by
    // the user are reserved before numbers are handed out.
    const Case cases[] = {
        {{"Photos", "photos", "photos"}, {"Photos", "photos 2", "photos 3"}},
        {{"report.pdf", "REPORT.pdf"}, {"report.pdf", "REPORT 2.pdf"}},
        {{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar 2.gz"}},
        {{".profile", ".profile"}, {".profile", ".profile 2"}},
        {{"notes.", "notes."}, {"notes.", "notes 2."}},
        {{"a", "A", "a 2"}, {"a", "A 3", "a 2"}},
    };
    for (const Case& c : cases) {
        TempDir d;
        std::vector<fs::path> inputs;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            // The index folder lets one case hold the same file name several times.
            fs::path p = d / std::to_string(i) / c.inputs[i];
            test::write_file(p, std::string("x"));
            inputs.push_back(p);
        }
        EXPECT_EQ(gather(inputs).names, c.want) << c.inputs[1];
    }

    // Folder contents follow their folder's new name.
    TempDir d;
    test::write_file(d / "1/Photos/p.jpg", std::string("x"));
    test::write_file(d / "2/photos/q.jpg", std::string("y"));
    EXPECT_EQ(gather({d / "1/Photos", d / "2/photos"}).names,
              (std::vector<std::string>{"Photos", "Photos/p.jpg", "photos 2", "photos 2/q.jpg"}));
}

// The second path spells the same folder differently, so comparing the given strings would miss it
// and store the contents again as "f 2". The repeat is dropped without a warning.
TEST(GatherInputs, TheSameFolderTwiceIsStoredOnce) {
    TempDir d;
    test::write_file(d / "f/x", std::string("x"));
    auto g = gather({d / "f", d / "f/../f"});
    EXPECT_EQ(g.names, (std::vector<std::string>{"f", "f/x"}));
    EXPECT_TRUE(g.warnings.empty());
}

// Only a leading "._" counts, so x._y stays, and Icon is clutter only with its trailing carriage
// return. The folder sub is kept although its one file is skipped. Unfiltered, that makes t, six
// files, sub and sub/.DS_Store: nine names.
TEST(WalkInputs, ClutterIsSkippedOnlyWhenAsked) {
    TempDir d;
    for (const char* n : {".DS_Store", "._photo.jpg", "._", "Icon", "x._y", "sub/.DS_Store", "Icon\r"})
        test::write_file(d / "t" / n, std::string("x"));
    EXPECT_EQ(gather({d / "t"}, true).names, (std::vector<std::string>{"t", "t/Icon", "t/sub", "t/x._y"}));
    EXPECT_EQ(gather({d / "t"}, false).names.size(), 9u);
}

TEST(WalkInputs, ProblemsBecomeWarningsAndLinksAreStoredAsLinks) {
    TempDir d;
    test::write_file(d / "real/f", std::string("x"));
    fs::create_directory_symlink(d / "real", d / "link");
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    // One usable input is enough for success: the other three turn into warnings. The link points
    // to a folder but yields a single item, with no link/f below it.
    auto g = gather({d / "missing", "/", d / "pipe", d / "link"});
    EXPECT_EQ(g.names, std::vector<std::string>{"link"});
    ASSERT_EQ(g.warnings.size(), 3u);
    EXPECT_EQ(g.warnings[0], "/: has no name to add it under");  // named before the walk
    EXPECT_EQ(g.warnings[1], (d / "missing").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(g.warnings[2], (d / "pipe").string() + ": not a regular file");

    // The same missing path as before, but now nothing is left to add, so the warning is joined by
    // an error.
    auto none = gather({d / "missing"});
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->text(), "unsupported: nothing to add (all inputs missing or skipped)");
}

TEST(WalkInputs, DotTakesTheFolderNameAndExcludedFilesStayOut) {
    TempDir d;
    test::write_file(d / "proj/keep", std::string("x"));
    test::write_file(d / "proj/Backup.zip", std::string("old"));
    // The exclusion is handed over as an identity, not as a path, so it does not depend on how the
    // walk spells its way to the file.
    auto id = create::identity_of(d / "proj/Backup.zip");
    ASSERT_TRUE(id);
    auto g = gather({d / "proj" / "."}, false, {*id});
    EXPECT_EQ(g.names, (std::vector<std::string>{"proj", "proj/keep"}));
}

TEST(WalkInputs, AFolderLoopIsCut) {
    TempDir d;
    test::write_file(d / "top/f", std::string("x"));
    fs::create_directory(d / "top/loop");
    // The bind mount makes top/loop the same folder as top, which a symbolic link could not do
    // here, as links are stored and not followed.
    if (::mount((d / "top").c_str(), (d / "top/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts need privileges";
    // The mount is undone before the checks below, so a failing assertion cannot leave it behind
    // in the temporary folder.
    auto g = gather({d / "top"});
    ::umount2((d / "top/loop").c_str(), MNT_DETACH);
    EXPECT_EQ(g.names, (std::vector<std::string>{"top", "top/f"}));
    ASSERT_EQ(g.warnings.size(), 1u);
    EXPECT_EQ(g.warnings[0], (d / "top/loop").string() + ": is a folder inside itself (a folder loop)");
}

TEST(WalkFeed, WalkWarningsComeBeforeTheWritersAndAnEarlyStopEndsTheWalk) {
    TempDir d;
    for (int i = 0; i < 2000; ++i) test::write_file(d / "t" / ("f" + std::to_string(i)), std::string("x"));
    CancelFlag c;
    Progress p(c);
    CreateOutcome o;
    // A warning already present shows that the walk's own are placed after it.
    o.warnings = {"before"};
    auto feed = WalkFeed::start({d / "missing", d / "t"}, {}, false, p, o);
    ASSERT_TRUE(feed);
    // The missing input yields no item, so the first one comes from t. Taking just one of about
    // 2000 leaves the feed far from its end.
    ASSERT_NE((*feed)->next(), nullptr);
    o.warnings.push_back("writer");
    (*feed)->finish(o);  // ends the walk, part way or not
    EXPECT_EQ(o.warnings, (std::vector<std::string>{
                              "before", (d / "missing").string() + ": No such file or directory (os error 2)",
                              "writer"}));

    // Cancelled before it starts: the feed ends at once, with no total.
    CancelFlag cancel;
    Progress cancelled(cancel);
    // Cancelling does not make start fail; it shows as a feed whose next returns null.
    cancel.cancel();
    CreateOutcome o2;
    auto stopped = WalkFeed::start({d / "t"}, {}, false, cancelled, o2);
    ASSERT_TRUE(stopped);
    while ((*stopped)->next()) {
    }
    EXPECT_EQ(cancelled.total(), Progress::kNoTotal);
}

// Reads of every size in any order, direct or through the buffer, give the
// file's bytes in order and count each byte once.
TEST(InputFileReader, MixedReadSizesGiveTheFileInOrder) {
    TempDir d;
    // The odd 777 bytes make the last piece a short one.
    std::string data(3 * InputFileReader::kCapacity + 777, '\0');
    // The i / 4096 term shifts the pattern from one 4096-byte stretch to the next: byte 0 is 0,
    // byte 4096 is 1. Swapped or repeated stretches therefore show up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 4096) % 256);
    test::write_file(d / "f", data);
    const size_t K = 1024, M = InputFileReader::kCapacity;
    const std::vector<std::vector<size_t>> plans = {
        {M},                       // whole pieces, all direct
        {10, 10, 64 * K, 5, M},    // buffered, then large ones draining the buffer first
        {100 * K, 7, 3 * M},       // direct, buffered, then the rest
        {1, 64 * K - 1, 64 * K},   // just under and at the direct size
    };
    for (const auto& plan : plans) {
        CancelFlag c;
        Progress p(c);
        auto r = InputFileReader::open(d / "f", p);
        ASSERT_TRUE(r);
        std::string got;
        // Normally ended by a read of 0 bytes. The bound stops a reader that hands out more than
        // the file holds.
        for (size_t i = 0; got.size() < data.size() + 1; ++i) {
            // The last size of a plan repeats: {10, 10, 64 * K, 5, M} reads M bytes from the fifth
            // call on.
            std::vector<uint8_t> buf(plan[std::min(i, plan.size() - 1)]);
            auto n = (*r)->read(buf);
            ASSERT_TRUE(n);
            if (*n == 0) break;
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        EXPECT_TRUE(got == data) << plan.size();
        EXPECT_EQ(p.done(), data.size());
    }
}

TEST(InputFileReader, CancelStopsTheNextRead) {
    TempDir d;
    test::write_file(d / "f", std::string(10, 'x'));
    CancelFlag c;
    Progress p(c);
    auto r = InputFileReader::open(d / "f", p);
    ASSERT_TRUE(r);
    std::vector<uint8_t> buf(4);
    EXPECT_EQ((*r)->read(buf).value_or(0), 4u);
    // Progress counts the 4 bytes handed out, not the 10 that a buffer could have read ahead.
    EXPECT_EQ(p.done(), 4u);
    c.cancel();
    auto n = (*r)->read(buf);
    ASSERT_FALSE(n);
    // The reader returns an I/O error that carries the engine's one, so the pointer is checked
    // before use.
    ASSERT_NE(EngineError::carried(n.error()), nullptr);
    EXPECT_TRUE(EngineError::carried(n.error())->is(EngineError::Kind::Cancelled));
}

}  // namespace
}  // namespace ombix
