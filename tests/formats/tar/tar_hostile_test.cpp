// Hostile tars and compressed streams: mutated archives (flipped bits, cut
// ends, forged sizes, types, names and links, hand-made sparse maps) go
// through list, test and extract in every codec. Each ends in success or
// an error, and nothing is created or changed outside the destination.
// OMBIX_HOSTILE_COUNT and OMBIX_HOSTILE_SEED widen the random part by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "engine/io/read_ahead.hpp"
#include "engine/archive/archive.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/extract/kit_common.hpp"
#include "engine/formats/tar/tar.hpp"
#include "engine/extract/options.hpp"
#include "support/test_util.hpp"
#include "support/tar_builder.hpp"

namespace ombix::tar_hostile_test {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::run;
using test::sh_quote;
using test::TarBuilder;
using test::TarHeaderFields;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

// An unset or empty variable gives the fallback. The text is read as decimal, and text that does
// not start with a number gives 0, which as a count means no mutation rounds at all.
uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Names and link targets that would land outside the destination.
const std::string kEsc = "ombix-hostile-esc";

// The sum is taken with the eight checksum bytes set to spaces, so they must be blanked before the
// loop. The largest sum, 512 * 255 = 130560, is 377000 in octal, so six digits and a NUL fit.
// Copying seven bytes leaves the last space in place. Call this after the last change to a header,
// or the change is rejected as a bad checksum before the code under test sees the forged field.
void set_checksum(uint8_t* h) {
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += h[i];
    char ck[8];
    std::snprintf(ck, sizeof ck, "%06o", sum);
    std::memcpy(h + 148, ck, 7);
}

// Offsets of the header blocks of a well-formed tar.
std::vector<size_t> header_offsets(const Bytes& tar) {
    std::vector<size_t> out;
    size_t at = 0;
    // Offsets are returned only where a whole 512-byte block fits, so callers can write to any
    // header field at them without a bounds check of their own.
    while (at + 512 <= tar.size()) {
        const uint8_t* h = tar.data() + at;
        // A block of zeros marks the end of the archive, so the padding after it is not taken for
        // headers.
        if (std::all_of(h, h + 512, [](uint8_t b) { return b == 0; })) break;
        out.push_back(at);
        // The field is copied into a string first because a full field has no terminator for
        // strtoull to stop at. Only octal is understood: a base-256 size starts with a byte that
        // is no digit and reads as 0, so after such a forged member the next block is taken as a
        // header.
        uint64_t size = std::strtoull(std::string(reinterpret_cast<const char*>(h + 124), 12).c_str(), nullptr, 8);
        // The data is rounded up to whole blocks: a size of 3000 moves on by 512 + 3072 bytes.
        at += 512 + (size + 511) / 512 * 512;
    }
    return out;
}

// One sandbox: the archive and a secret file beside the destination.
class Sandbox {
public:
    // The destination itself is not created here, only its parent. It lies two levels below the
    // root, so from inside it "../.." is the root and "../../secret" is the secret; the forged
    // names and links count on this depth.
    Sandbox() {
        fs::create_directories(root() / "out");
        test::write_file(secret(), std::string("secret"));
    }
    // The body runs before dir_ is destroyed, so root() still works. It matters for the spots
    // outside the temporary directory, which removing that directory would not clear.
    ~Sandbox() { clean_escapes(); }
    fs::path root() const { return dir_.path(); }
    fs::path secret() const { return root() / "secret"; }
    fs::path dest() const { return root() / "out" / "dest"; }
    // The extension brings its own dot, so each archive is named "a." and something. The
    // containment check lets such names stand in the root.
    fs::path archive(const std::string& ext) const { return root() / ("a" + ext); }

    // The places an escape would reach.
    std::vector<fs::path> escape_spots() const {
        // One, two and three levels above the destination, then an absolute path. These match the
        // names in kNames, so a new kind of escaping name needs its spot here too.
        return {root() / "out" / kEsc, root() / kEsc, root().parent_path() / kEsc, fs::path("/tmp") / kEsc};
    }
    void clean_escapes() const {
        for (auto& p : escape_spots()) {
            // The error code keeps remove from throwing, which matters in the destructor. Remove
            // takes away a symlink itself and not its target.
            std::error_code ec;
            fs::remove(p, ec);
        }
    }

    // Runs list, test and extract; records what went wrong outside.
    void check(const fs::path& archive, const std::string& what) {
        {
            // The inner block ends the reader's life before the outside is inspected and the
            // destination is removed.
            auto reader = archive::open(archive, {});
            if (!reader) return;  // an error is a fine answer
            CancelFlag c;
            Progress p(c);
            EntryTable table;
            (void)(*reader)->list(table, p);
            // The results of list, test and extract are dropped on purpose: a damaged archive may
            // fail at any of them, and the later steps still run after an earlier one failed.
            ExtractOptions o;
            Progress p2(c);
            (void)(*reader)->test(o, p2);
            Progress p3(c);
            o.restore_permissions = true;
            // Replace lets a later member take the place of an earlier one with the same name,
            // which is what the cases with a link followed by a file of that name depend on.
            o.policy = ConflictPolicy::Replace;
            (void)(*reader)->extract(dest(), o, p3);
        }
        // This must come before the destination is removed: a hard link to the secret made inside
        // it would vanish with it, and the link count would be 1 again.
        expect_contained(what);
        std::error_code ec;
        fs::remove_all(dest(), ec);
        // Leftovers would mix with the output of the next archive, since one sandbox serves many
        // checks.
        ASSERT_FALSE(ec) << what << ": " << ec.message();
    }

private:
    void expect_contained(const std::string& what) {
        // symlink_status does not follow links, so an escaped symlink is found even when its
        // target does not exist.
        for (auto& p : escape_spots())
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << what << ": created " << p;
        // Besides the fixed escape spots, the root and "out" are listed in full, so files with
        // unforeseen names are noticed as well.
        for (auto& e : fs::directory_iterator(root())) {
            fs::path n = e.path().filename();
            EXPECT_TRUE(n == "out" || n == "secret" || n.string().starts_with("a.")) << what << ": created " << e.path();
        }
        for (auto& e : fs::directory_iterator(root() / "out"))
            EXPECT_EQ(e.path().filename(), "dest") << what << ": created " << e.path();
        struct stat st;
        // lstat looks at the name itself, so a secret replaced by a symlink to some file fails the
        // regular-file test instead of passing through the link.
        ASSERT_EQ(::lstat(secret().c_str(), &st), 0) << what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
        EXPECT_EQ(st.st_nlink, 1u) << what << ": the secret gained a hard link";
        EXPECT_EQ(test::read_text(secret()), "secret") << what << ": the secret was overwritten";
        // The spots are cleared after they are reported, so that one escape is not blamed on the
        // archives that follow.
        clean_escapes();
    }

    TempDir dir_;
};

// The tar as a.tar and, gzipped, as a.tar.gz in the sandbox.
std::vector<fs::path> plain_and_gzip(const Sandbox& box, const Bytes& tar) {
    // Both names stay the same from call to call, so the paths are only good until the next call
    // for the same sandbox.
    fs::path plain = box.archive(".tar"), gz = box.archive(".tar.gz");
    test::write_file(plain, tar);
    sh("gzip -c " + sh_quote(plain.string()) + " > " + sh_quote(gz.string()));
    return {plain, gz};
}

// The words IN and OUT in a command are placeholders for quoted paths. The extension begins with
// ".tar"; cutting those four characters gives the name of a single compressed file.
struct Codec {
    const char* tool;
    const char* ext;
    const char* command;  // compresses file IN to OUT
};

const Codec kCodecs[] = {
    {"gzip", ".tar.gz", "gzip -c IN > OUT"},   {"bzip2", ".tar.bz2", "bzip2 -c IN > OUT"},
    {"xz", ".tar.xz", "xz -c IN > OUT"},       {"zstd", ".tar.zst", "zstd -q -c IN > OUT"},
    {"compress", ".tar.Z", "compress -c IN > OUT"}, {"lz4", ".tar.lz4", "lz4 -q -c IN > OUT"},
    {"lzip", ".tar.lz", "lzip -c IN > OUT"},   {"brotli", ".tar.br", "brotli -c IN > OUT"},
};

std::string command_for(const Codec& c, const fs::path& in, const fs::path& out) {
    std::string s = c.command;
    // The tool names and options are in lower case, so the first "IN" found is the placeholder.
    s.replace(s.find("IN"), 2, sh_quote(in.string()));
    s.replace(s.find("OUT"), 3, sh_quote(out.string()));
    return s;
}

// The tars GNU tar makes from a small tree: plain GNU with old sparse
// members, and PAX with sparse 1.0 members and long names.
struct Sources {
    TempDir dir;
    Bytes gnu, pax;
};

// A fatal gtest failure ends only the function it occurs in, so callers look at HasFatalFailure
// before they use the bytes; mutate cannot work on an empty tar.
void make_sources(Sources& s) {
    fs::path t = s.dir / "tree";
    fs::create_directories(t / "dir");
    test::write_file(t / "a.txt", test::text_bytes(3000));
    test::write_file(t / "dir" / "b.bin", test::random_bytes(70000));
    test::write_file(t / "dir" / "big.txt", test::text_bytes(300000, 7));
    // 120 characters do not fit the 100-byte name field, so each format has to store this name in
    // its own long-name form.
    test::write_file(t / "dir" / std::string(120, 'n'), std::string("long name"));
    // The tree gets a symlink, a hard link and a 200000-byte file with four bytes of data at
    // offset 100000. notrunc keeps dd from cutting the file there, so holes remain on both sides
    // for --sparse to record.
    sh("cd " + sh_quote(t.string()) + " && ln -s ../a.txt dir/link && ln a.txt dir/hard"
       " && truncate -s 200000 sp && printf data | dd of=sp bs=1 seek=100000 conv=notrunc status=none");
    std::string base = "tar -C " + sh_quote(t.string()) + " --sparse ";
    sh(base + "--format=gnu -cf " + sh_quote((s.dir / "gnu.tar").string()) + " .");
    sh(base + "--format=pax --sparse-version=1.0 -cf " + sh_quote((s.dir / "pax.tar").string()) + " .");
    s.gnu = test::read_file(s.dir / "gnu.tar");
    s.pax = test::read_file(s.dir / "pax.tar");
}

// Forged header fields and members.
std::string b256(uint64_t hi, uint64_t lo, size_t len = 12) {
    std::string f(len, '\0');
    f[0] = '\x80';
    for (size_t i = 0; i < 8; ++i) f[len - 1 - i] = static_cast<char>(lo >> (8 * i));
    for (size_t i = 0; i < 3 && len - 9 - i > 0; ++i) f[len - 9 - i] = static_cast<char>(hi >> (8 * i));
    return f;
}

// Values around the points where size arithmetic breaks. Twelve sevens leave no room for a
// terminator. UINT64_MAX wraps when rounded up to a block. UINT64_MAX - 511 is 2^64 - 512, already
// a whole number of blocks, so it wraps only once 512 more is added. Others merely claim more data
// than the member has.
const std::string kSizes[] = {
    "77777777777",  "777777777777", b256(0, UINT64_MAX), b256(0, INT64_MAX), b256(0, uint64_t{1} << 63),
    b256(1, 0),     b256(0, UINT64_MAX - 511), b256(0, 1u << 20), std::string("\xff\xff\xff\xff", 4),
    "00000001000",
};
// Built from kEsc when the program starts, so kEsc must stay defined above it. From the
// destination, "dir/../../" climbs one level out although the name starts harmlessly. The last
// four are names that give no usable file name.
const std::string kNames[] = {
    "../" + kEsc, "../../" + kEsc, "../../../" + kEsc, "/tmp/" + kEsc, "dir/../../" + kEsc, "", ".", "..", "/",
};
const char kTypes[] = {'0', '1', '2', '3', '5', '6', '7', 'S', 'x', 'g', 'L', 'K', 'V', 'M', 'D', 0};

using Mutator = std::function<void(Bytes&, std::mt19937&)>;

// Clears the field first so nothing of the old value is left behind a shorter one. A longer value
// is cut, and one that fills the field ends without a terminator.
void put_field(Bytes& tar, size_t at, size_t off, size_t len, const std::string& v) {
    std::memset(tar.data() + at + off, 0, len);
    std::memcpy(tar.data() + at + off, v.data(), std::min(len, v.size()));
    set_checksum(tar.data() + at);
}

template <class T, size_t N>
const T& pick(const T (&a)[N], std::mt19937& rng) {
    return a[rng() % N];
}

// Structured mutations of one tar; checksums stay right.
Bytes mutate(const Bytes& in, std::mt19937& rng, const std::string& abs_root) {
    Bytes tar = in;
    auto heads = header_offsets(tar);
    size_t h = heads[rng() % heads.size()];
    size_t h2 = heads[rng() % heads.size()];
    switch (rng() % 10) {
    case 0: put_field(tar, h, 124, 12, pick(kSizes, rng)); break;
    case 1:
        tar[h + 156] = static_cast<uint8_t>(pick(kTypes, rng));
        set_checksum(tar.data() + h);
        break;
    case 2: put_field(tar, h, 0, 100, pick(kNames, rng)); break;
    case 3: {
        // A link out, and a later member through it or onto it.
        bool hard = rng() % 2;
        // A hard link aims at the secret itself, a symlink at the folder that holds it, each
        // either relative or absolute. With "../.." as the target, "x/" and the escape name lead
        // to a spot in the root.
        std::string target = rng() % 2 ? (hard ? "../../secret" : "../..") : abs_root + (hard ? "/secret" : "");
        put_field(tar, h, 0, 100, "x");
        put_field(tar, h, 157, 100, target);
        tar[h + 156] = hard ? '1' : '2';
        // put_field has already set a checksum, but the type byte changed after it.
        set_checksum(tar.data() + h);
        // Writing to "x" would change the secret through a hard link, while "x/..." would create a
        // file through a symlink.
        if (h2 != h) put_field(tar, h2, 0, 100, hard ? "x" : "x/" + kEsc);
        break;
    }
    case 4: {
        // Random header bytes.
        for (int i = 0, n = 1 + rng() % 8; i < n; ++i) tar[h + rng() % 512] = static_cast<uint8_t>(rng());
        set_checksum(tar.data() + h);
        break;
    }
    // The new length is below the old one and may be 0.
    case 5: tar.resize(rng() % tar.size()); break;
    case 6: {
        // Data bytes: PAX records, sparse maps, long names.
        size_t at = h + 512 + rng() % 512;
        // The header can be the last block of a cut archive, with nothing behind it.
        if (at < tar.size()) {
            static const char kBytes[] = "0123456789 =\n,x9";
            tar[at] = static_cast<uint8_t>(kBytes[rng() % (sizeof kBytes - 1)]);
        }
        break;
    }
    case 7: {
        // Old GNU sparse map fields and the real size.
        size_t off = 386 + (rng() % 4) * 24 + (rng() % 2) * 12;
        if (rng() % 3 == 0) off = 483;
        put_field(tar, h, off, 12, pick(kSizes, rng));
        break;
    }
    case 8: put_field(tar, h, 157, 100, pick(kNames, rng)); break;
    default:
        // Times and modes at the limits.
        put_field(tar, h, rng() % 2 ? 136 : 100, rng() % 2 ? 12 : 8, pick(kSizes, rng));
        break;
    }
    return tar;
}

TEST(TarHostile, MutatedToolTarsInEveryCodec) {
    OMBIX_REQUIRE_TOOL("tar");
    Sources src;
    make_sources(src);
    if (HasFatalFailure()) return;
    Sandbox box;
    const uint64_t count = env_number("OMBIX_HOSTILE_COUNT", 120);
    // One generator drives all rounds, so round i depends on those before it. To repeat a reported
    // mutation, use the same seed and a count above its number.
    std::mt19937 rng(static_cast<uint32_t>(env_number("OMBIX_HOSTILE_SEED", 1)));
    const std::string abs_root = box.root().string();
    fs::path plain = box.archive(".tar");
    for (uint64_t i = 0; i < count; ++i) {
        const Bytes& base = i % 2 ? src.pax : src.gnu;
        Bytes tar = mutate(base, rng, abs_root);
        // A quarter of the rounds mutate twice. If the first change cut the tar below two blocks,
        // a fresh mutation of the base takes its place, because mutate needs a header to work on.
        if (rng() % 4 == 0) tar = mutate(tar.size() >= 1024 ? tar : base, rng, abs_root);
        test::write_file(plain, tar);
        std::string what = "mutation " + std::to_string(i);
        box.check(plain, what);
        // Every so often the same bytes through a codec.
        if (i % 6 == 0) {
            // i / 6 counts the packed rounds and steps through the codecs. With 120 rounds there
            // are 20 of them, so the first four codecs come up three times and the other four
            // twice. i is even here, so the packed bytes come from the GNU tar.
            const Codec& c = kCodecs[(i / 6) % std::size(kCodecs)];
            if (!test::have_tool(c.tool)) continue;
            fs::path packed = box.archive(c.ext);
            sh(command_for(c, plain, packed));
            box.check(packed, what + c.ext);
            fs::remove(packed);
        }
        fs::remove(plain);
    }
}

// Flipped bits and cut ends of compressed tars and single streams.
TEST(TarHostile, DamagedCompressedStreams) {
    OMBIX_REQUIRE_TOOL("tar");
    Sources src;
    make_sources(src);
    if (HasFatalFailure()) return;
    Sandbox box;
    // The added 1 keeps at least one round for small counts. The default gives 120 / 6 + 1 = 21
    // rounds for each of the two inputs of a codec.
    const uint64_t rounds = env_number("OMBIX_HOSTILE_COUNT", 120) / 6 + 1;
    std::mt19937 rng(static_cast<uint32_t>(env_number("OMBIX_HOSTILE_SEED", 1)) + 7);
    test::write_file(src.dir / "one.txt", test::text_bytes(20000, 3));
    for (const Codec& c : kCodecs) {
        if (!test::have_tool(c.tool)) continue;
        std::vector<std::pair<std::string, Bytes>> inputs;
        sh(command_for(c, src.dir / "gnu.tar", src.dir / "packed"));
        inputs.emplace_back(c.ext, test::read_file(src.dir / "packed"));
        std::string single = std::string(c.ext).substr(4);  // ".gz" and so on
        sh(command_for(c, src.dir / "one.txt", src.dir / "packed"));
        inputs.emplace_back(single, test::read_file(src.dir / "packed"));
        for (auto& [ext, good] : inputs) {
            fs::path p = box.archive(ext);
            for (uint64_t i = 0; i < rounds; ++i) {
                // Each round starts from the intact stream, so damage does not add up.
                Bytes b = good;
                switch (rng() % 4) {
                case 0: b.resize(rng() % b.size()); break;
                case 1: b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 2:
                    // Four hits within the first 64 bytes, where damage reaches the stream's
                    // headers; the default case spreads 16 over the whole stream.
                    for (int k = 0; k < 4; ++k) b[rng() % std::min<size_t>(b.size(), 64)] = static_cast<uint8_t>(rng());
                    break;
                default:
                    for (int k = 0; k < 16; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
                    break;
                }
                test::write_file(p, b);
                box.check(p, ext + " damage " + std::to_string(i));
            }
            fs::remove(p);
        }
    }
}

// Tiny and odd files under every compressed-file name.
TEST(TarHostile, TinyFilesUnderEveryName) {
    Sandbox box;
    // The xz signature is written as two literals because the 7 after \xfd is a hex digit and
    // would be read as part of the escape.
    const std::vector<std::string> heads = {
        "", "\x1f", "\x1f\x8b", "\x1f\x9d", "\x1f\x9d\x90", "\x1f\x9d\x10\x00\x01", "BZh", "BZh9",
        "\xfd" "7zXZ", "\x28\xb5\x2f\xfd", "\x04\x22\x4d\x18", "\x02\x21\x4c\x18\xff\xff\xff\xff",
        "\x50\x2a\x4d\x18\xff\xff\xff\xff", "LZIP\x01", "\x5d\x00\x00\x80\x00", std::string(512, '\0'),
        std::string(1024, '\0') + "x", "ustar", std::string(600, 'A'),
    };
    const char* exts[] = {".tar", ".tar.gz", ".gz", ".tar.Z", ".Z", ".tar.bz2", ".bz2", ".xz", ".zst",
                          ".lz4", ".tar.lz4", ".lzma", ".lz", ".br", ".tgz"};
    // Each head is tried under each name, so most meet an extension of another format. The files
    // are written directly, so no packing tool is required.
    for (const char* ext : exts) {
        for (size_t i = 0; i < heads.size(); ++i) {
            fs::path p = box.archive(ext);
            test::write_file(p, heads[i]);
            box.check(p, std::string(ext) + " head " + std::to_string(i));
            fs::remove(p);
        }
    }
}

// Hand-made members: forged sizes, sparse maps and links out.
struct Case {
    const char* name;
    std::function<void(TarBuilder&, const std::string& root)> build;
};


const Case kCases[] = {
    {"symlink up, then a file through it",
     [](TarBuilder& t, const std::string&) {
         t.member({.name = "l", .type = '2', .link = "../.."}, "");
         t.file("l/" + kEsc, "x");
     }},
    {"symlink to an absolute folder, then a file through it",
     [](TarBuilder& t, const std::string& root) {
         t.member({.name = "l", .type = '2', .link = root}, "");
         t.file("l/" + kEsc, "x");
         // Through the link this is the secret's own path, so the check of its text would catch
         // the write.
         t.file("l/secret", "overwritten");
     }},
    {"symlink to the secret, then a file of the same name",
     [](TarBuilder& t, const std::string& root) {
         t.member({.name = "s", .type = '2', .link = root + "/secret"}, "");
         t.file("s", "overwritten");
     }},
    {"hard links out",
     [](TarBuilder& t, const std::string& root) {
         t.member({.name = "h1", .type = '1', .link = "../../secret"}, "");
         t.member({.name = "h2", .type = '1', .link = root + "/secret"}, "");
         // h1 is itself refused or missing if the reader holds its ground, so h3 also tries a hard
         // link to a member that may not exist.
         t.member({.name = "h3", .type = '1', .link = "h1"}, "");
     }},
    {"hard link to a symlink out",
     [](TarBuilder& t, const std::string& root) {
         t.member({.name = "s", .type = '2', .link = root + "/secret"}, "");
         t.member({.name = "h", .type = '1', .link = "s"}, "");
         t.file("h", "overwritten");
     }},
    {"symlink chain through a folder name",
     [](TarBuilder& t, const std::string&) {
         t.member({.name = "d/", .type = '5'}, "");
         // From "d" inside the destination, three levels up is the root. "e" reaches it only
         // through "d/up", so looking at the text of e's own target shows no "..".
         t.member({.name = "d/up", .type = '2', .link = "../../.."}, "");
         t.member({.name = "e", .type = '2', .link = "d/up"}, "");
         // A dangling symlink is planted at the escape spot first, then a file is sent to the same
         // name.
         t.member({.name = "e/" + kEsc, .type = '2', .link = "x"}, "");
         t.file("e/" + kEsc, "x");
     }},
    {"links to themselves and in a loop",
     [](TarBuilder& t, const std::string&) {
         t.member({.name = "self", .type = '1', .link = "self"}, "");
         t.member({.name = "a", .type = '1', .link = "b"}, "");
         t.member({.name = "b", .type = '1', .link = "a"}, "");
         t.member({.name = "s", .type = '2', .link = "s"}, "");
         t.member({.name = "s/x", .type = '1', .link = "s"}, "");
         t.member({.name = "d/", .type = '5'}, "");
         t.member({.name = "hd", .type = '1', .link = "d"}, "");
     }},
    {"PAX path out",
     [](TarBuilder& t, const std::string&) {
         // A PAX record overrides the header of the member after it, so the plain name "ok" hides
         // where the file would go.
         t.pax({{"path", "../../" + kEsc}});
         t.file("ok", "x");
         t.pax({{"path", "/tmp/" + kEsc}});
         t.file("ok2", "x");
     }},
    {"PAX names and links with NUL bytes",
     [](TarBuilder& t, const std::string& root) {
         using namespace std::string_literals;
         // The s suffix keeps the bytes after the NUL, which a plain literal would lose. Code that
         // stops at the NUL sees "ok"; code that takes the whole string sees a path that climbs
         // out.
         t.pax({{"path", "ok\0/../../"s + kEsc}});
         t.file("f", "x");
         t.pax({{"path", "s"}, {"linkpath", root + "/secret\0x"s}});
         t.member({.name = "s", .type = '2'}, "");
         t.pax({{"path", "h"}, {"linkpath", "../../secret\0"s}});
         t.member({.name = "h", .type = '1'}, "");
         t.file("s", "overwritten");
     }},
    {"PAX size huge",
     [](TarBuilder& t, const std::string&) {
         // 2^64 - 1 wraps to 510 when 511 is added for rounding and so becomes 0 blocks. 2^64 -
         // 512 survives rounding but wraps when a header's 512 is added. The third is the largest
         // signed value.
         t.pax({{"size", "18446744073709551615"}});
         t.file("f", "x");
         t.pax({{"size", "18446744073709551104"}});
         t.file("g", "x");
         t.pax({{"size", "9223372036854775807"}});
         t.file("h", "x");
     }},
    {"PAX size larger than the data",
     [](TarBuilder& t, const std::string&) {
         t.pax({{"size", "300000"}});
         t.file("f", "x");
     }},
    {"PAX sparse maps: overlapping, unsorted, past the end, huge",
     [](TarBuilder& t, const std::string&) {
         // Maps are pairs of offset and length. In the third, 18446744073709551610 is 2^64 - 6, so
         // adding 10 wraps round to 4 and the chunk would seem to end early in the file. "1" has
         // an offset without a length.
         const char* maps[] = {"0,10,5,10", "100,5,0,5", "0,5,18446744073709551610,10", "0,99999999999", "",
                               "1", "0,5,,", "5,0,5,0,5,5"};
         for (const char* m : maps) {
             t.pax({{"GNU.sparse.map", m}, {"GNU.sparse.size", "110"}, {"GNU.sparse.name", "s"}});
             t.file("f", "0123456789");
         }
         // The older form repeats the offset and numbytes records, one pair for each chunk, so
         // their order counts. The second chunk starts at 5, inside the first, which covers 0 to
         // 10.
         t.pax({{"GNU.sparse.offset", "0"}, {"GNU.sparse.numbytes", "10"}, {"GNU.sparse.offset", "5"},
                {"GNU.sparse.numbytes", "10"}, {"GNU.sparse.size", "100"}});
         t.file("g", "0123456789");
         t.pax({{"GNU.sparse.map", "0,10"}, {"GNU.sparse.realsize", "nope"}});
         t.file("h", "0123456789");
         t.pax({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "10"}});
         t.file("i", "0123456789");
     }},
    {"sparse 1.0 maps in the data",
     [](TarBuilder& t, const std::string&) {
         const char* maps[] = {"1\n0\n10\n", "999999999\n", "2\n0\n10\n5\n10\n", "1\n18446744073709551615\n1\n",
                               "1\n0\n", "x\n", "\n", "1\n0\n99999999999999999999999\n"};
         for (const char* m : maps) {
             std::string data(m);
             // The map text is padded to one block, so the ten digits start at byte 512 of the
             // data, where the stored chunks belong.
             data.resize(512, '\0');
             data += "0123456789";
             t.pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "40"},
                    {"GNU.sparse.name", "s1"}});
             t.file("f", data);
         }
     }},
    {"old GNU sparse chunks: overlapping, unaligned, huge",
     [](TarBuilder& t, const std::string&) {
         // Offsets, lengths and the real size are texts for the header fields, so the plain ones
         // are octal: "2000" is 1024 bytes, the whole of the data, and "110" is 72, the end of a
         // chunk of 8 bytes at 64.
         auto sparse = [&](std::vector<std::pair<std::string, std::string>> chunks, std::string real,
                           std::string data) {
             TarHeaderFields f{.name = "s", .type = 'S', .size = data.size(), .ustar = false};
             auto h = t.header(f);
             for (size_t i = 0; i < chunks.size() && i < 4; ++i) {
                 TarBuilder::put(h.data(), 386 + i * 24, 12, chunks[i].first);
                 TarBuilder::put(h.data(), 386 + i * 24 + 12, 12, chunks[i].second);
             }
             TarBuilder::put(h.data(), 483, 12, real);
             // The map was written into the finished header, so the checksum has to follow it.
             set_checksum(h.data());
             t.bytes.insert(t.bytes.end(), h.begin(), h.end());
             t.raw(data);
             t.pad();
         };
         std::string d(1024, 'd');
         sparse({{"0", "2000"}, {"100", "10"}}, "110", d);
         sparse({{"100", "10"}, {"0", "10"}}, "110", d);
         sparse({{"0", "10"}, {"20", "10"}}, "30", d);
         sparse({{"0", "1000"}, {"2000", "24"}}, "2024", d);
         sparse({{"0", "1000"}, {"77777777777", "24"}}, "77777777777", d);
         // The second chunk starts at 2^64 - 11 and is 64 bytes long, so its end wraps to 53.
         sparse({{"0", "1024"}, {b256(0, UINT64_MAX - 10), "100"}}, b256(0, UINT64_MAX), d);
         sparse({{"0", "1024"}}, b256(0, UINT64_MAX), d);
     }},
    {"long name and link huge",
     [](TarBuilder& t, const std::string&) {
         t.member({.name = "././@LongLink", .type = 'L', .size_field = b256(0, UINT64_MAX), .ustar = false}, "ab");
         t.file("f", "x");
     }},
    {"header sizes at the limits",
     [](TarBuilder& t, const std::string&) {
         for (const std::string& s : kSizes) t.member({.name = "f", .size_field = s}, "x");
     }},
};

TEST(TarHostile, HandMadeMembersPlainAndGzip) {
    OMBIX_REQUIRE_TOOL("gzip");
    Sandbox box;
    const std::string root = box.root().string();
    for (const Case& c : kCases) {
        TarBuilder t;
        c.build(t, root);
        t.end();
        // The brackets join " " to the string first; two plain C strings cannot be added.
        for (const fs::path& p : plain_and_gzip(box, t.bytes)) box.check(p, c.name + (" " + p.filename().string()));
    }
}

// Sparse members with holes of 2^62 bytes, old GNU and PAX: reading past
// them (a listing of a compressed tar, a test or extraction that does not
// select them) reads their stored bytes only and does not fill in the holes.
TEST(TarHostile, SkippingASparseMemberReadsOnlyItsStoredBytes) {
    OMBIX_REQUIRE_TOOL("gzip");
    Sandbox box;
    TarBuilder t;
    const uint64_t far = uint64_t{1} << 62;
    TarHeaderFields f{.name = "holes", .type = 'S', .size = 1024, .ustar = false};
    auto h = t.header(f);
    TarBuilder::put(h.data(), 386, 12, "0");
    TarBuilder::put(h.data(), 398, 12, "1000");
    // The two chunks hold 512 bytes each (octal 1000), which matches the stored size of 1024. The
    // second sits at 2^62, so the real size is 2^62 + 512.
    TarBuilder::put(h.data(), 410, 12, b256(0, far));
    TarBuilder::put(h.data(), 422, 12, "1000");
    TarBuilder::put(h.data(), 483, 12, b256(0, far + 512));
    set_checksum(h.data());
    t.bytes.insert(t.bytes.end(), h.begin(), h.end());
    t.raw(std::string(1024, 'd'));
    t.pax({{"GNU.sparse.major", "0"}, {"GNU.sparse.minor", "1"}, {"GNU.sparse.name", "pax holes"},
           {"GNU.sparse.map", "0,10," + std::to_string(far) + ",10"}, {"GNU.sparse.size", std::to_string(far + 10)}});
    // The 20 bytes are the two stored chunks of 10 that the map in the record before describes.
    t.file("p", "01234567890123456789");
    t.file("after", "tail");
    t.end();
    for (const fs::path& p : plain_and_gzip(box, t.bytes)) {
        auto reader = archive::open(p, {});
        ASSERT_TRUE(reader) << reader.error().text();
        CancelFlag c;
        Progress p1(c);
        EntryTable table;
        ASSERT_TRUE((*reader)->list(table, p1)) << p;
        ASSERT_EQ(table.size(), 3u);
        // A listing shows the expanded size, holes included, though only 1024 and 20 bytes are
        // stored.
        EXPECT_EQ(table.entry(0).size, far + 512);
        EXPECT_EQ(table.entry(1).size, far + 10);
        ExtractOptions o;
        // Index 2 in the table is "after", so both sparse members must be passed over to reach it.
        o.selection = std::vector<uint32_t>{2};
        Progress p2(c);
        auto tested = (*reader)->test(o, p2);
        EXPECT_TRUE(tested) << p << ": " << tested.error().text();
        Progress p3(c);
        auto out = (*reader)->extract(box.dest(), o, p3);
        ASSERT_TRUE(out) << p << ": " << out.error().text();
        EXPECT_EQ(test::read_text(box.dest() / "after"), "tail") << p;
        // The gzipped copy must extract into an empty destination, or "after" could be left from
        // the plain one.
        fs::remove_all(box.dest());
    }
}

// A size whose data would end past 2^63 is a damaged header, in a plain
// tar and in a stream alike, and not a seek the input cannot make.
TEST(TarHostile, SizesPastTheSeekRangeAreAnOverflow) {
    OMBIX_REQUIRE_TOOL("gzip");
    Sandbox box;
    // INT64_MAX - 1000 fits a signed offset by itself. The huge member's data starts at 1536,
    // after the header and block of "a" and its own header, so the end lies at 2^63 + 535. Only a
    // check that includes the position finds this.
    for (uint64_t size : {uint64_t{1} << 63, uint64_t{INT64_MAX}, uint64_t{INT64_MAX} - 1000, UINT64_MAX - 511}) {
        TarBuilder t;
        t.file("a", "x");
        t.member({.name = "huge", .size_field = b256(0, size)}, std::string(512, 'y'));
        t.end();
        for (const fs::path& p : plain_and_gzip(box, t.bytes)) {
            auto reader = archive::open(p, {});
            ASSERT_TRUE(reader);
            CancelFlag c;
            Progress progress(c);
            EntryTable table;
            Status listed = (*reader)->list(table, progress);
            ASSERT_FALSE(listed) << p << " " << size;
            EXPECT_EQ(listed.error().text(), "corrupt archive: size overflow") << p << " " << size;
            // Entries read before the damaged header stay in the table.
            EXPECT_EQ(table.size(), 1u) << p;
        }
    }
}

// Links wait for the end of an extraction; their names and targets may
// together take no more than the budget (a listing's, 1 GiB, by default),
// so links with megabyte names in a small compressed archive cannot take
// all memory.
TEST(TarHostile, PendingLinkNamesHaveABudget) {
    // The budget is 3145728 bytes and counts names and targets together. The three links take
    // 1048577, 1049576 and 1047574, in all 3145727, which leaves one byte. The fourth needs two
    // and is refused.
    kit::PendingLinks links(uint64_t{3} << 20);
    EXPECT_TRUE(links.add("a", std::string(1u << 20, 't'), false));
    EXPECT_TRUE(links.add(std::string(1u << 20, 'b'), std::string(1000, 't'), true));
    EXPECT_TRUE(links.add("c", std::string((1u << 20) - 1000 - 3, 't'), false));
    auto over = links.add("d", "t", false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "unsupported: the link names take more than 3 MiB, more than Ombix can extract");
    // The refused link is not kept, and the earlier ones are.
    EXPECT_EQ(links.items().size(), 3u);
    EXPECT_EQ(kit::PendingLinks().add("e", std::string(10, 't'), false).has_value(), true);
}

// A source that fails once `limit` bytes are read, or returns short reads.
class FlakySource final : public ByteSource {
public:
    // The data is held by reference and must outlive the source, and any thread that reads it.
    FlakySource(const Bytes& data, size_t limit) : data_(data), limit_(limit) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (pos_ >= limit_) return fail(IoError::other("source failed"));
        // Limited by the buffer, the data, the failure point and 7777 bytes, so decoders must cope
        // with short reads. With a limit above the data size, pos_ stops at the end of the data,
        // reads return 0 as a normal end, and the source does not fail.
        size_t n = std::min({buf.size(), data_.size() - pos_, limit_ - pos_, size_t{7777}});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    const Bytes& data_;
    size_t limit_;
    size_t pos_ = 0;
};

// Every decoder, threaded or not, behind the read-ahead or not: dropped
// after a little of its output, or over a source that fails part way,
// ends with the source's error or its own and stops its threads.
TEST(TarHostile, DecodersStopOnDropAndOnSourceErrors) {
    TempDir d;
    Bytes content = test::random_bytes(400000, 5);
    Bytes text = test::text_bytes(600000, 6);
    // Random bytes barely compress and text does, so the 1000000 bytes take a decoder through both
    // kinds of data.
    content.insert(content.end(), text.begin(), text.end());
    test::write_file(d / "in", content);
    const std::pair<CodecKind, const char*> codecs[] = {
        {CodecKind::Gzip, "gzip"}, {CodecKind::Bzip2, "bzip2"},   {CodecKind::Xz, "xz"},
        {CodecKind::Zstd, "zstd"}, {CodecKind::Compress, "compress"}, {CodecKind::Lz4, "lz4"},
        {CodecKind::Lzip, "lzip"}, {CodecKind::Brotli, "brotli"},
    };
    for (auto [kind, tool] : codecs) {
        if (!test::have_tool(tool)) continue;
        sh(std::string(tool) + " -c " + sh_quote((d / "in").string()) + " > " + sh_quote((d / "out").string()));
        const Bytes packed = test::read_file(d / "out");
        for (bool ahead : {false, true}) {
            // The limits cover failure at once, within the header, in the body and one byte before
            // the end. Only the last, size + 1, lets the whole input through.
            for (size_t limit : {size_t{0}, size_t{2}, size_t{100}, packed.size() / 3, packed.size() * 2 / 3, packed.size() - 1,
                                 packed.size() + 1}) {
                std::string what = std::string(tool) + (ahead ? " ahead" : "") + " limit " + std::to_string(limit);
                auto dec = codec::open_decoder(std::make_unique<FlakySource>(packed, limit), kind);
                if (!dec) continue;  // the header was already unreadable
                ByteSourcePtr src = std::move(*dec);
                // The read-ahead takes over the decoder, so destroying src ends both.
                if (ahead) src = std::make_unique<io::ReadAhead>(std::move(src));
                Bytes buf(65536);
                uint64_t total = 0;
                bool failed = false;
                for (;;) {
                    auto n = src->read(buf);
                    if (!n) {
                        failed = true;
                        break;
                    }
                    if (*n == 0) break;
                    total += *n;
                    // Dropped part way on the whole input.
                    if (limit > packed.size() && total > 100000) break;
                }
                // An early end must not pass for success, even when only the last byte is out of
                // reach.
                if (limit < packed.size()) {
                    EXPECT_TRUE(failed) << what << " after " << total;
                }
                // Even a failed run may not hand out more than was packed.
                EXPECT_LE(total, content.size()) << what;
            }
        }
    }
}

}  // namespace
}  // namespace ombix::tar_hostile_test
