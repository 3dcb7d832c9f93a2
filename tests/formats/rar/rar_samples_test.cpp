// Every RAR 4 and RAR 5 sample against what the peer tools list for it
// (LISTING.txt beside the samples): names, sizes and CRCs as listed, the
// test passing and the extraction giving those files. Encrypted samples
// with the right password extract, with a wrong one give WrongPassword,
// without one PasswordRequired.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <regex>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/extract/options.hpp"
#include "support/test_util.hpp"

namespace ombix::rar_samples_test {
namespace {

namespace fs = std::filesystem;

struct Row {
    std::string path;
    uint64_t size = 0;
    std::optional<uint32_t> crc;
    bool dir = false;
    bool link = false;
    bool encrypted = false;
};

struct Sample {
    std::string rel;
    std::vector<Row> rows;
};

std::vector<Sample> load_listing(const std::string& folder) {
    std::ifstream in(test::fixtures_dir() / folder / "LISTING.txt");
    std::vector<Sample> out;
    const std::regex head(R"(^## (\S+)  \(\d+ bytes\)$)");
    // Folders of RAR 5 show no size.
    const std::regex row(R"(^    (.*?) +(\d*)  ([0-9A-F]{8}| {8}) (.*)$)");
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, head)) {
            out.push_back({m[1].str(), {}});
        } else if (!out.empty() && !line.starts_with("    [") && std::regex_match(line, m, row)) {
            Row r;
            r.path = m[1].str();
            r.size = m[2].str().empty() ? 0 : std::stoull(m[2].str());
            if (m[3].str()[0] != ' ') r.crc = static_cast<uint32_t>(std::stoul(m[3].str(), nullptr, 16));
            const std::string rest = m[4].str();
            r.dir = rest.find(" dir") != std::string::npos;
            r.link = rest.find("link->") != std::string::npos;
            r.encrypted = rest.find("encrypted") != std::string::npos;
            out.back().rows.push_back(r);
        }
    }
    return out;
}

// The passwords the samples' origins give.
std::optional<std::string> password_for(const std::string& rel) {
    if (rel.find("rar_encryption_") != std::string::npos) return "12345678";
    if (rel.find("encrypted") != std::string::npos || rel.find("-psw") != std::string::npos ||
        rel.find("-hpsw") != std::string::npos)
        return "password";
    return std::nullopt;
}

bool later_volume(const std::string& rel) {
    static const std::regex part(R"(\.part0*([0-9]+)\.rar$)");
    std::smatch m;
    if (std::regex_search(rel, m, part)) return m[1].str() != "1";
    return std::regex_search(rel, std::regex(R"(\.[rs][0-9][0-9]$)"));
}

// Malformed on purpose: the peers list nothing either; they must fail
// cleanly (their own tests).
bool malformed(const std::string& rel) {
    return rel.find("rar5_dirdata") != std::string::npos || rel.find("different_window_size") != std::string::npos;
}

// A name as the peers show it: RAR 5 older versions without their ";N".
std::string plain_name(std::string s) {
    static const std::regex version(R"(;[0-9]+$)");
    return std::regex_replace(s, version, "");
}

struct Listed {
    std::string path;
    uint64_t size;
    EntryKind kind;
    bool encrypted;
};

class Collect final : public EntrySink {
public:
    void add_entry(const NewEntry& e) override {
        items.push_back({std::string(e.path), e.size, e.kind, (e.flags & entry_flags::kEncrypted) != 0});
    }
    std::vector<Listed> items;
};

Result<ArchiveReaderPtr> open_with(const fs::path& p, const std::optional<std::string>& password) {
    OpenOptions o;
    o.password = password;
    return archive::open(p, o);
}

Result<std::vector<Listed>> list_with(const fs::path& p, const std::optional<std::string>& password) {
    OMBIX_ASSIGN(ArchiveReaderPtr r, open_with(p, password));
    CancelFlag cancel;
    Progress progress(cancel);
    Collect c;
    OMBIX_TRY(r->list(c, progress));
    return c.items;
}

Status test_with(const fs::path& p, const std::optional<std::string>& password,
                 std::optional<std::vector<uint32_t>> selection = std::nullopt) {
    OMBIX_ASSIGN(ArchiveReaderPtr r, open_with(p, password));
    CancelFlag cancel;
    Progress progress(cancel);
    ExtractOptions o;
    o.selection = std::move(selection);
    return r->test(o, progress);
}

Result<ExtractOutcome> extract_with(const fs::path& p, const fs::path& dest, const std::optional<std::string>& password,
                                    std::optional<std::vector<uint32_t>> selection = std::nullopt) {
    OMBIX_ASSIGN(ArchiveReaderPtr r, open_with(p, password));
    CancelFlag cancel;
    Progress progress(cancel);
    ExtractOptions o;
    o.selection = std::move(selection);
    return r->extract(dest, o, progress);
}

uint32_t crc_of(const std::vector<uint8_t>& b) { return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

// The entries encrypted with another password than the sample's: libarchive's
// samples keep d.txt under "password2".
bool second_password(const std::string& rel, const std::string& path) {
    return path == "d.txt" && (rel.ends_with("rar4_encrypted.rar") || rel.ends_with("rar5_encrypted.rar"));
}

void check_sample(const std::string& folder, const Sample& s) {
    SCOPED_TRACE(s.rel);
    // A self-extracting program is no archive by its content (recognition
    // looks at the start only): it is opened under a ".rar" name.
    test::TempDir renamed;
    fs::path archive = test::fixtures_dir() / s.rel;
    if (archive.extension() == ".exe") {
        fs::copy_file(archive, renamed / archive.filename().replace_extension(".rar"));
        archive = renamed / archive.filename().replace_extension(".rar");
    }
    const std::optional<std::string> password = password_for(s.rel);

    auto listed = list_with(archive, password);
    ASSERT_TRUE(listed) << listed.error().text();
    if (!s.rows.empty()) {
        ASSERT_EQ(listed->size(), s.rows.size());
        for (size_t i = 0; i < s.rows.size(); ++i) {
            const std::string& name = (*listed)[i].path;
            EXPECT_TRUE(name == s.rows[i].path || plain_name(name) == s.rows[i].path) << name << " for " << s.rows[i].path;
            if (!s.rows[i].link && !s.rows[i].dir) {
                EXPECT_EQ((*listed)[i].size, s.rows[i].size) << s.rows[i].path;
            }
            EXPECT_EQ((*listed)[i].encrypted, s.rows[i].encrypted) << s.rows[i].path;
        }
    }

    // Everything but what needs the second password, then that alone.
    std::vector<uint32_t> first, second;
    for (uint32_t i = 0; i < listed->size(); ++i)
        (second_password(s.rel, (*listed)[i].path) ? second : first).push_back(i);
    std::optional<std::vector<uint32_t>> selection;
    if (!second.empty()) selection = first;

    Status tested = test_with(archive, password, selection);
    EXPECT_TRUE(tested) << tested.error().text();
    test::TempDir out;
    auto extracted = extract_with(archive, out.path(), password, selection);
    ASSERT_TRUE(extracted) << extracted.error().text();
    if (!second.empty()) {
        EXPECT_TRUE(test_with(archive, "password2", second));
        ASSERT_TRUE(extract_with(archive, out.path(), "password2", second));
    }
    for (size_t i = 0; i < listed->size(); ++i) {
        const Listed& e = (*listed)[i];
        const fs::path p = out / e.path;
        if (e.kind == EntryKind::Folder) {
            EXPECT_TRUE(fs::is_directory(p)) << e.path;
            continue;
        }
        if (e.kind == EntryKind::Symlink) continue;  // made or skipped with a warning: the reader's own tests
        ASSERT_TRUE(fs::is_regular_file(p)) << e.path;
        auto bytes = test::read_file(p);
        EXPECT_EQ(bytes.size(), e.size) << e.path;
        if (!s.rows.empty() && s.rows[i].crc && !s.rows[i].link) {
            EXPECT_EQ(crc_of(bytes), *s.rows[i].crc) << e.path;
        }
    }

    // Encrypted samples: asked for without a password, refused with a wrong one.
    // (Only data proves a key: an encrypted empty file tests as well with any.)
    bool encrypted = false;
    for (const Listed& e : *listed) encrypted |= e.encrypted && e.size > 0;
    if (encrypted) {
        Status none = test_with(archive, std::nullopt);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind(), EngineError::Kind::PasswordRequired) << none.error().text();
        Status wrong = test_with(archive, "not the password");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind(), EngineError::Kind::WrongPassword) << wrong.error().text();
    }
    (void)folder;
}

class RarSamples : public ::testing::TestWithParam<std::string> {};

TEST_P(RarSamples, ListTestAndExtractAsThePeersList) {
    for (const Sample& s : load_listing(GetParam())) {
        if (later_volume(s.rel) || malformed(s.rel)) continue;
        check_sample(GetParam(), s);
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, RarSamples, ::testing::Values("rar4", "rar5"));

TEST(RarSamplesFaults, Rar5FileVersionsAreListedAsVersions) {
    const fs::path archive = test::fixtures_dir() / "rar5/rarfile/rar5-versions.rar";
    auto listed = list_with(archive, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[2].path, "versioned.txt");
    EXPECT_TRUE((*listed)[0].path.starts_with("versioned.txt;"));
    EXPECT_TRUE((*listed)[1].path.starts_with("versioned.txt;"));
    // The current version is the file; older ones do not overwrite it.
    test::TempDir out;
    ASSERT_TRUE(extract_with(archive, out.path(), std::nullopt));
    EXPECT_EQ(crc_of(test::read_file(out / "versioned.txt")), 0x55679ED1u);
}

TEST(RarSamplesFaults, Rar4ExtendedTimeKeepsTheOddSecond) {
    // rar3-comment-plain.rar: mtime 2010-11-02T10:03:25 where the DOS time
    // can only say :24.
    OpenOptions o;
    auto r = archive::open(test::fixtures_dir() / "rar4/rarfile/rar3-comment-plain.rar", o);
    ASSERT_TRUE(r);
    CancelFlag cancel;
    Progress progress(cancel);
    struct Times final : EntrySink {
        std::vector<EntryTime> t;
        void add_entry(const NewEntry& e) override { t.push_back(e.time); }
    } times;
    ASSERT_TRUE((*r)->list(times, progress));
    ASSERT_EQ(times.t.size(), 2u);
    EXPECT_EQ(times.t[0].kind, EntryTime::Kind::Local);
    EXPECT_EQ(times.t[0].seconds % 60, 25);
}

}  // namespace
}  // namespace ombix::rar_samples_test
