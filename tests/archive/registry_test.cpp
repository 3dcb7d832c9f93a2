// The format list as the one description of a format: a format added the
// documented way (a descriptor of its own, here in a test-only table beside
// the built-in ones) is named, recognised, opened and listed everywhere the
// list is walked; the facts other code asks by kind come from the
// descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/archive/format.hpp"
#include "engine/archive/registry.hpp"
#include "engine/extract/output.hpp"
#include "engine/formats/tar/tar.hpp"
#include "support/test_util.hpp"

using namespace ombix;
using namespace ombix::test;

namespace {

using F = ArchiveFormat;

// The dummy format: "DUMMY!" and one entry, hello.txt.
constexpr auto kDummyKind = static_cast<F>(200);

// Answers with fixed data and does not look at the file: list() adds one entry of five bytes,
// test() succeeds and extract() refuses. What the test learns from it is whether the registry
// picked and opened the right descriptor.
class DummyFormatReader final : public ArchiveReader {
public:
    F format() const override { return kDummyKind; }
    Status list(EntrySink& sink, Progress&) override {
        NewEntry e;
        e.path = "hello.txt";
        e.size = 5;
        sink.add_entry(e);
        return {};
    }
    Result<ExtractOutcome> extract(const fs::path&, const ExtractOptions&, Progress&) override {
        return fail(EngineError::unsupported("dummy"));
    }
    Status test(const ExtractOptions&, Progress&) override { return {}; }
};

// The bytes must stand at the very start. by-magic.bin begins with them; plain.txt begins with
// "DUMMY?", which differs in the sixth byte, and so counts as no format.
bool dummy_magic(std::span<const uint8_t> b) { return probe::starts(b, "DUMMY!"); }
Result<ArchiveReaderPtr> open_dummy(const OpenRequest&) {
    return ArchiveReaderPtr(std::make_unique<DummyFormatReader>());
}

// The test's Data.TAR.DMY ends in both suffixes once case is ignored, and both lead to the same
// kind.
constexpr std::string_view kDummySuffixes[] = {".dmy", ".tar.dmy"};
// application/zip is the type of ZIP files too, so the test can check that a type shared between
// formats is listed once.
constexpr std::string_view kDummyMime[] = {"application/x-ombix-dummy", "application/zip"};
// Only the upper-case pattern is given here. The test also expects *.dmy in the list, which has to
// come from the suffix .dmy.
constexpr std::string_view kDummyPatterns[] = {"*.DMY"};

// The flag goes with the by-name.dmy case: that file holds no magic, yet its suffix is expected to
// be enough.
constexpr FormatDescriptor kDummy{
    .kind = kDummyKind,
    .name = "dummy",
    .display_name = "dummy archive",
    .suffixes = kDummySuffixes,
    .mime_types = kDummyMime,
    .open_patterns = kDummyPatterns,
    .flags = format_flags::kAcceptedByName,
    .magic = dummy_magic,
    .open = open_dummy,
};

// Copies the built-in pointers and puts d after them, so the built-in table itself stays
// unchanged. The vector keeps only the address of d, which must therefore outlive it.
std::vector<const FormatDescriptor*> table_with(const FormatDescriptor& d) {
    std::vector<const FormatDescriptor*> t(registry::builtin().begin(), registry::builtin().end());
    t.push_back(&d);
    return t;
}

TEST(FormatRegistryTest, ADummyFormatIsNamedRecognisedAndListed) {
    const auto list = table_with(kDummy);
    const FormatTable table = list;

    EXPECT_EQ(registry::name_of(table, kDummyKind), "dummy");
    EXPECT_EQ(registry::name_of(table, F::Zip), "zip");
    // The built-in table has no kind 200, and an unknown kind gets the name of F::None instead of
    // an error.
    EXPECT_EQ(registry::name_of(registry::builtin(), kDummyKind), "none");
    EXPECT_EQ(registry::from_file_name(table, "Data.TAR.DMY"), kDummyKind);
    EXPECT_EQ(registry::from_file_name(registry::builtin(), "data.dmy"), F::None);

    TempDir dir;
    write_file(dir / "by-magic.bin", std::string("DUMMY! and the rest"));
    write_file(dir / "by-name.dmy", std::string("no magic here"));
    write_file(dir / "plain.txt", std::string("DUMMY? no"));
    const std::pair<const char*, F> files[] = {
        {"by-magic.bin", kDummyKind}, {"by-name.dmy", kDummyKind}, {"plain.txt", F::None}};
    for (auto [name, want] : files) {
        auto got = registry::detect_path(table, dir / name);
        // Finding no format is a success that holds F::None, as plain.txt shows. A failed result
        // ends the test here, before *got is read.
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, want) << name;
    }

    auto reader = registry::open(table, dir / "by-magic.bin", OpenOptions{});
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ((*reader)->format(), kDummyKind);
    CancelFlag cancel;
    Progress progress(cancel);
    struct Names final : EntrySink {
        void add_entry(const NewEntry& e) override { names.emplace_back(e.path); }
        std::vector<std::string> names;
    } names;
    ASSERT_TRUE((*reader)->list(names, progress));
    EXPECT_EQ(names.names, std::vector<std::string>{"hello.txt"});

    // In the lists the application and the desktop file are made from, each once.
    auto mime = registry::mime_types(table);
    EXPECT_EQ(std::count(mime.begin(), mime.end(), "application/x-ombix-dummy"), 1);
    EXPECT_EQ(std::count(mime.begin(), mime.end(), "application/zip"), 1);
    auto patterns = registry::open_patterns(table);
    for (const char* p : {"*.dmy", "*.DMY", "*.zip"})
        EXPECT_EQ(std::count(patterns.begin(), patterns.end(), p), 1) << p;

    // Without a reader yet, it is refused by its name.
    FormatDescriptor unread = kDummy;
    // The copy keeps its magic, so the file is still recognised and open() gets as far as the
    // missing reader. The message is made from display_name plus an s: "dummy archive" becomes
    // "dummy archives".
    unread.open = nullptr;
    const auto list2 = table_with(unread);
    auto refused = registry::open(list2, dir / "by-magic.bin", OpenOptions{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unsupported: no reader for dummy archives");
}

// The facts other code looks up by kind are the descriptors'.
TEST(FormatRegistryTest, KindFactsComeFromTheDescriptors) {
    for (const FormatDescriptor* d : registry::builtin()) {
        EXPECT_EQ(format_name(d->kind), d->name);
        EXPECT_EQ(format::is_tar_like(d->kind), (d->flags & format_flags::kTarLike) != 0) << d->name;
        // A descriptor that sets no codec must give CodecKind::None here, the same answer as one
        // that names None.
        EXPECT_EQ(tar::codec_of(d->kind), d->codec.value_or(CodecKind::None)) << d->name;
        EXPECT_FALSE(d->display_name.empty()) << d->name;
        for (std::string_view s : d->suffixes) EXPECT_TRUE(s.starts_with('.')) << d->name;
    }
    struct Case {
        F kind;
        bool tar_like;
        // No value and CodecKind::None are different answers: Tar and Cpio give None, Gz gives
        // Gzip, while TarGz, Zip, Lzma and Br give no value.
        std::optional<CodecKind> stream;  // format::stream_codec
    };
    const Case cases[] = {
        {F::Tar, true, CodecKind::None},    {F::TarGz, true, std::nullopt}, {F::TarBr, true, std::nullopt},
        {F::Cpio, false, CodecKind::None},  {F::Gz, false, CodecKind::Gzip}, {F::Z, false, CodecKind::Compress},
        {F::Lz, false, CodecKind::Lzip},    {F::Lzma, false, std::nullopt}, {F::Br, false, std::nullopt},
        {F::Zip, false, std::nullopt},      {F::None, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format::is_tar_like(c.kind), c.tar_like) << format_name(c.kind);
        EXPECT_EQ(format::stream_codec(c.kind), c.stream) << format_name(c.kind);
    }
    // The flag selects the tar form of a codec: Gzip with true is TarGz, Lzma with false is plain
    // Lzma. CodecKind::None has no bare form, so false still gives Tar.
    EXPECT_EQ(tar::format_of(CodecKind::Gzip, true), F::TarGz);
    EXPECT_EQ(tar::format_of(CodecKind::Lzma, false), F::Lzma);
    EXPECT_EQ(tar::format_of(CodecKind::None, false), F::Tar);
    EXPECT_EQ(format_name(F::None), "none");
}

}  // namespace
