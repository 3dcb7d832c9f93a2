// RPM packages: a package built by rpmbuild, with its payload also
// recompressed by every tool that writes a compressor rpm uses, extracts
// to what rpm2cpio | cpio -i extracts (and a test of it checks the payload
// digest); hand-built headers cover the lead,
// the header limits, the fill between the headers and the refusals.
#include <gtest/gtest.h>

#include "engine/base/digest.hpp"
#include "engine/formats/rpm/rpm.hpp"
#include "formats/cpio/cpio_builder.hpp"
#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::q;
using test::run;
using test::sh_quote;
using test::TempDir;

constexpr const char* kSpec = R"(Name: ombix-t
Version: 1.0
Release: 1
Summary: t
License: MIT
BuildArch: noarch
%description
t
%install
mkdir -p %{buildroot}/opt/t/sub
printf 'hello\n' > %{buildroot}/opt/t/a.txt
head -c 300000 /dev/zero | tr '\0' x > %{buildroot}/opt/t/sub/big.txt
chmod 640 %{buildroot}/opt/t/a.txt
ln -s a.txt %{buildroot}/opt/t/link
ln %{buildroot}/opt/t/a.txt %{buildroot}/opt/t/hard
%files
/opt/t
)";

TEST(RpmReader, RpmbuildPackagesMatchRpm2cpio) {
    OMBIX_REQUIRE_TOOL("rpmbuild");
    OMBIX_REQUIRE_TOOL("rpm2cpio");
    TempDir dir;
    test::write_file(dir / "t.spec", std::string(kSpec));
    sh("rpmbuild -bb --quiet --define " + q("_topdir " + (dir / "top").string()) +
       " --define '_binary_payload w0.ufdio' --define '_build_id_links none' --define '__os_install_post %{nil}' " +
       q(dir / "t.spec") + " && mv " + q(dir / "top/RPMS/noarch") + "/*.rpm " + q(dir / "plain.rpm"));
    fs::path ref = dir / "ref";
    fs::create_directories(ref);
    sh("rpm2cpio " + q(dir / "plain.rpm") + " | (cd " + q(ref) + " && cpio -idm --quiet)");
    const auto want = test::snapshot(ref, {false});

    // The same package with its payload recompressed.
    auto whole = test::read_file(dir / "plain.rpm");
    auto src = ArchiveFile::open(dir / "plain.rpm");
    ASSERT_TRUE(src);
    auto at = rpm::layout(**src);
    ASSERT_TRUE(at) << at.error().text();
    const uint64_t* offset = &at->payload;
    test::write_file(dir / "payload", std::vector<uint8_t>(whole.begin() + static_cast<ptrdiff_t>(*offset), whole.end()));
    std::vector<std::string> names = {"plain.rpm"};
    for (std::string tool : {"gzip", "bzip2", "xz", "zstd", "lzip"}) {
        if (!test::have_tool(tool)) continue;
        std::string name = tool + ".rpm";
        auto packed = run(tool + " -c " + (tool == "zstd" ? "-q " : "") + q(dir / "payload"));
        ASSERT_EQ(packed.status, 0) << tool;
        std::string bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(*offset));
        test::write_file(dir / name, bytes + packed.output);
        names.push_back(name);
    }
    for (const auto& name : names) {
        auto listed = test::list_archive(dir / name);
        ASSERT_TRUE(listed) << name << ": " << listed.error().text();
        for (const auto& e : *listed) EXPECT_FALSE(e.packed) << name << " " << e.path;
        // The header's payload digest is that of rpmbuild's own payload.
        auto tested = test::test_archive(dir / name);
        if (name == "plain.rpm") EXPECT_TRUE(tested) << tested.error().text();
        else EXPECT_EQ(tested ? "ok" : tested.error().text(), "corrupt archive: payload digest mismatch") << name;
        auto r = test::extract_archive(dir / name, dir / ("out-" + name));
        ASSERT_TRUE(r) << name << ": " << r.error().text();
        test::expect_same_tree(want, test::snapshot(dir / ("out-" + name), {false}), name);
    }
}

// ---- hand-built packages ------------------------------------------------

void be32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s & 0xFF));
}

struct Tag {
    uint32_t tag, type;
    std::string value;
};

// A header: intro, index, data store (values one after the other).
std::string header(const std::vector<Tag>& tags, std::optional<uint32_t> count = {}, std::string extra_store = "") {
    std::string index, store;
    for (const auto& t : tags) {
        be32(index, t.tag);
        be32(index, t.type);
        be32(index, static_cast<uint32_t>(store.size()));
        be32(index, t.type == 7 ? static_cast<uint32_t>(t.value.size()) : 1);  // binary values count bytes
        store += t.value;
    }
    store += extra_store;
    std::string out("\x8E\xAD\xE8\x01\0\0\0\0", 8);
    be32(out, count.value_or(static_cast<uint32_t>(tags.size())));
    be32(out, static_cast<uint32_t>(store.size()));
    return out + index + store;
}

std::string lead() {
    std::string l("\xED\xAB\xEE\xDB", 4);
    l.resize(96, '\0');
    return l;
}

std::string pad8(std::string s) {
    s.resize((s.size() + 7) / 8 * 8, '\0');
    return s;
}

Result<ArchiveReaderPtr> open_bytes(const TempDir& dir, const std::string& bytes) {
    test::write_file(dir / "x.rpm", bytes);
    OMBIX_ASSIGN(ArchiveSourcePtr src, ArchiveFile::open(dir / "x.rpm"));
    return rpm::open_reader(src);
}

std::string open_text(const TempDir& dir, const std::string& bytes) {
    auto r = open_bytes(dir, bytes);
    return r ? "ok" : r.error().text();
}

Digest digest_of(DigestKind kind, std::string_view bytes) {
    DigestState d(kind);
    d.update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return d.finish();
}

std::string hex(const Digest& d) {
    std::string out;
    for (uint8_t b : d.view()) {
        const char* digits = "0123456789abcdef";
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The payload digest of the main header (SHA-256 by rpm's default, or as
// its algorithm tag names), else the signature's MD5 of main header and
// payload: a whole test fails on a payload that no longer matches, even
// where the cpio inside still reads.
TEST(RpmHeaders, PayloadDigests) {
    TempDir dir;
    const std::string payload = test::cpio_bytes(test::CpioForm::Newc, {{"./etc/x", "data"}});
    std::string damaged = payload;
    damaged[damaged.find("data")] ^= 0x20;
    auto sha = [&](const std::string& p) {
        return header({{5092, 8, hex(digest_of(DigestKind::Sha256, p)) + '\0'}, {5093, 4, std::string("\0\0\0\x08", 4)}});
    };
    const std::string main_plain = header({});
    std::string be_md5;
    const auto md5 = digest_of(DigestKind::Md5, main_plain + payload);
    for (uint8_t b : md5.view()) be_md5 += static_cast<char>(b);
    struct Case {
        std::string what, signature, main;
        bool digest;  // the package carries a digest we check
    };
    std::vector<Case> cases = {
        {"main header SHA-256", header({}), sha(payload), true},
        {"SHA-256 without its algorithm tag",
         header({}), header({{5092, 8, hex(digest_of(DigestKind::Sha256, payload)) + '\0'}}), true},
        {"signature MD5", pad8(header({{1004, 7, be_md5}})), main_plain, true},
        {"no digest", header({}), main_plain, false},
        {"unknown algorithm", header({}), header({{5092, 8, std::string(64, 'a') + '\0'}, {5093, 4, std::string("\0\0\0\x63", 4)}}), false},
    };
    for (const auto& c : cases) {
        const std::string head = lead() + pad8(c.signature) + c.main;
        test::write_file(dir / "good.rpm", head + payload);
        test::write_file(dir / "bad.rpm", head + damaged);
        auto good = test::test_archive(dir / "good.rpm");
        EXPECT_TRUE(good) << c.what << ": " << good.error().text();
        auto bad = test::test_archive(dir / "bad.rpm");
        if (!c.digest) {
            EXPECT_TRUE(bad) << c.what;
            continue;
        }
        ASSERT_FALSE(bad) << c.what;
        EXPECT_EQ(bad.error().text(), "corrupt archive: payload digest mismatch") << c.what;
        // A test of some entries checks those entries only.
        EXPECT_TRUE(test::test_archive(dir / "bad.rpm", std::vector<uint32_t>{0})) << c.what;
    }
}

// rpmbuild's packages: every single-bit flip in a zstd payload (frames
// without checksums) or a gzip payload fails the test.
TEST(RpmReader, DamagedPayloadsFailTest) {
    OMBIX_REQUIRE_TOOL("rpmbuild");
    TempDir dir;
    test::write_file(dir / "t.spec", std::string(kSpec));
    for (std::string io : {"w19.zstdio", "w9.gzdio"}) {
        sh("rpmbuild -bb --quiet --define " + q("_topdir " + (dir / "top").string()) + " --define '_binary_payload " +
           io + "' --define '_build_id_links none' --define '__os_install_post %{nil}' " + q(dir / "t.spec") +
           " && mv " + q(dir / "top/RPMS/noarch") + "/*.rpm " + q(dir / "p.rpm"));
        const auto whole = test::read_file(dir / "p.rpm");
        auto src = ArchiveFile::open(dir / "p.rpm");
        ASSERT_TRUE(src);
        auto at = rpm::layout(**src);
        ASSERT_TRUE(at) << at.error().text();
        ASSERT_TRUE(test::test_archive(dir / "p.rpm")) << io;
        const size_t payload = whole.size() - static_cast<size_t>(at->payload);
        for (size_t k = 0; k < 24; ++k) {
            // Half of the flips in the last bytes, where the stream ends.
            const size_t back = k < 12 ? 1 + k : payload * (k - 11) / 13;
            auto bytes = whole;
            bytes[whole.size() - back] ^= static_cast<uint8_t>(1u << (k % 8));
            test::write_file(dir / "bad.rpm", bytes);
            EXPECT_FALSE(test::test_archive(dir / "bad.rpm")) << io << " byte " << whole.size() - back;
        }
    }
}

TEST(RpmHeaders, LayoutAndRefusals) {
    TempDir dir;
    const std::string payload = test::cpio_bytes(test::CpioForm::Newc, {{"./etc/x", "data"}});
    const std::string lzma("\x5D\0\0\x80\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\0", 14);
    // A signature store of 5 bytes puts the main header 3 bytes later.
    const std::string sig5 = pad8(lead() + header({}, 0, "12345"));
    EXPECT_EQ(sig5.size() % 8, 0u);
    EXPECT_EQ(open_text(dir, sig5 + header({}) + payload), "ok");
    EXPECT_EQ(open_text(dir, lead() + header({}, 0, "12345678") + header({}) + payload), "ok");

    struct Case {
        std::string what, bytes, want;
    };
    std::vector<Case> cases = {
        {"lead only", lead(), "corrupt archive: no RPM header at offset 96"},
        {"bad lead", std::string("\xED\xAB\xEE\xDC", 4) + std::string(200, '\0'), "unsupported: not an RPM package"},
        {"too many index entries", lead() + header({}, 0x100001), "corrupt archive: RPM header too large"},
        {"no payload", lead() + header({}) + header({}), "corrupt archive: the package has no payload"},
        {"LZMA payload named", lead() + header({}) + header({{1125, 6, std::string("lzma\0", 5)}}) + lzma,
         "unsupported: RPM payload compressed with lzma"},
        {"LZMA payload unnamed", lead() + header({}) + header({}) + lzma,
         "unsupported: RPM payload compressed with an unknown method"},
        {"compressor value without a NUL", lead() + header({}) + header({{1125, 6, std::string(40, 'z')}}) + lzma,
         "unsupported: RPM payload compressed with an unknown method"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_text(dir, c.bytes), c.want) << c.what;

    // The largest accepted counts still need the bytes they announce.
    EXPECT_EQ(open_text(dir, lead() + header({}, 0x100000)), "corrupt archive: no RPM header at offset 16777328");
}

}  // namespace
}  // namespace ombix
