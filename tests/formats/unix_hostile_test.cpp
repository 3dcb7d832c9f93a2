// Hostile input for the cpio, RPM, ar and deb readers: a mutation harness
// over small samples of each kind. Every mutant is opened, listed, tested
// and extracted; none may crash, hang or write outside its destination.
// The test runs a fast sample; OMBIX_MUTATIONS=N runs N mutants per sample
// (scripts/mutate-unix runs a long harness under the sanitizer build).
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <random>

#include "engine/archive/archive.hpp"
#include "engine/extract/options.hpp"
#include "formats/ar/ar_builder.hpp"
#include "formats/cpio/cpio_builder.hpp"
#include "support/test_util.hpp"
#include "support/tar_builder.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::CpioForm;
using test::cpio_bytes;
using test::TarBuilder;
using test::TempDir;

// Compresses in one call. Window bits 31 are 15 plus 16, and the 16 makes zlib write a gzip header
// and trailer instead of its own wrapper, which the .gz, .rpm and .deb samples need.
std::string gzip_bytes(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The bound is asked for after deflateInit2 because it depends on the stream's settings. With
    // that much room a single deflate with Z_FINISH can complete, so no loop is needed.
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The payload starts at byte 128: a 96-byte lead, then two headers of 16 bytes. The explicit
// lengths 4 and 16 matter, since without the 16 the string would end at the first zero byte.
std::string rpm_bytes(const std::string& payload) {
    std::string lead("\xED\xAB\xEE\xDB", 4);
    lead.resize(96, '\0');
    std::string empty_header("\x8E\xAD\xE8\x01\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    return lead + empty_header + empty_header + payload;
}

struct Sample {
    std::string name;  // file name: its suffix helps recognition
    std::string bytes;
};

// Members a and b share number 4 and a link count of 2, and b alone carries data, so a reader has
// to give a the bytes that arrive later.
std::vector<Sample> samples() {
    using test::CpioMember;
    std::vector<CpioMember> members = {
        {"dir", "", 040755, 1},
        {"dir/file", "some file data\n", 0100644, 2},
        {"dir/link", "file", 0120777, 3},
        {"a", "", 0100644, 4, 2},
        {"b", "linked data", 0100644, 4, 2},
        {"fifo", "", 010644, 5},
    };
    // The data archive places the file before the hard link that names it, so the target exists
    // when the link is read.
    TarBuilder control, data;
    control.file("./control", "Package: x\n").end();
    data.member({.name = "./usr/", .type = '5'}, "");
    data.file("./usr/file", "file in data\n");
    data.member({.name = "./usr/link", .type = '2', .link = "file"}, "");
    data.member({.name = "./usr/hard", .type = '1', .link = "./usr/file"}, "").end();
    auto text = [](const TarBuilder& t) { return std::string(t.bytes.begin(), t.bytes.end()); };
    // Some samples hold more than one path. crc.cpio is two archives of different forms joined end
    // to end. In lib.a, /0 and /22 are offsets into the // table, whose first line is 22 bytes
    // long, and #1/12 says that the first 12 bytes of the data, bsd_name.txt, are the name.
    return {
        {"newc.cpio", cpio_bytes(CpioForm::Newc, members)},
        {"odc.cpio", cpio_bytes(CpioForm::Odc, members)},
        {"bin.cpio", cpio_bytes(CpioForm::BinLe, members)},
        {"crc.cpio", cpio_bytes(CpioForm::Crc, members) + cpio_bytes(CpioForm::BinBe, members)},
        {"a.cpio.gz", gzip_bytes(cpio_bytes(CpioForm::Newc, members))},
        {"p.rpm", rpm_bytes(gzip_bytes(cpio_bytes(CpioForm::Newc, members)))},
        {"lib.a", test::ar_archive({{"//", "a_long_member_name.o/\nanother_long_name.o/\n"},
                                    {"/", "symbols"},
                                    {"/0", "first"},
                                    {"/22", "second member"},
                                    {"#1/12", "bsd_name.txtdata"},
                                    {"short.o/", "x"}})},
        {"p.deb", test::ar_archive({{"debian-binary", "2.0\n"},
                                    {"control.tar.gz", gzip_bytes(text(control))},
                                    {"data.tar", text(data)}})},
    };
}

// Listing needs a sink to deliver to. This one keeps a number and no entries, so a mutant that
// lists a great many costs no memory here.
class CountSink final : public EntrySink {
public:
    void add_entry(const NewEntry&) override { ++count; }
    uint64_t count = 0;
};

// Runs every operation over one mutant; reports a failure when anything
// lands outside out/.
void exercise(const TempDir& dir, const Sample& s, const std::string& bytes, const std::string& what) {
    // The mutant keeps the sample's file name, so recognition by suffix works as it does for the
    // sound bytes.
    fs::path archive = dir / s.name;
    test::write_file(archive, bytes);
    auto reader = archive::open(archive, {});
    // A mutant refused at opening is a good outcome. Its file is removed all the same, to leave
    // the directory empty for the next one.
    if (!reader) {
        fs::remove(archive);
        return;
    }
    CancelFlag c;
    Progress p(c);
    CountSink sink;
    (void)(*reader)->list(sink, p);
    // Errors from list, test and extract are dropped, because damaged input may well fail. What
    // counts is that each call returns.
    Progress pt(c);
    ExtractOptions o;
    (void)(*reader)->test(o, pt);
    Progress px(c);
    // Set after the test run, so that test sees default options and extraction also applies
    // whatever modes the mutant states.
    o.restore_permissions = true;
    o.writers = 1;
    (void)(*reader)->extract(dir / "out", o, px);
    // The walk is not recursive. It sees the direct children of the directory, where a path such
    // as ../x from out/ would land.
    for (const auto& item : fs::directory_iterator(dir.path())) {
        std::string name = item.path().filename().string();
        EXPECT_TRUE(name == s.name || name == "out") << what << ": wrote " << name;
    }
    // The error code overloads do not throw, so a missing out/ or a folder that a mutant's mode
    // made unremovable does not end the run.
    std::error_code ec;
    fs::remove_all(dir / "out", ec);
    fs::remove(archive, ec);
}

// Makes one edit on a copy. Empty input is fine in every case: three are guarded, the cut and the
// repeat work with length 0, and the last loop does not start.
std::string mutate(const std::string& in, std::mt19937& rng) {
    std::string m = in;
    // Gives an index from 0 to n - 1. Zero is handled apart because n - 1 would wrap to the
    // largest size_t.
    auto pick = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
    const char digits[] = "0123456789ABCDEFfx-+ /";
    switch (rng() % 6) {
    case 0:  // a random byte
        if (!m.empty()) m[pick(m.size())] = static_cast<char>(rng());
        break;
    case 1:  // a flipped bit
        if (!m.empty()) m[pick(m.size())] ^= static_cast<char>(1 << (rng() % 8));
        break;
    case 2:  // cut short
        // The + 1 lets the cut fall anywhere from empty to the full length, which leaves the bytes
        // as they were.
        m.resize(pick(m.size() + 1));
        break;
    case 3:  // a header digit changed: sizes and name lengths run wild
        // The - 1 leaves out the array's closing zero byte.
        if (!m.empty()) m[pick(m.size())] = digits[rng() % (sizeof digits - 1)];
        break;
    case 4: {  // a stretch repeated
        // The length is 1 to 64 but stops at the end: with 100 bytes and at = 90, at most 10 are
        // repeated.
        size_t at = pick(m.size()), len = std::min<size_t>(pick(64) + 1, m.size() - at);
        m.insert(at, m.substr(at, len));
        break;
    }
    default:  // a run of 0xFF (huge binary fields)
        for (size_t at = pick(m.size()), k = 0; k < 4 && at + k < m.size(); ++k) m[at + k] = '\xFF';
        break;
    }
    return m;
}

TEST(UnixHostile, MutantsNeverEscapeOrCrash) {
    const char* env = std::getenv("OMBIX_MUTATIONS");
    // A value that is not a number becomes 0, and then just the sound samples are checked.
    const int per_sample = env ? std::atoi(env) : 12;
    TempDir dir;
    // One generator with a fixed seed runs through all samples, so a mutant depends on every draw
    // before it. Adding a sample or changing the count alters the mutants that follow.
    std::mt19937 rng(20261214);
    for (const auto& s : samples()) {
        // The samples themselves are sound.
        fs::path archive = dir / s.name;
        test::write_file(archive, s.bytes);
        auto reader = archive::open(archive, {});
        ASSERT_TRUE(reader) << s.name << ": " << reader.error().text();
        CancelFlag c;
        Progress p(c);
        ExtractOptions o;
        EXPECT_TRUE((*reader)->test(o, p)) << s.name;
        fs::remove(archive);
        for (int i = 0; i < per_sample; ++i) {
            std::string m = mutate(s.bytes, rng);
            // About a third of the mutants get a second edit, which may strike the same place.
            if (rng() % 3 == 0) m = mutate(m, rng);
            exercise(dir, s, m, s.name + " #" + std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace ombix
