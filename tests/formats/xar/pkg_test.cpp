// Installer packages and pbzx: which entries are payloads, their cpio
// items under the payload's path (hard links included), selections inside
// payloads, damaged payloads; and the pbzx reader's chunk rules, order
// across workers and its threads ending when it is dropped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/archive/format.hpp"
#include "engine/formats/xar/pbzx.hpp"
#include "engine/formats/xar/xar.hpp"
#include "formats/cpio/cpio_builder.hpp"
#include "formats/xar/xar_builder.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::CpioForm;
using test::CpioMember;
using test::TempDir;
using test::XarBuilder;
using Enc = test::XarBuilder::Enc;

// Turns success into "ok" and failure into its message, so a single comparison checks the outcome
// and shows the reason when it differs.
template <class T>
std::string error_text(const T& r) {
    return r ? "ok" : r.error().text();
}

// Runs the gzip tool through files in a temporary directory. The -n option leaves the name and
// time out of the header, so equal input gives equal bytes.
std::string gzip_text(const std::string& s) {
    TempDir d;
    test::write_file(d / "in", s);
    auto g = test::run("gzip -n -c " + test::sh_quote((d / "in").string()) + " > " + test::sh_quote((d / "out").string()));
    EXPECT_EQ(g.status, 0);
    return test::read_text(d / "out");
}

// l1, l2 and l3 share number 3, and just the last one holds data, so the first two can be filled
// only once l3 has been read. The leading ./ of the names shows up again in the expected listings.
std::string payload_cpio() {
    return test::cpio_bytes(CpioForm::Newc, {
                                                {"./usr", "", 040755, 1},
                                                {"./usr/a.txt", "alpha\n", 0100644, 2},
                                                {"./usr/l1", "", 0100644, 3, 3},
                                                {"./usr/l2", "", 0100644, 3, 3},
                                                {"./usr/l3", "linked\n", 0100644, 3, 3},
                                                {"./usr/link", "a.txt", 0120777, 4},
                                            });
}

// Uses EXPECT because ASSERT returns without a value and so needs a void function. On failure the
// caller gets an empty list.
std::vector<std::string> listed(const fs::path& archive) {
    std::vector<std::string> out;
    auto l = test::list_archive(archive);
    EXPECT_TRUE(l) << error_text(l);
    if (l)
        for (const auto& e : *l) out.push_back(e.path);
    return out;
}

// The builder comes by reference and is built in the body, so data() calls made inside the files
// argument have already filled its heap.
fs::path package(const fs::path& p, const std::string& files, XarBuilder& b) {
    test::write_file(p, b.build(files));
    return p;
}

TEST(Pkg, PayloadsAreFoldersOfTheirCpioItems) {
    TempDir dir;
    for (std::string form : {"gzip", "pbzx", "plain", "xz-in-xar"}) {
        XarBuilder b;
        std::string data;
        if (form == "gzip") data = b.data(gzip_text(payload_cpio()), Enc::None);
        // Chunks of 64 bytes are shorter than a 110-byte newc header, so every cpio header spans
        // at least two chunks and has to be joined again.
        if (form == "pbzx") data = b.data(test::pbzx_bytes(payload_cpio(), 64), Enc::None);
        if (form == "plain") data = b.data(payload_cpio(), Enc::None);
        // Here the xar entry's own encoding does the compression, and the bytes that come out of
        // it are plain cpio.
        if (form == "xz-in-xar") data = b.data(payload_cpio(), Enc::Xz);
        const std::string files = "<file id=\"1\"><name>x.pkg</name><type>directory</type>" +
                                  XarBuilder::file("2", "Payload", "file", data) + "</file>";
        const fs::path pkg = package(dir / (form + ".pkg"), files, b);
        // The payload entry itself is absent and its items stand in its place. Listed paths keep
        // the ./ of the cpio names, while the extracted tree below has Payload/usr without it.
        const std::vector<std::string> want = {"x.pkg",           "x.pkg/Payload/./usr",  "x.pkg/Payload/./usr/a.txt",
                                               "x.pkg/Payload/./usr/l1", "x.pkg/Payload/./usr/l2",
                                               "x.pkg/Payload/./usr/l3", "x.pkg/Payload/./usr/link"};
        EXPECT_EQ(listed(pkg), want) << form;
        ASSERT_EQ(error_text(test::test_archive(pkg)), "ok") << form;
        const fs::path out = dir / ("out-" + form);
        auto got = test::extract_archive(pkg, out);
        ASSERT_TRUE(got) << error_text(got);
        const fs::path usr = out / "x.pkg/Payload/usr";
        EXPECT_EQ(test::read_text(usr / "a.txt"), "alpha\n");
        // l1 is empty in the cpio, so this text can only have come from l3.
        EXPECT_EQ(test::read_text(usr / "l1"), "linked\n");
        struct stat a{}, c{};
        ASSERT_EQ(::stat((usr / "l1").c_str(), &a), 0);
        ASSERT_EQ(::stat((usr / "l3").c_str(), &c), 0);
        // Equal inode numbers show a true hard link, where equal contents would also fit a copy.
        EXPECT_EQ(a.st_ino, c.st_ino) << form;
        EXPECT_EQ(fs::read_symlink(usr / "link"), "a.txt");

        // The same bytes named .xar list the payload as one file.
        fs::copy_file(pkg, dir / (form + ".xar"));
        EXPECT_EQ(listed(dir / (form + ".xar")), (std::vector<std::string>{"x.pkg", "x.pkg/Payload"}));

        // One item inside the payload, chosen by its index.
        const fs::path one = dir / ("one-" + form);
        // The index counts expanded entries: 0 is x.pkg, 1 is the usr folder and 2 is a.txt.
        ASSERT_TRUE(test::extract_archive(pkg, one, std::vector<uint32_t>{2}));
        EXPECT_EQ(test::read_text(one / "x.pkg/Payload/usr/a.txt"), "alpha\n");
        EXPECT_FALSE(fs::exists(one / "x.pkg/Payload/usr/l3"));
    }
}

TEST(Pkg, WhichEntriesArePayloads) {
    TempDir dir;
    XarBuilder b;
    const std::string cpio_gz = gzip_text(payload_cpio());
    // The same cpio bytes go under several names, so a difference in the listing comes from the
    // name or the path and not from the content. Lower-case payload stays a file, while Scripts is
    // expanded.
    std::string files = XarBuilder::file("1", "payload", "file", b.data(cpio_gz, Enc::None));
    files += XarBuilder::file("2", "Scripts", "file", b.data(cpio_gz, Enc::None));
    files += "<file id=\"3\"><name>Payload</name><type>directory</type></file>";
    // The right name around text that is not cpio: the package must still list, with the entry
    // left as a file.
    files += XarBuilder::file("4", "Payload", "file", b.data(gzip_text("just text, not cpio"), Enc::None));
    // A path of 1,024 bytes is expanded, one of 1,025 is not.
    const std::string d1(1024 - 8, 'd'), d2(1025 - 8, 'd');
    files += "<file id=\"5\"><name>" + d1 + "</name><type>directory</type>" +
             XarBuilder::file("6", "Payload", "file", b.data(cpio_gz, Enc::None)) + "</file>";
    files += "<file id=\"7\"><name>" + d2 + "</name><type>directory</type>" +
             XarBuilder::file("8", "Payload", "file", b.data(cpio_gz, Enc::None)) + "</file>";
    const std::vector<std::string> got = listed(package(dir / "w.pkg", files, b));
    auto has = [&](const std::string& p) { return std::find(got.begin(), got.end(), p) != got.end(); };
    EXPECT_TRUE(has("payload"));
    EXPECT_TRUE(has("Scripts/./usr/a.txt"));
    EXPECT_FALSE(has("Scripts"));
    EXPECT_TRUE(has("Payload"));
    EXPECT_TRUE(has(d1 + "/Payload/./usr/a.txt"));
    EXPECT_TRUE(has(d2 + "/Payload"));
}

TEST(Pkg, DamagedPayloads) {
    TempDir dir;
    {
        // A cpio header broken after the first member.
        XarBuilder b;
        std::string cpio = payload_cpio();
        // The first member takes 110 header bytes and 6 for "./usr" with its zero, so the second
        // header starts at 116. Byte 120 is the fifth character of that header's magic.
        cpio[120] = 'Z';
        // The damage is done before data() takes its checksum, so the archived checksum matches
        // and the failure must come from reading the cpio.
        const fs::path pkg = package(dir / "d.pkg", XarBuilder::file("1", "Payload", "file", b.data(cpio, Enc::Zlib)), b);
        auto l = test::list_archive(pkg);
        // Listing is enough to fail, because the items of a payload are known only by walking its
        // cpio. The message names the payload entry.
        ASSERT_FALSE(l);
        EXPECT_TRUE(l.error().text().find("Payload: ") != std::string::npos) << l.error().text();
    }
    {
        // A payload whose archived bytes do not match their checksum.
        XarBuilder b;
        const fs::path good = package(dir / "c.pkg", XarBuilder::file("1", "Payload", "file",
                                                                     b.data(gzip_text(payload_cpio()), Enc::None)), b);
        std::vector<uint8_t> bytes = test::read_file(good);
        // The heap ends the file and holds this one entry, so the file's last bytes are the end of
        // the gzip stream. Its checksum in the table was taken before the change.
        bytes[bytes.size() - 2] ^= 1;  // the gzip trailer's size field
        test::write_file(dir / "c2.pkg", bytes);
        EXPECT_FALSE(test::test_archive(dir / "c2.pkg"));
    }
}

// pbzx streams read through the reader directly.
Result<std::string> unpbzx(const std::string& stream, size_t workers = 0) {
    // Starting and reading can each fail. Both errors are turned into the engine's kind, so the
    // tests compare one form of text wherever the fault is found.
    auto r = PbzxReader::start(std::make_unique<io::MemorySource>(std::vector<uint8_t>(stream.begin(), stream.end())),
                               workers);
    if (!r) return fail(EngineError::from_io(r.error()));
    std::vector<uint8_t> out;
    auto n = io::read_to_end(**r, out);
    if (!n) return fail(EngineError::from_io(n.error()));
    return std::string(out.begin(), out.end());
}

// Eight bytes, highest first: be64(5) is seven zero bytes and then a 5.
std::string be64(uint64_t v) {
    std::string s;
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

TEST(Pbzx, ChunkRules) {
    const std::vector<uint8_t> text = test::text_bytes(300000, 9);
    const std::string data(text.begin(), text.end());
    // The xz stream has 43 chunks, the last of 6,000 bytes, and the stored one has exactly 6 of
    // 50,000.
    const std::string xz_chunks = test::pbzx_bytes(data, 7000), stored = test::pbzx_bytes(data, 50000, true);
    // Output must not depend on the number of workers. Eight workers are more than the stored
    // stream has chunks, and with several workers chunks may finish out of order.
    for (size_t workers : {size_t(1), size_t(3), size_t(8)}) {
        EXPECT_EQ(unpbzx(xz_chunks, workers).value_or("?"), data) << workers;
        EXPECT_EQ(unpbzx(stored, workers).value_or("?"), data) << workers;
    }
    const std::string head = "pbzx" + be64(1 << 24);
    // A stream may end right after its 12-byte header and is then empty, not cut short.
    EXPECT_EQ(unpbzx(head).value_or("?"), "");
    // A chunk of size 0 adds nothing and does not end the stream. The next one has equal sizes, 3
    // and 3, so its bytes are taken as they stand.
    EXPECT_EQ(unpbzx(head + be64(0) + be64(0) + be64(3) + be64(3) + "abc").value_or("?"), "abc");
    EXPECT_EQ(error_text(unpbzx("pbzq" + be64(0))), "corrupt archive: not a pbzx stream");
    // Three cuts and limits follow: a chunk with one of its two sizes, a stored chunk with 2 of
    // its 5 bytes, and a size one byte over 64 MiB, which is refused by size before the missing
    // data is noticed.
    EXPECT_EQ(error_text(unpbzx(head + be64(5))), "corrupt archive: unexpected end of data");
    EXPECT_EQ(error_text(unpbzx(head + be64(5) + be64(5) + "ab")), "corrupt archive: unexpected end of data");
    EXPECT_EQ(error_text(unpbzx(head + be64((64 << 20) + 1) + be64(5))), "corrupt archive: pbzx chunk too large");
    // 64 MiB passes the size check (and then the data is missing).
    EXPECT_EQ(error_text(unpbzx(head + be64(64 << 20) + be64(64 << 20) + "abc")), "corrupt archive: unexpected end of data");

    std::vector<uint8_t> x = test::xz_bytes("twelve bytes");
    const std::string xs(x.begin(), x.end());
    // The text is 12 bytes, stated once as 11 and once as 13. The xz stream is longer than either,
    // so the two sizes differ and the chunk is not read as stored.
    EXPECT_EQ(error_text(unpbzx(head + be64(11) + be64(xs.size()) + xs)), "corrupt archive: xz stream is longer than stated");
    EXPECT_EQ(error_text(unpbzx(head + be64(13) + be64(xs.size()) + xs)),
              "corrupt archive: xz stream is shorter than stated");
    // A writer of small chunks that flags "more follows" in bit 24.
    const std::string flagged = "pbzx" + be64(65536) + be64((1 << 24) | 12) + be64(xs.size()) + xs + be64(12) +
                                be64(xs.size()) + xs;
    EXPECT_EQ(unpbzx(flagged).value_or("?"), "twelve bytestwelve bytes");
}

TEST(Pbzx, DroppingTheReaderEndsItsThreads) {
    // 8 MiB in chunks of 256 KiB makes 32 chunks, and each round reads no more than 1,000 bytes,
    // so nearly all of the stream is still undelivered when the reader is destroyed.
    const std::string data(8 << 20, 'q');
    const std::string stream = test::pbzx_bytes(data, 256 * 1024);
    for (int round = 0; round < 5; ++round) {
        auto r = PbzxReader::start(std::make_unique<io::MemorySource>(std::vector<uint8_t>(stream.begin(), stream.end())));
        ASSERT_TRUE(r);
        std::vector<uint8_t> buf(1000);
        ASSERT_TRUE((*r)->read(buf));
        // Destroying it here joins every thread; a leak or a hang would show.
    }
}

TEST(Pbzx, SharedFixtureDecodesToCpio) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "pkg/synth/payload.pbzx");
    const auto bytes = test::read_file(test::fixtures_dir() / "pkg/synth/payload.pbzx");
    auto out = unpbzx(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(out) << error_text(out);
    EXPECT_TRUE(format::is_cpio(std::span(reinterpret_cast<const uint8_t*>(out->data()), out->size())));
    // TRAILER!!! names the closing member of a cpio archive, so finding it shows that decoding
    // went on past the first chunks to the archive's end.
    EXPECT_NE(out->find("TRAILER!!!"), std::string::npos);
}

}  // namespace
}  // namespace ombix
