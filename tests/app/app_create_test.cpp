// The New Archive form and the create job without a display: typed volume
// sizes, the proposed name, the checks in their order, the split preset of
// unattended runs, the item whose replacement is asked about, when a refused
// job may be repeated, the panel's texts, counting the inputs, and the
// worker's body on real files read back by bsdtar.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/core/create_form.hpp"
#include "app/core/l10n.hpp"
#include "engine/create/staged.hpp"
#include "support/test_util.hpp"

namespace ombix::test {
namespace {

namespace cf = app::create_flow;
namespace msg = app::l10n::msg;

// The parser returns the size in bytes, or nullopt for text that is not a usable size. Zero counts
// as unusable, so a caller never gets a volume of 0 bytes.
TEST(VolumeSize, TypedSizes) {
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    };
    // A bare number means megabytes, so "250" is 250 * 1000000. Plain units are powers of 1000 and
    // those with an i powers of 1024: 1.5 GiB is 1.5 * 1073741824 = 1610612736. Comma and point
    // both mark the fraction. The last rows sit at the 64-bit limit: 18446744073709551615 bytes
    // still fits, one more does not, and 20000000 TB is 2 * 10^19, which is also too large.
    const Case cases[] = {
        {"250", 250000000},
        {" 250 ", 250000000},
        {"1.5 GB", 1500000000},
        {"1,5 gb", 1500000000},
        {"1,5 GiB", 1610612736},
        {"0.5 KiB", 512},
        {"2k", 2000},
        {"700 Mo", 700000000},
        {"3 octets", 3},
        {"2 \u0413\u0411", 2000000000},              // ГБ
        {"1 \u041c\u0438\u0411", 1048576},           // МиБ, lower-cased
        {"4 \u0431\u0430\u0439\u0442\u0430", 4},     // байта
        {"1 TiB", uint64_t{1} << 40},
        {".5 MB", 500000},
        {"5. MB", 5000000},
        {"\u00a0\u3000 10 mb\u2003", 10000000},    // Unicode blanks trimmed
        {"1.0000000000000000009 GB", 1000000000},  // past 18 fraction digits
        {"0.0000001 b", std::nullopt},               // truncates to nothing
        {"1.5.0 GB", std::nullopt},
        {"0 MB", std::nullopt},
        {"0", std::nullopt},
        {"12 parsecs", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"MB", std::nullopt},
        {"-5 MB", std::nullopt},
        {"18446744073709551615 b", UINT64_MAX},
        {"18446744073709551616 b", std::nullopt},
        {"18446744073709551615 k", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"20000000 TB", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cf::parse_volume_size(c.text), c.bytes) << '"' << c.text << '"';
}

// The name depends on what is on disk, because only a regular file loses its suffix. The files and
// folders must therefore exist before default_name is called.
TEST(CreateForm, ProposedName) {
    TempDir dir;
    fs::create_directories(dir / "Desktop" / "Photos");
    write_file(dir / "Desktop" / "report.pdf", std::string("x"));
    write_file(dir / "Desktop" / "data.tar.gz", std::string("x"));
    write_file(dir / "Desktop" / ".profile", std::string("x"));
    write_file(dir / "Desktop" / "notes", std::string("x"));
    fs::create_directories(dir / "Desktop" / "v1.2");
    const std::string d = (dir / "Desktop").string();
    struct Case {
        std::vector<std::string> inputs;
        std::string name;
    };
    // Only the last suffix goes, so data.tar.gz gives data.tar, and .profile gives an empty name
    // because all of it counts as suffix. Several inputs take the name of the folder they lie in.
    // Where that folder is the root, which has no name, or where there are no inputs, "Archive"
    // stands in.
    const Case cases[] = {
        {{d + "/report.pdf"}, "report"},
        {{d + "/data.tar.gz"}, "data.tar"},
        {{d + "/.profile"}, ""},
        {{d + "/notes"}, "notes"},
        {{d + "/Photos"}, "Photos"},
        {{d + "/Photos/"}, "Photos"},
        {{d + "/v1.2"}, "v1.2"},  // a folder keeps its dot
        {{d + "/gone.txt"}, "gone.txt"},  // not a regular file that stat sees
        {{d + "/report.pdf", d + "/notes"}, "Desktop"},
        {{"/report.pdf", "/notes"}, "Archive"},
        {{"/"}, "Archive"},
        {{}, "Archive"},
    };
    for (const Case& c : cases) EXPECT_EQ(cf::default_name(c.inputs), c.name) << c.inputs.size();
}

TEST(CreateForm, ChecksInTheirOrder) {
    struct Case {
        cf::FormValues v;
        std::variant<app::l10n::MessageId, cf::Checked> want;
    };
    // Sets only the fields that check_form is tested on; the level and the clutter switch keep
    // their defaults until the options test below changes them.
    auto form = [](std::string name, size_t format, std::string pw, std::string repeat, int split = 0,
                   std::string custom = {}) {
        cf::FormValues v;
        v.name = std::move(name);
        v.format = format;
        v.password = std::move(pw);
        v.repeat = std::move(repeat);
        v.split = split;
        v.custom_size = std::move(custom);
        return v;
    };
    // Rows with two mistakes fix the order: differing passwords come first, then a password with a
    // format other than ZIP, then the name, then the volume size. For example, "a/b" with format 1
    // and a password reports the password, not the slash. Split 6 reads the typed size and the
    // other presets ignore it, so 3 with "junk" is still 700000000; preset 5 is 2^32 - 1.
    const Case cases[] = {
        {form("a", 0, "x", "y"), msg::kThePasswordsAreNotThe},
        {form("a", 1, "x", "y"), msg::kThePasswordsAreNotThe},  // before the format is looked at
        {form("a", 1, "x", "x"), msg::kAPasswordNeedsTheZIP},
        {form("a/b", 1, "x", "x"), msg::kAPasswordNeedsTheZIP},
        {form("a/b", 0, "", ""), msg::kEnterANameWithout},
        {form("   ", 0, "", ""), msg::kEnterANameWithout},
        {form("", 0, "", "", 6, "x"), msg::kEnterANameWithout},
        {form("a", 0, "", "", 6, ""), msg::kEnterAVolumeSizeSuch},
        {form("a", 0, "", "", 6, "1.5.0 GB"), msg::kEnterAVolumeSizeSuch},
        {form("a", 0, "", "", -1, ""), msg::kEnterAVolumeSizeSuch},  // no selection
        {form("  My Files ", 0, "x", "x"), cf::Checked{"My Files", std::nullopt}},
        {form("a", 5, "", ""), cf::Checked{"a", std::nullopt}},
        {form("a", 0, "", "", 3, "junk"), cf::Checked{"a", 700000000}},
        {form("a", 0, "", "", 5), cf::Checked{"a", 4294967295}},
        {form("a", 0, "", "", 6, "250"), cf::Checked{"a", 250000000}},
    };
    for (const Case& c : cases) {
        auto got = cf::check_form(c.v);
        // Both variants must hold the same alternative before the std::get calls below, which
        // would otherwise throw.
        ASSERT_EQ(got.index(), c.want.index()) << c.v.name << " " << c.v.split;
        if (auto* id = std::get_if<app::l10n::MessageId>(&got)) {
            EXPECT_EQ(*id, std::get<app::l10n::MessageId>(c.want)) << c.v.name;
        } else {
            EXPECT_EQ(std::get<cf::Checked>(got).name, std::get<cf::Checked>(c.want).name);
            EXPECT_EQ(std::get<cf::Checked>(got).volume, std::get<cf::Checked>(c.want).volume);
        }
    }

    // The options follow the form.
    cf::FormValues v = form("a", 3, "", "", 1);
    v.level = 2;
    v.skip_clutter = false;
    // The volume size is taken from the checked result and not worked out again from the form, so
    // check_form has to run first. Format 3 maps to TarZst and level 2 to Best; the last argument
    // becomes replace.
    CreateOptions o = cf::options_for(v, cf::Checked{"a", 10000000}, true);
    EXPECT_EQ(o.format, ArchiveFormat::TarZst);
    EXPECT_EQ(o.level, LevelPreset::Best);
    EXPECT_EQ(o.split_size, 10000000u);
    EXPECT_FALSE(o.password);
    EXPECT_TRUE(o.replace);
    EXPECT_FALSE(o.skip_clutter);
    // The suffix comes from the format index, 0 for .zip and 4 for .tar.bz2, and is appended to
    // the name as it stands, blanks included.
    EXPECT_EQ(cf::archive_path("/d", "My Files", 0), fs::path("/d/My Files.zip"));
    EXPECT_EQ(cf::archive_path("/d", "x", 4), fs::path("/d/x.tar.bz2"));
}

TEST(CreateForm, SplitPresetOfUnattendedRuns) {
    struct Case {
        const char* value;
        int index;
        const char* text;
    };
    // The text is split at the first colon only, so "6:a:b" keeps "a:b". A first part that is not
    // a number, or is too large for one, gives index 0, and the text is still kept, as "x:9"
    // shows. A number that is no valid index, such as 42 or -1, selects 6, the entry with the
    // typed size.
    const Case cases[] = {
        {"3", 3, ""},       {"6:250 MB", 6, "250 MB"}, {"+2", 2, ""},  {"6:a:b", 6, "a:b"},
        {"", 0, ""},        {"-", 0, ""},               {"x:9", 0, "9"}, {"99999999999999999999", 0, ""},
        {"42:1 GB", 6, "1 GB"}, {"-1", 6, ""},
    };
    for (const Case& c : cases) {
        cf::SplitPreset p = cf::parse_split_preset(c.value);
        EXPECT_EQ(p.index, c.index) << c.value;
        EXPECT_EQ(p.text, c.text) << c.value;
    }
}

TEST(CreateForm, WhichExistingItemIsAskedAbout) {
    TempDir dir;
    fs::path archive = dir / "Name.zip";
    // The second argument says whether the archive will be split. Nothing exists yet, so there is
    // nothing to ask about.
    EXPECT_EQ(cf::existing_target(archive, true), std::nullopt);
    // A later volume alone is not asked about here; the job refuses it.
    write_file(dir / "Name.zip.003", std::string("3"));
    EXPECT_EQ(cf::existing_target(archive, true), std::nullopt);
    write_file(dir / "Name.zip.001", std::string("1"));
    EXPECT_EQ(cf::existing_target(archive, true), dir / "Name.zip.001");
    // The same folder gives another answer when the archive is not split, since a single file
    // called Name.zip does not collide with Name.zip.001.
    EXPECT_EQ(cf::existing_target(archive, false), std::nullopt);
    // A dangling link counts as existing.
    fs::create_symlink(dir / "nowhere", archive);
    // Name.zip.001 is still there as well, so this also shows that the plain archive name is
    // reported ahead of the first volume.
    EXPECT_EQ(cf::existing_target(archive, true), archive);
    EXPECT_EQ(cf::existing_target(archive, false), archive);
}

TEST(CreateJob, RepeatedOnlyForItsOwnExistingFiles) {
    const fs::path archive = "/d/Name.zip";
    // Builds the error with which a job refuses an existing file. The path it carries is what
    // is_existing_archive compares.
    auto exists = [](std::string path) {
        return EngineError::io(IoError(IoKind::AlreadyExists, "the archive already exists"), std::move(path));
    };
    struct Case {
        EngineError e;
        bool retry;
    };
    // A retry needs three things: the kind AlreadyExists, the same parent folder, and a name that
    // is the archive's own or that name plus a dot and digits only. Any number of digits from one
    // up will do, so .0001 passes while "Name.zip." and ".00a" do not. The wording of the message
    // plays no part, as the last row shows.
    const Case cases[] = {
        {exists("/d/Name.zip"), true},
        {exists("/d/Name.zip.003"), true},
        {exists("/d/Name.zip.0001"), true},
        {exists("/d/Name.zip."), false},
        {exists("/d/Name.zip.00a"), false},
        {exists("/d/Other.zip"), false},
        {exists("/e/Name.zip"), false},
        {exists("/d/sub/Name.zip"), false},
        {EngineError::io(IoError(IoKind::AlreadyExists, "x")), false},  // no path
        {EngineError::io(IoError(IoKind::PermissionDenied, "x"), "/d/Name.zip"), false},
        {EngineError::unsupported("the archive already exists"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(cf::is_existing_archive(c.e, archive), c.retry) << app::l10n::error_text(c.e);
    EXPECT_TRUE(cf::is_existing_archive(exists("Name.zip"), "Name.zip"));  // both without a parent
}

TEST(CreateJob, PanelTexts) {
    EXPECT_EQ(cf::panel_title("/d/My Files.zip"), "Creating My Files.zip");
    // The percentage is output over input, 10 MB of 40 MB = 25 %, and the seconds are rounded to
    // one decimal, so 2.04 becomes 2.0.
    EXPECT_EQ(cf::done_text(40000000, 10000000, 2.04, 1), "Done: 40 MB \u2192 10 MB (25 %) in 2.0 s.");
    // With nothing read there is no ratio to compute, so 0 % is shown instead of dividing by zero.
    EXPECT_EQ(cf::done_text(0, 22, 0.26, 1), "Done: Zero KB \u2192 22 bytes (0 %) in 0.3 s.");
    EXPECT_EQ(cf::done_text(3000, 1000, 1, 3), "Done: 3 KB \u2192 1 KB (33 %) in 1.0 s. Split into 3 volumes.");
    // The rate is the bytes so far over the seconds: 12 MB / 2 = 6 MB/s. The total appears only
    // when the flag says it is known.
    EXPECT_EQ(cf::progress_text(12000000, true, 40000000, 2), "12 MB of 40 MB \u2014 6 MB/s");
    // Zero elapsed time must not divide by zero. The expected 5 MB/s is what 5000 bytes give over
    // one millisecond.
    EXPECT_EQ(cf::progress_text(5000, false, 0, 0), "5 KB \u2014 5 MB/s");
    std::vector<std::string> lines;
    for (int i = 0; i < 25; ++i) lines.push_back("/in/f" + std::to_string(i) + ": not a regular file");
    std::string shown = cf::left_out_text(lines);
    // At most 20 of the 25 lines are shown, which makes 19 line breaks between them; the last one
    // is therefore f19.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 19);
    EXPECT_TRUE(shown.ends_with("/in/f19: not a regular file"));
    // The error's own sentence, then its detail on the next line.
    EXPECT_EQ(cf::failure_text(EngineError::unsupported("nothing to add")),
              "Could not create the archive: " + app::l10n::error_text(EngineError::unsupported("nothing to add")));
    EXPECT_TRUE(cf::failure_text(EngineError::unsupported("nothing to add")).ends_with("\nnothing to add"));
}

TEST(CreateForm, CountsWhatItCanSee) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    write_file(dir / "a" / "one", std::string(1000, 'x'));
    write_file(dir / "a" / "b" / "two", std::string(24, 'x'));
    fs::create_symlink("one", dir / "a" / "link");
    CancelFlag cancel;
    // The missing input is skipped without an error. Folders are walked but not counted
    // themselves, so the three files are one, two and the link.
    cf::Count c = cf::count_inputs({(dir / "a").string(), (dir / "missing").string()}, cancel);
    EXPECT_EQ(c.files, 3u);
    // A link's size is the length of its target, here the 3 characters of "one"; following it
    // would have added 1000 instead.
    EXPECT_EQ(c.bytes, 1024u + 3u);  // the link counts its own size
    EXPECT_EQ(cf::count_text(c), "3 files, 1 KB");
    cancel.cancel();
    // With the flag already set the count stops before the first file, so a cancelled count is
    // incomplete and must not be shown as a total.
    EXPECT_EQ(cf::count_inputs({(dir / "a").string()}, cancel).files, 0u);
}

TEST(CreateJob, WorkerWritesReadableArchives) {
    OMBIX_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    fs::create_directories(dir / "in" / "sub");
    write_file(dir / "in" / "sub" / "a.txt", std::string(5000, 'a'));
    write_file(dir / "in" / "b.bin", random_bytes(3000));
    for (const char* name : {"out.zip", "out.tar.zst"}) {
        CreateOptions o;
        // The job takes its format from the options, so it has to be chosen here to match the
        // suffix of the name.
        o.format = std::string_view(name).ends_with("zip") ? ArchiveFormat::Zip : ArchiveFormat::TarZst;
        CancelFlag cancel;
        cf::Outcome out = cf::run_create(dir / name, {(dir / "in").string()}, o, cancel, nullptr);
        ASSERT_TRUE(out.result) << app::l10n::error_text(out.result.error());
        EXPECT_EQ(out.result->outputs, std::vector<fs::path>{dir / name});
        // 5000 bytes of a.txt and 3000 of b.bin; the folders add nothing.
        EXPECT_EQ(out.result->bytes_read, 8000u);
        fs::create_directories(dir / (std::string(name) + ".x"));
        run("bsdtar -xf " + sh_quote((dir / name).string()) + " -C " + sh_quote((dir / (std::string(name) + ".x")).string()));
        EXPECT_EQ(read_text(dir / (std::string(name) + ".x") / "in" / "sub" / "a.txt"), std::string(5000, 'a'));
    }
    // Split: volumes named .001, .002 ... that join into the archive.
    CancelFlag none;
    CreateOptions split;
    // The two files alone are 8000 bytes and tar adds its headers, so volumes of 4000 bytes must
    // give more than one. The ASSERT_GE below guards the access to outputs[1].
    split.split_size = 4000;
    split.format = ArchiveFormat::Tar;
    cf::Outcome parts = cf::run_create(dir / "parts.tar", {(dir / "in").string()}, split, none, nullptr);
    ASSERT_TRUE(parts.result) << app::l10n::error_text(parts.result.error());
    ASSERT_GE(parts.result->outputs.size(), 2u);
    EXPECT_EQ(parts.result->outputs[1], dir / "parts.tar.002");
    EXPECT_EQ(parts.result->outputs[0], dir / "parts.tar.001");
    // The shell expands the pattern in sorted order, so cat joins the volumes as .001, .002 and so
    // on. Exactly one line naming a.txt shows that the joined stream is a readable archive.
    EXPECT_EQ(run("cat " + sh_quote((dir / "parts.tar").string()) + ".0* | bsdtar -tf - | grep -c a.txt").output, "1\n");
    EXPECT_TRUE(cf::done_text(8000, 12288, 1, parts.result->outputs.size()).ends_with(
        "Split into " + std::to_string(parts.result->outputs.size()) + " volumes."));

    // Without replace an existing archive is refused with its own path, so
    // the form can ask; a cancelled job leaves nothing.
    CancelFlag cancel;
    CreateOptions o;
    // out.zip is left over from the loop above, so this part relies on running after it. The flag
    // is not set yet, which means that the failure can only come from the existing file.
    cf::Outcome again = cf::run_create(dir / "out.zip", {(dir / "in").string()}, o, cancel, nullptr);
    ASSERT_FALSE(again.result);
    EXPECT_TRUE(cf::is_existing_archive(again.result.error(), dir / "out.zip"));
    // The flag is set before the job starts, and new.zip does not exist yet, so the error must be
    // the cancellation and not a refusal.
    cancel.cancel();
    cf::Outcome cancelled = cf::run_create(dir / "new.zip", {(dir / "in").string()}, o, cancel, nullptr);
    ASSERT_FALSE(cancelled.result);
    EXPECT_TRUE(cancelled.result.error().is(EngineError::Kind::Cancelled));
    EXPECT_FALSE(fs::exists(dir / "new.zip"));
    // Covers every job of this test at once: the finished ones, the split one, the refused one and
    // the cancelled one all wrote, or would have written, into this folder.
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace ombix::test
