// Opening disc images: cue sheets, Nero footers and chunk lists, MDS
// descriptors and their data files, and the shared fixtures of each kind.
#include <gtest/gtest.h>

#include "engine/base/bytes.hpp"
#include "engine/formats/cdimage/image_open.hpp"
#include "formats/cdimage/disc_builder.hpp"

namespace ombix {
namespace {

using cdimage::ImageSpec;
using cdimage::open_image;
using cdimage::SectorLayout;
using test::TempDir;
namespace fs = std::filesystem;

// Turns a path relative to the fixtures folder into a full one; whether the file exists is left to
// OMBIX_NEED_FIXTURE in the tests.
fs::path fixture(const std::string& rel) { return test::fixtures_dir() / rel; }

// The source of every synthetic disc fixture: README.TXT, dir/numbers.txt,
// dir/sub/hello.txt.
std::vector<uint8_t> disc_iso() { return test::read_file(fixture("iso/synth/disc.iso")); }

// Mounts the spec and checks the listing against disc.iso, so a wrong layout or offset shows up
// even when opening succeeded. The size of the map is checked first because m[...] adds a missing
// path as an empty entry. A failed ASSERT leaves this helper only; the calling test goes on.
void expect_disc_listing(const ImageSpec& spec) {
    auto cat = test::mount(spec);
    ASSERT_TRUE(cat) << cat.error().text();
    auto m = test::by_path(cat->entries);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m["README.TXT"].size, 25u);
    EXPECT_EQ(m["dir/numbers.txt"].size, 8893u);
    EXPECT_EQ(m["dir/sub/hello.txt"].size, 15u);
    EXPECT_EQ(m["dir/sub"].kind, EntryKind::Folder);
}

// Each call overwrites disc.cue, so one folder serves many sheets. The sheet is read as a cue
// sheet although the format passed is Iso.
Result<ImageSpec> cue(const fs::path& dir, const std::string& text) {
    test::write_file(dir / "disc.cue", text);
    return open_image(dir / "disc.cue", ArchiveFormat::Iso);
}

TEST(CueSheet, TracksAndTimesGiveLayoutAndOffset) {
    TempDir dir;
    // The data file has to exist for its name to resolve, but 16 bytes will do: layout and offset
    // come from the text of the sheet.
    test::write_file(dir / "disc.bin", std::vector<uint8_t>(16));
    // Times are minutes:seconds:frames with 75 frames a second, so 00:02:00 is frame 150 and gives
    // 150 * 2352 = 352800. A time with two fields counts as 0, and a plus sign is accepted. In the
    // mixed disc, 00:10:00 is frame 750, so 750 * 2352 bytes of audio come before 150 pregap
    // sectors of 2048, 2071200 in all. The last case has a byte order mark, tabs and a no-break
    // space around the words.
    struct Case {
        const char* text;
        SectorLayout layout;
        uint64_t offset;
    } cases[] = {
        {"FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:02:00\n", SectorLayout::Mode1, 352800},
        {"file disc.bin binary\r\ntrack 01 mode2/2352\r\nindex 01 00:00:05\r\n", SectorLayout::Mode2Form1, 5 * 2352},
        {"FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:02\n", SectorLayout::Plain, 0},
        {"FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:10\n", SectorLayout::Plain, 10 * 2048},
        {"FILE \"disc.bin\" BINARY\nTRACK 01 MODE2/2336\nINDEX 01 +00:00:01\n", SectorLayout::Mode2Cooked, 2336},
        // The first file holds only audio; the FILE line starts afresh.
        {"FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE \"disc.bin\" BINARY\nTRACK 02 MODE1/2352\n"
         "INDEX 01 00:00:00\n",
         SectorLayout::Mode1, 0},
        // Audio sectors before the data track in one file are 2352 bytes;
        // the data track's own pregap counts in its own sector size.
        {"FILE \"disc.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:04:00\n"
         "TRACK 03 MODE1/2048\nINDEX 00 00:10:00\nINDEX 01 00:12:00\n",
         SectorLayout::Plain, 750 * 2352 + 150 * 2048},
        {"\xEF\xBB\xBF  FILE \"disc.bin\" BINARY \n\n\tTRACK 01 MODE1/2352\u00A0\n INDEX 01 00:00:01\n",
         SectorLayout::Mode1, 2352},
    };
    for (const Case& c : cases) {
        auto spec = cue(dir.path(), c.text);
        ASSERT_TRUE(spec) << c.text << spec.error().text();
        EXPECT_EQ(spec->path, dir / "disc.bin") << c.text;
        EXPECT_EQ(spec->layout, c.layout) << c.text;
        EXPECT_EQ(spec->data_offset, c.offset) << c.text;
    }
}

TEST(CueSheet, RefusesWhatItCannotRead) {
    TempDir dir;
    // The audio case is refused though a.bin was never written, so the missing track is reported
    // ahead of the missing file. Dropping the folder from x/.. leaves .. as the name, which must
    // not be taken for a file. The last text is one byte over 1 MiB.
    struct Case {
        std::string text;
        EngineError error;
    } cases[] = {
        {"FILE \"a.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         EngineError::unsupported("no data track in the cue sheet (audio CD?)")},
        {"FILE \"..\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
         EngineError::corrupt("bad FILE line in the cue sheet")},
        {"FILE \"x/..\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
         EngineError::corrupt("bad FILE line in the cue sheet")},
        {std::string(1u << 20, ' ') + "x", EngineError::unsupported("not a cue sheet: the file is larger than 1 MiB")},
    };
    for (const Case& c : cases) {
        auto spec = cue(dir.path(), c.text);
        ASSERT_FALSE(spec);
        EXPECT_EQ(spec.error(), c.error);
    }
    // Exactly 1 MiB is still read.
    std::string text = "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n";
    // Padded with spaces to 1048576 bytes, which sets the limit from the other side: the case
    // above fails with one byte more.
    text.resize(1u << 20, ' ');
    test::write_file(dir / "disc.bin", std::vector<uint8_t>(16));
    EXPECT_TRUE(cue(dir.path(), text));
}

TEST(CueSheet, FileNamesResolveBesideTheCueSheet) {
    TempDir dir;
    // A Windows path: the backslashes are part of the one name looked for.
    auto spec = cue(dir.path(), "FILE \"C:\\discs\\disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
    ASSERT_FALSE(spec);
    // The error is about a file that is not there, and its path shows where the name was looked
    // for: beside the sheet, with the backslashes kept.
    EXPECT_TRUE(spec.error().is(EngineError::Kind::Io));
    EXPECT_EQ(spec.error().path(), (dir / "C:\\discs\\disc.bin").string());
    // Folders named in the FILE line are ignored; the case may differ.
    test::write_file(dir / "Disc.Bin", std::vector<uint8_t>(16));
    // Two differences at once: the folder sub does not exist and is dropped, and DISC.BIN matches
    // Disc.Bin. The spec carries the name as spelled on disk.
    spec = cue(dir.path(), "FILE \"sub/DISC.BIN\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(spec->path, dir / "Disc.Bin");
    // Windows-1252 text: the accented name is looked for in UTF-8.
    test::write_file(dir / "caf\xC3\xA9.bin", std::vector<uint8_t>(16));
    // The byte E9 followed by a dot is not valid UTF-8, so the sheet cannot be taken as such. Read
    // as Windows-1252 it is the letter stored on disk as C3 A9.
    spec = cue(dir.path(), "FILE \"caf\xE9.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(spec->path, dir / "caf\xC3\xA9.bin");
}

TEST(CueSheet, SharedFixturesList) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir());
    for (const char* p : {"cue/libcdio/isofs-m1.cue", "cue/synth/mode1/disc.cue", "cue/synth/mode2/disc.cue",
                          "cue/synth/mode2-2336/disc.cue"}) {
        SCOPED_TRACE(p);
        auto spec = open_image(fixture(p), ArchiveFormat::Bin);
        ASSERT_TRUE(spec) << spec.error().text();
        auto cat = test::mount(*spec);
        ASSERT_TRUE(cat) << cat.error().text();
        EXPECT_FALSE(cat->entries.empty());
        // The synth images were made from disc.iso, so their listing is known; of the other image
        // it is only required that it lists something.
        if (std::string_view(p).find("synth") != std::string_view::npos) expect_disc_listing(*spec);
    }
}

// A Nero image: the tracks' bytes one after another, then the chunk list
// and the footer.
struct NeroTrack {
    // Written into the track's record as it is. It need not fit the data: one case below gives
    // mode 0 to raw sectors on purpose.
    uint8_t mode;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> nero(const std::vector<NeroTrack>& tracks, bool ner5) {
    // The tracks must come first, as each record needs its track's offset and the footer needs the
    // offset of the list. Numbers are big-endian. With ner5 offsets and lengths take 64 bits,
    // without it 32.
    std::vector<uint8_t> file;
    std::vector<uint8_t> etn;
    // Writes the low 32 bits of x, highest byte first; higher bits are dropped. A 64-bit value
    // therefore takes two calls, first with x >> 32 and then with x.
    auto put32 = [](std::vector<uint8_t>& v, uint64_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
    };
    for (const NeroTrack& t : tracks) {
        const uint64_t start = file.size();
        file.insert(file.end(), t.data.begin(), t.data.end());
        std::vector<uint8_t> rec;
        if (ner5) {  // ETN2: u64 start, u64 length, mode at 19
            // Start and length fill 16 bytes; resize then pads the record with zeros to 32, so
            // byte 19 exists before the mode goes in. The upper half of the length is written as
            // 0, which holds for tracks below 4 GiB.
            put32(rec, start >> 32), put32(rec, start), put32(rec, 0), put32(rec, t.data.size());
            rec.resize(32);
            rec[19] = t.mode;
        } else {  // ETNF: u32 start, u32 length, mode at 11
            // The same in the short form: 8 bytes of numbers, padded to 20, with the mode at 11.
            put32(rec, start), put32(rec, t.data.size());
            rec.resize(20);
            rec[11] = t.mode;
        }
        etn.insert(etn.end(), rec.begin(), rec.end());
    }
    // The list begins right after the last track. This is the offset the footer gives, and
    // DamagedFootersAndAudioDiscsAreRefused relies on it to find the chunk's length.
    const uint64_t list = file.size();
    std::string id = ner5 ? "ETN2" : "ETNF";
    file.insert(file.end(), id.begin(), id.end());
    // The length covers the records without the 8 bytes of name and length: two tracks give 64 for
    // ETN2 and 40 for ETNF.
    put32(file, etn.size());
    file.insert(file.end(), etn.begin(), etn.end());
    // An empty chunk that closes the list.
    for (char c : std::string("END!")) file.push_back(static_cast<uint8_t>(c));
    put32(file, 0);
    // The footer ends the file and is found from there: 12 bytes with NER5, 8 with NERO.
    if (ner5) {
        for (char c : std::string("NER5")) file.push_back(static_cast<uint8_t>(c));
        put32(file, list >> 32), put32(file, list);
    } else {
        for (char c : std::string("NERO")) file.push_back(static_cast<uint8_t>(c));
        put32(file, list);
    }
    return file;
}

TEST(NeroImage, TheFirstDataTrackWithAFileSystemIsTaken) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "iso/synth/disc.iso");
    TempDir dir;
    const auto iso = disc_iso();
    // Twenty raw sectors, 47040 bytes. Put in front, they move the data track to that offset, so a
    // reader that starts at 0 or takes the first track fails.
    const std::vector<uint8_t> audio(2352 * 20, 0x11);
    struct Case {
        std::vector<NeroTrack> tracks;
        bool ner5;
        SectorLayout layout;
    } cases[] = {
        {{{0, iso}}, false, SectorLayout::Plain},
        {{{7, audio}, {5, test::to_raw(iso, SectorLayout::Mode1)}}, true, SectorLayout::Mode1},
        {{{3, test::to_raw(iso, SectorLayout::Mode2Cooked)}}, false, SectorLayout::Mode2Cooked},
        // The mode says 2048-byte sectors but the data is raw: the sniffed
        // layout is probed next.
        {{{0, test::to_raw(iso, SectorLayout::Mode2Form1)}}, true, SectorLayout::Mode2Form1},
        {{{16, audio}, {15, test::to_raw(iso, SectorLayout::Mode2Sub)}}, false, SectorLayout::Mode2Sub},
    };
    for (const Case& c : cases) {
        test::write_file(dir / "x.nrg", nero(c.tracks, c.ner5));
        auto spec = open_image(dir / "x.nrg", ArchiveFormat::Nrg);
        ASSERT_TRUE(spec) << spec.error().text();
        EXPECT_EQ(spec->layout, c.layout);
        EXPECT_EQ(spec->format, ArchiveFormat::Nrg);
        // With two tracks the data follows the audio, so its offset is the size of the first
        // track; a single track starts at 0.
        EXPECT_EQ(spec->data_offset, c.tracks.size() == 2 ? c.tracks[0].data.size() : 0u);
        expect_disc_listing(*spec);
    }
}

TEST(NeroImage, DamagedFootersAndAudioDiscsAreRefused) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "nrg/libcdio-p1.nrg");
    TempDir dir;
    auto open_bytes = [&](const std::vector<uint8_t>& b) {
        test::write_file(dir / "x.nrg", b);
        return open_image(dir / "x.nrg", ArchiveFormat::Nrg);
    };
    // 11 bytes are one short of a NER5 footer. The 100 zero bytes below are long enough but carry
    // neither name, so they get the other error.
    EXPECT_EQ(open_bytes(std::vector<uint8_t>(11)).error(),
              EngineError::corrupt("not a Nero image: the file is too short"));
    EXPECT_EQ(open_bytes(std::vector<uint8_t>(100)).error(),
              EngineError::corrupt("not a Nero image: no NER5 or NERO footer"));
    auto bad_offset = nero({{0, disc_iso()}}, false);
    // The last four bytes are the offset of the chunk list, highest first. Setting the lower three
    // to FF makes it at least 16777215, past the end of the file.
    bad_offset[bad_offset.size() - 1] = 0xFF, bad_offset[bad_offset.size() - 2] = 0xFF;
    bad_offset[bad_offset.size() - 3] = 0xFF;
    EXPECT_EQ(open_bytes(bad_offset).error(), EngineError::corrupt("Nero image: bad chunk list offset"));
    auto long_chunk = nero({{0, disc_iso()}}, true);
    // The list starts at the size of disc.iso and the name takes 4 bytes, so this is the highest
    // byte of the length: 32 becomes 0x7F000020, far more than the list holds.
    long_chunk[disc_iso().size() + 4] = 0x7F;  // ETN2 length
    EXPECT_EQ(open_bytes(long_chunk).error(), EngineError::corrupt("Nero image: chunk past the end of the list"));
    const EngineError audio_cd =
        EngineError::unsupported("no data track with a file system in the Nero image (audio CD?)");
    // A well-formed image whose one track is audio is unsupported rather than corrupt; the fixture
    // below must give the same error.
    EXPECT_EQ(open_bytes(nero({{7, std::vector<uint8_t>(2352 * 20, 1)}}, true)).error(), audio_cd);
    EXPECT_EQ(open_image(fixture("nrg/libcdio-p1.nrg"), ArchiveFormat::Nrg).error(), audio_cd);
}

TEST(NeroImage, SharedFixturesList) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "nrg/libcdio-videocd.nrg");
    for (const char* p : {"nrg/synth/disc-ner5.nrg", "nrg/synth/disc-nero.nrg"}) {
        auto spec = open_image(fixture(p), ArchiveFormat::Nrg);
        ASSERT_TRUE(spec) << p << spec.error().text();
        expect_disc_listing(*spec);
    }
    // Opening succeeds because the data track has a file system. The extent past the end is found
    // only when the catalogue is built, so the two steps are checked apart.
    auto spec = open_image(fixture("nrg/libcdio-videocd.nrg"), ArchiveFormat::Nrg);
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(spec->layout, SectorLayout::Mode2Cooked);
    // Its MPEG files lie in the later tracks, beyond the data track read.
    auto cat = test::mount(*spec);
    ASSERT_FALSE(cat);
    EXPECT_EQ(cat.error(), EngineError::corrupt("MPEG2/AVSEQ03.MPG: data reaches past the end of the image"));
}

// An MDS v1 descriptor with one session and one data track.
std::vector<uint8_t> mds(const std::string& name, uint16_t sector_size, uint64_t start, bool wide = false) {
    // Fixed places in 512 zero bytes: session at 0x58, two track blocks of 80 bytes from 0x70, the
    // file name's record at 0x180 and the name at 0x190. That leaves 112 bytes for the name and
    // its end mark, which the zero fill supplies, so a wide name may have at most 55 characters.
    std::vector<uint8_t> d(0x200, 0);
    // Little-endian, unlike the Nero numbers; put32 writes its low half first through put16.
    auto put16 = [&](size_t at, uint16_t v) { d[at] = v & 0xFF, d[at + 1] = v >> 8; };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    std::memcpy(d.data(), "MEDIA DESCRIPTOR", 16);
    d[16] = 1, d[17] = 3;
    put16(20, 1);
    put32(80, 0x58);       // session table
    // The count includes the lead-in block. With 1 the reader would see that block alone and find
    // no data track.
    d[0x58 + 10] = 2;      // two blocks
    put32(0x58 + 20, 0x70);
    d[0x70 + 4] = 0xA0;    // a lead-in point, skipped
    // The second block, at 0xC0. BadDescriptorsAreRefused changes its first byte, the mode, by the
    // same sum.
    const size_t blk = 0x70 + 80;
    d[blk] = 0xAA, d[blk + 4] = 1;
    put16(blk + 16, sector_size);
    put32(blk + 40, static_cast<uint32_t>(start));
    put32(blk + 48, 1);
    put32(blk + 52, 0x180);
    // The block points to this record, and the record points to the name; the flag after it tells
    // one-byte from two-byte characters.
    put32(0x180, 0x190);
    put32(0x184, wide ? 1 : 0);
    size_t at = 0x190;
    // A zero after each character gives UTF-16LE, which is right for the ASCII names used here.
    for (char c : name) {
        d[at++] = static_cast<uint8_t>(c);
        if (wide) d[at++] = 0;
    }
    return d;
}

TEST(MdsImage, DescriptorAndDataFileOpen) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "iso/synth/disc.iso");
    TempDir dir;
    const auto raw = test::to_raw(disc_iso(), SectorLayout::Mode1);
    test::write_file(dir / "game.mdf", raw);
    // The star stands for the descriptor's own name without its extension, so game.MDS leads to
    // game.mdf.
    test::write_file(dir / "game.MDS", mds("*.mdf", 2352, 0));
    // The descriptor itself, and the data file finding its descriptor
    // spelled in upper case.
    for (const fs::path& p : {dir / "game.MDS", dir / "game.mdf"}) {
        auto spec = open_image(p, ArchiveFormat::Mdf);
        ASSERT_TRUE(spec) << spec.error().text();
        EXPECT_EQ(spec->path, dir / "game.mdf");
        EXPECT_EQ(spec->layout, SectorLayout::Mode1);
        EXPECT_EQ(spec->format, ArchiveFormat::Mdf);
        expect_disc_listing(*spec);
    }
    // A wide name with a folder in front; a plain name.
    test::write_file(dir / "other.mdf", raw);
    // The folder is dropped and other.mdf is looked for beside x.mds. The name differs from the
    // descriptor's, so it must really have been read from the wide text.
    test::write_file(dir / "x.mds", mds("D:\\images\\other.mdf", 2352, 0, true));
    auto spec = open_image(dir / "x.mds", ArchiveFormat::Mdf);
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(spec->path, dir / "other.mdf");
    // A data file whose companion names another file: read from its start.
    test::write_file(dir / "other.mds", mds("game.mdf", 2352, 0));
    // Opening a data file must not lead to a different one: other.mds is found but names game.mdf,
    // so it is not followed and the path stays as given.
    spec = open_image(dir / "other.mdf", ArchiveFormat::Mdf);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->path, dir / "other.mdf");
    EXPECT_EQ(spec->layout, SectorLayout::Mode1);
    // No descriptor at all.
    test::write_file(dir / "lone.mdf", test::to_raw(disc_iso(), SectorLayout::Mode2Form1));
    // With no descriptor to name a sector size, the layout has to come from the sectors
    // themselves.
    spec = open_image(dir / "lone.mdf", ArchiveFormat::Mdf);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->layout, SectorLayout::Mode2Form1);
    expect_disc_listing(*spec);
}

TEST(MdsImage, BadDescriptorsAreRefused) {
    TempDir dir;
    // Each case overwrites x.mds. The data file x.mdf does not exist until the last case, so the
    // earlier refusals come from the descriptor alone.
    auto read = [&](std::vector<uint8_t> d) {
        test::write_file(dir / "x.mds", d);
        return open_image(dir / "x.mds", ArchiveFormat::Mdf);
    };
    auto v2 = mds("*.mdf", 2352, 0);
    v2[16] = 2;
    EXPECT_EQ(read(v2).error(),
              EngineError::unsupported("MDS version 2 descriptors (Alcohol 2.0 and later) are not supported"));
    auto shortd = mds("*.mdf", 2352, 0);
    // 40 bytes keep the signature and the version but end before the session table's offset at
    // byte 80.
    shortd.resize(40);
    EXPECT_EQ(read(shortd).error(), EngineError::corrupt("bad MDS descriptor"));
    auto far = mds("*.mdf", 2352, 0);
    // The offset becomes 0xFFF0, or 65520, while the descriptor has 512 bytes.
    far[80] = 0xF0, far[81] = 0xFF;
    EXPECT_EQ(read(far).error(), EngineError::corrupt("bad MDS descriptor"));
    auto audio = mds("*.mdf", 2352, 0);
    // Turns the one data track into audio; the lead-in block is skipped as before, so no data
    // track is left.
    audio[0x70 + 80] = 0xA9;
    EXPECT_EQ(read(audio).error(), EngineError::unsupported("no data track in the MDS descriptor (audio CD?)"));
    // Forty zero sectors reach beyond sector 16, so the file is not merely too short: there is
    // room for a volume descriptor, but none is there.
    test::write_file(dir / "x.mdf", std::vector<uint8_t>(2352 * 40, 0));
    EXPECT_EQ(read(mds("*.mdf", 2352, 0)).error(), EngineError::unsupported("no file system found in the MDF image"));
}

TEST(MdsImage, SharedFixtureLists) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir());
    for (const char* p : {"mds/synth/disc.mds", "mds/synth/disc.mdf"}) {
        auto spec = open_image(fixture(p), ArchiveFormat::Mdf);
        ASSERT_TRUE(spec) << p << spec.error().text();
        expect_disc_listing(*spec);
    }
}

TEST(ImageOpen, PlainImagesAndCodes) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "iso/synth/disc.iso");
    auto spec = open_image(fixture("iso/synth/disc.iso"), ArchiveFormat::Iso);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->data_offset, 0u);
    // A plain image is passed on undecided: layout Unknown and format None are also what
    // test::mount gives for a bare path, and working out the layout is left to mounting.
    EXPECT_EQ(spec->layout, SectorLayout::Unknown);
    EXPECT_EQ(spec->format, ArchiveFormat::None);
    // The extension, in either case, overrides the format passed in. A name that is nothing but
    // .mdf has no extension and keeps it, and .iso does not replace Nrg.
    EXPECT_EQ(cdimage::open_code("a/b.NRG", ArchiveFormat::Iso), ArchiveFormat::Nrg);
    EXPECT_EQ(cdimage::open_code("b.Mds", ArchiveFormat::Bin), ArchiveFormat::Mdf);
    EXPECT_EQ(cdimage::open_code(".mdf", ArchiveFormat::Iso), ArchiveFormat::Iso);
    EXPECT_EQ(cdimage::open_code("x.iso", ArchiveFormat::Nrg), ArchiveFormat::Nrg);
    EXPECT_TRUE(open_image("/nonexistent/x.iso", ArchiveFormat::Iso).error().is(EngineError::Kind::Io));
}

}  // namespace
}  // namespace ombix
