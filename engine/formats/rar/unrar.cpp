/*
 * Serves a RAR archive through calls in the manner of the UnRAR library: open it, step from header
 * to header, and pull an entry's bytes or have them passed to the callback. Packed bytes flow from
 * PackedSource through decryption, if the file is encrypted, and a decoder, if it is compressed,
 * and are checked against the stored checksums at the end. Reading a split file takes its further
 * headers from the same walker that steps through the entries, so an entry's data must be read
 * before the next header is asked for. Failures travel as ERAR_ codes, negated where a function
 * returns a byte count, with their text kept per thread.
 */
#include "engine/formats/rar/unrar.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/libcrypto.hpp"
#include "engine/base/utf8.hpp"
#include "engine/codecs/rar/blake2sp.hpp"
#include "engine/codecs/rar/crypt.hpp"
#include "engine/codecs/rar/crypt20.hpp"
#include "engine/codecs/rar/unpack.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "engine/io/sys.hpp"

namespace ombix::unrar {

namespace fs = std::filesystem;
using rar::FileHeader;
using rar::Redirection;

namespace {

// Per thread, so archives used on different threads don't overwrite each other's text. A failure's
// text must be fetched on the thread that got the code.
thread_local std::string last_error;

// Records the text and hands the code back, so a failure is one return statement. Functions
// returning byte counts negate the result, which keeps errors apart from counts and from 0 for the
// end.
int failed(int code, std::string text) {
    last_error = std::move(text);
    return code;
}

// The largest dictionary our decoders are asked for: RAR 7's largest.
constexpr uint64_t kMaxDictionary = uint64_t{64} << 30;
// Size of the scratch buffers below, and so the largest piece that RARProcessFileW passes to the
// callback at once.
constexpr size_t kReadBlock = 256 * 1024;

// Stops at the first 0 or after max characters, so a full buffer without a terminator is not
// overrun. Each wchar_t is taken as a whole code point; a surrogate has no UTF-8 form and becomes
// U+FFFD.
std::string narrow(const wchar_t* w, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && w[i] != 0; ++i) {
        auto c = static_cast<char32_t>(w[i]);
        utf8::append(out, (c >= 0xD800 && c < 0xE000) ? char32_t(0xFFFD) : c);
    }
    return out;
}

// Writes text as 0-terminated wide characters into at most cap slots.
void widen_into(std::string_view text, wchar_t* out, size_t cap) {
    if (!out || cap == 0) return;
    size_t n = 0;
    // One slot stays reserved for the terminator and longer text is cut without an error: "abcde"
    // with cap 4 gives "abc" and the 0. The cut falls between code points, since a whole one is
    // decoded per slot.
    for (size_t i = 0; i < text.size() && n + 1 < cap;) {
        utf8::Decoded d = utf8::next(text, i);
        out[n++] = static_cast<wchar_t>(d.cp == utf8::kInvalid ? 0xFFFD : d.cp);
        i += d.len;
    }
    out[n] = 0;
}

// An entry a later file copy may refer to. `name` has '/' as separator for comparing, while
// `header.name` keeps the stored form.
struct Seen {
    std::string name;
    FileHeader header;
};

namespace crar = codec::rar;

// The password, asked for once through the callback, and the keys derived
// from it; shared by the walker, the data path and a file copy's reader.
struct Password {
    // Tells "not asked yet" from "asked and refused": with `asked` set and `keys` empty, the
    // question is not put again.
    bool asked = false;
    std::optional<crar::KeyCache> keys;
};

struct Archive;

// The packed bytes of one file, its parts in further volumes joined: at the
// end of a part the walker's next header, the file's continuation, gives
// the next. The checksum of every part but the last (RAR stores the packed
// data's CRC there) is checked on the way.
class PackedSource final : public ByteSource {
public:
    // Takes its own copy of the header, which next_part() replaces as the parts go by; the
    // archive's `cur` stays at the first part. No file is opened until the first read.
    PackedSource(Archive& a, const FileHeader& first) : a_(a), part_(first) { start(); }
    ~PackedSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    PackedSource(const PackedSource&) = delete;
    PackedSource& operator=(const PackedSource&) = delete;

    IoResult<size_t> read(std::span<uint8_t> buf) override;
    // The header of the part read last: the last part's holds the checksum
    // of the whole file.
    const FileHeader& last() const { return part_; }

private:
    // Points the reader at the part now in part_. The CRC starts again from 0 because it covers
    // one part's packed bytes, not the whole file's.
    void start() {
        left_ = part_.packed;
        at_ = part_.data_offset;
        crc_ = 0;
    }
    IoStatus next_part();

    Archive& a_;
    FileHeader part_;
    int fd_ = -1;
    // Packed bytes still to read in this part, and the volume offset of the next one; read() moves
    // both by the same amount.
    uint64_t left_ = 0, at_ = 0;
    uint32_t crc_ = 0;
};

// Carries an EngineError through the decryption and decoder layers, which know only IoError;
// Archive::io_failure takes it out again. The text is copied first because `e` is moved from in
// the same call as it is passed.
IoError walk_failure(EngineError e) {
    std::string text = e.message();
    return IoError::with_payload(IoKind::Other, std::move(text), std::move(e));
}

// The decoding of the current file by our own decoders.
struct NativeData {
    std::unique_ptr<PackedSource> packed;
    ByteSourcePtr decrypt;
    // The end of the chain that read_native or the decoder draws from: `decrypt` for an encrypted
    // file, otherwise `packed`. It owns nothing.
    ByteSource* src = nullptr;
    bool stored = false;
    bool key_verified = false;  // a check value proved the password
    // Set when the header says its checksums are keyed. The computed sums must then go through the
    // MAC before they can equal the stored ones.
    std::optional<crar::Key32> hash_key;
    std::optional<crar::Blake2sp> blake2;
};

// One open archive and the state of its current entry. next_header() sets `cur` and clears the
// progress fields; `data_begun` then marks that decoding was set up, and `data_checked` that the
// data ended, well or badly, after which reads give 0. The walker's callbacks capture `this`, so
// an Archive must stay at its address once opened.
struct Archive {
    UNRARCALLBACK callback = nullptr;
    intptr_t user = 0;
    unsigned mode = RAR_OM_LIST;
    std::shared_ptr<rar::VolumeChain> chain;
    std::unique_ptr<rar::Walker> walker;
    std::shared_ptr<Password> password = std::make_shared<Password>();
    FileHeader cur;
    bool have_cur = false;
    uint64_t index = 0;  // entries (not continued headers) read so far
    bool data_begun = false;
    bool data_checked = false;
    uint32_t crc = 0;   // of the data handed out so far
    uint64_t got = 0;
    std::vector<Seen> seen;  // earlier entries, for file copies (extract mode)
    std::unique_ptr<Archive> copy;  // a second reader for a file copy's source
    FileHeader copy_source;
    NativeData nd;
    // One decoder per solid stream, kept from file to file.
    std::unique_ptr<crar::Unpacker> unpacker;
    // The format `unpacker` was made for; a solid file needing another one gets a new decoder.
    crar::Version unpacker_version = crar::Version::Rar50;

    // Without a callback the answer is -1, which every caller here takes as a refusal: no
    // password, no other volume, stop.
    int call(unsigned msg, intptr_t p1, intptr_t p2) { return callback ? callback(msg, user, p1, p2) : -1; }

    // The one place the password comes from: asked for on first need.
    crar::KeyCache* keys() {
        // `asked` is set before the callback runs, so a refusal or an empty answer is final for
        // this archive and for a file copy's reader, which shares the Password. The wide buffer is
        // wiped once its text has been handed to the key cache.
        Password& p = *password;
        if (!p.asked) {
            p.asked = true;
            std::vector<wchar_t> buf(512, 0);
            if (call(UCM_NEEDPASSWORDW, reinterpret_cast<intptr_t>(buf.data()), static_cast<intptr_t>(buf.size())) >= 0 &&
                buf[0] != 0)
                p.keys.emplace(narrow(buf.data(), buf.size()));
            crypto::lib().OPENSSL_cleanse(buf.data(), buf.size() * sizeof(wchar_t));
        }
        return p.keys ? &*p.keys : nullptr;
    }

    // Which decoder a file's compression needs.
    static std::optional<crar::Version> version_of(const FileHeader& f, rar::Version format) {
        // RAR 5 always yields a decoder, since any version other than 50 is taken as Rar70. RAR 4
        // versions outside the list yield nothing, and begin_native refuses the file.
        if (format == rar::Version::Rar5) return f.unpack_version == 50 ? crar::Version::Rar50 : crar::Version::Rar70;
        switch (f.unpack_version) {
        case 15: return crar::Version::Rar15;
        case 20:
        case 26: return crar::Version::Rar20;
        case 29:
        case 36: return crar::Version::Rar29;
        default: return std::nullopt;
        }
    }

    // A stored file needs no decoder, though it may still be encrypted or split.
    bool stored(const FileHeader& f) const { return f.method == 0x30; }

    // A decoding failure as a result code.
    int io_failure(const IoError& e) {
        // A payload comes from PackedSource and names the exact cause. Its checksum covers the
        // bytes before decryption, so a mismatch there is damage whatever the password. For a
        // missing volume the text is the path where there is one, so the caller can say which file
        // is wanted.
        if (const EngineError* ee = e.payload<EngineError>()) {
            switch (ee->kind()) {
            case EngineError::Kind::MissingVolume: return failed(ERAR_EOPEN, ee->path().value_or(ee->message()));
            case EngineError::Kind::Unsupported: return failed(ERAR_NOT_DECODABLE, ee->message());
            case EngineError::Kind::Corrupt: return failed(ERAR_DAMAGED, ee->message());
            case EngineError::Kind::PasswordRequired: return failed(ERAR_MISSING_PASSWORD, "password required");
            case EngineError::Kind::WrongPassword: return failed(ERAR_BAD_PASSWORD, "wrong password");
            case EngineError::Kind::Io: return failed(ERAR_EREAD, ee->text());
            default: return failed(ERAR_DAMAGED, ee->message());
            }
        }
        // Garbage from a wrong key looks like damage of any kind.
        const bool doubtful_key = cur.encrypted && !nd.key_verified;
        // No payload means the error did not come from walk_failure(). With an unproved key the
        // result is ERAR_BAD_DATA, which leaves open whether the password or the archive is at
        // fault.
        switch (e.kind()) {
        case IoKind::Unsupported: return failed(doubtful_key ? ERAR_BAD_DATA : ERAR_NOT_DECODABLE, e.text());
        case IoKind::OutOfMemory: return failed(ERAR_NO_MEMORY, e.text());
        case IoKind::InvalidData: return failed(doubtful_key ? ERAR_BAD_DATA : ERAR_DAMAGED, e.text());
        case IoKind::UnexpectedEof:
            return failed(doubtful_key ? ERAR_BAD_DATA : ERAR_DAMAGED, "unexpected end of archive data");
        default: return failed(ERAR_EREAD, e.text());
        }
    }

    // Sets up our decoding of `f`: packed bytes, decryption, decoder.
    int begin_native(const FileHeader& f) {
        // Drops the previous file's chain before building a new one. The version and dictionary
        // limits are tested first, so a file that can't be decoded is refused without asking for a
        // password.
        nd = NativeData{};
        nd.stored = stored(f);
        std::optional<crar::Version> v;
        if (!nd.stored) {
            v = version_of(f, walker->info().version);
            if (!v) return failed(ERAR_UNKNOWN_FORMAT, "unknown RAR compression version " + std::to_string(f.unpack_version));
            if (f.dictionary > kMaxDictionary)
                return failed(ERAR_NOT_DECODABLE, "RAR dictionary of " + std::to_string(f.dictionary) +
                                                      " bytes is over the limit of " + std::to_string(kMaxDictionary));
        }
        nd.packed = std::make_unique<PackedSource>(*this, f);
        nd.src = nd.packed.get();
        if (f.encrypted) {
            crar::KeyCache* k = keys();
            if (!k) return failed(ERAR_MISSING_PASSWORD, "password required");
            if (walker->info().version == rar::Version::Rar5) {
                // The round count is 2 to the power of this header value, so one more doubles the
                // work. It is bounded before the key is derived, not after.
                if (f.kdf_log2 > crar::kRar5MaxLog2Count)
                    return failed(ERAR_NOT_DECODABLE,
                                  "RAR 5 key derivation of 2^" + std::to_string(f.kdf_log2) + " rounds");
                const crar::Rar5Key& key = k->rar5(f.salt, f.kdf_log2);
                // A matching check value proves the password before any data is decoded, so later
                // errors count as damage. Without one, a wrong password shows up only as bad data.
                if (f.check) {
                    if (key.check != *f.check) return failed(ERAR_BAD_PASSWORD, "wrong password");
                    nd.key_verified = true;
                }
                if (f.use_mac) nd.hash_key = key.hash_key;
                // The RAR 5 IV is read from the header. In the RAR 3 branch below, the IV is
                // derived together with the key from the password and the 8 salt bytes.
                nd.decrypt = std::make_unique<crar::AesCbcSource>(*nd.packed, key.key, f.iv);
            } else if (f.unpack_version >= 29) {
                const crar::Rar3Key& key = k->rar3(std::span(f.salt).first(8));
                nd.decrypt = std::make_unique<crar::AesCbcSource>(*nd.packed, key.key, key.iv);
            } else if (f.unpack_version >= 20) {
                nd.decrypt = crar::open_rar20_decrypt(*nd.packed, k->password());
            } else {
                return failed(ERAR_NOT_DECODABLE, "RAR 1.5 encryption is not supported");
            }
            nd.src = nd.decrypt.get();
        }
        if (f.blake2) nd.blake2.emplace();
        if (nd.stored) return ERAR_SUCCESS;
        // The window is carried over only when the file is solid, a decoder survives from the file
        // before and its version matches. Failures drop `unpacker`, so a damaged window is not
        // carried into the next file.
        const bool go_on = f.solid && unpacker && unpacker_version == *v;
        if (!go_on) {
            unpacker.reset();
            auto u = crar::make_unpacker(*v, f.dictionary);
            if (!u) return io_failure(u.error());
            unpacker = std::move(*u);
            unpacker_version = *v;
        }
        // Left empty for an unknown size, so the decoder is told of no limit instead of a wrong
        // one.
        std::optional<uint64_t> size;
        if (!f.size_unknown) size = f.unpacked;
        if (auto st = unpacker->begin_file(*nd.src, size, go_on); !st) {
            unpacker.reset();
            return io_failure(st.error());
        }
        return ERAR_SUCCESS;
    }

    // Next decoded bytes of a native file; 0 at its end (checked), or -code.
    long long read_native(uint8_t* out, size_t cap) {
        const FileHeader& f = cur;
        size_t n = 0;
        if (nd.stored) {
            // Never asks for more than the declared size leaves: with 1000 bytes unpacked, 900
            // handed out and room for 256, it asks for 100. Cipher padding after the file's end
            // thus stays out of the output and the checksum. At 0 nothing is read and the final
            // checks run.
            uint64_t want = f.size_unknown ? cap : std::min<uint64_t>(cap, f.unpacked - got);
            if (want > 0) {
                auto r = nd.src->read(std::span(out, static_cast<size_t>(want)));
                if (!r) return -io_failure(r.error());
                n = *r;
                // An early end is an error when the size is known; with an unknown size it is
                // simply the end of the file.
                if (n == 0 && !f.size_unknown)
                    return -failed(ERAR_DAMAGED, "unexpected end of archive data");
            }
        } else {
            auto r = unpacker->read(std::span(out, cap));
            if (!r) {
                // The decoder is dropped on failure, so no later solid file goes on from its
                // broken state.
                unpacker.reset();
                return -io_failure(r.error());
            }
            n = *r;
            // Tested before the bytes are counted or hashed, so a block that goes over the
            // declared size is refused as a whole.
            if (!f.size_unknown && got + n > f.unpacked) {
                unpacker.reset();
                return -failed(ERAR_DAMAGED, "more RAR data than the header declares");
            }
        }
        if (n > 0) {
            // zlib's crc32 goes on from the value passed in, so sums over successive pieces equal
            // one over the whole file. `got` must advance with it, as finish_native() checks both.
            crc = static_cast<uint32_t>(::crc32(crc, out, static_cast<uInt>(n)));
            if (nd.blake2) nd.blake2->update(std::span(out, n));
            got += n;
            return static_cast<long long>(n);
        }
        return finish_native();
    }

    // At a file's end: its last parts are read (the last part's header has
    // the checksum), then size and checksum are checked.
    long long finish_native() {
        // Reads the packed source directly, past decryption and decoder, because these may stop
        // before the last packed byte. Running it dry brings last() to the final part's header and
        // leaves the walker ready for the next entry.
        std::array<uint8_t, 4096> scrap;
        for (;;) {
            auto r = nd.packed->read(scrap);
            if (!r) return -io_failure(r.error());
            if (*r == 0) break;
        }
        const FileHeader& last = nd.packed->last();
        const bool doubtful_key = cur.encrypted && !nd.key_verified;
        // Drops the decoder too: a solid file after this one would build on a window whose content
        // failed its check.
        auto mismatch = [&] {
            unpacker.reset();
            return -failed(doubtful_key ? ERAR_BAD_DATA : ERAR_DAMAGED, "CRC error");
        };
        if (!cur.size_unknown && got != cur.unpacked) return mismatch();
        if (last.has_crc) {
            // `want` is the value computed here, keyed if the header asks for it; `last.crc` is
            // the stored one.
            uint32_t want = nd.hash_key ? crar::rar5_crc_mac(crc, *nd.hash_key) : crc;
            if (want != last.crc) return mismatch();
        }
        // Not an alternative to the CRC: a file that carries both must pass both.
        if (last.blake2 && nd.blake2) {
            crar::Key32 d = nd.blake2->final();
            if (nd.hash_key) d = crar::rar5_blake2_mac(d, *nd.hash_key);
            if (d != *last.blake2) return mismatch();
        }
        return 0;
    }

    // Prepares the current entry's data: nothing to read for folders,
    // continuations, links and empty files.
    int begin_data() {
        // Marked as begun even if the setup fails, so it isn't tried twice. ERAR_END_ARCHIVE here
        // means "nothing to read", which read_data() turns into a plain 0.
        data_begun = true;
        const FileHeader& f = cur;
        if (f.directory || f.split_before) return ERAR_END_ARCHIVE;
        if (f.redirection == Redirection::FileCopy) return begin_copy();
        if (f.redirection != Redirection::None) return ERAR_END_ARCHIVE;
        // An empty file that is encrypted or has packed bytes still goes through begin_native, so
        // its password and checksum get verified.
        if (f.unpacked == 0 && !f.size_unknown && !f.encrypted && f.packed == 0) return ERAR_END_ARCHIVE;
        return begin_native(f);
    }

    // A file copy carries no data: its source is read again by a second
    // reader of the archive, so the copy gets the same bytes.
    int begin_copy();

    // Sets the data up on the first call, then hands it out piece by piece: a positive count, 0 at
    // the checked end, or a negated code. An error is reported once; later calls for the same
    // entry return 0.
    long long read_data(uint8_t* out, size_t cap) {
        if (!have_cur || mode != RAR_OM_EXTRACT) return -failed(ERAR_UNKNOWN, "no file to read");
        if (!data_begun) {
            int r = begin_data();
            if (r == ERAR_END_ARCHIVE) {
                data_checked = true;
                return 0;
            }
            if (r != ERAR_SUCCESS) {
                data_checked = true;
                return -r;
            }
        }
        if (data_checked || cap == 0) return 0;
        if (cur.redirection == Redirection::FileCopy) {
            // The second reader decodes and checks the source by its own state. It is freed at the
            // end or on failure, and `data_checked` keeps later calls from reaching it.
            long long n = copy->read_data(out, cap);
            if (n <= 0) {
                data_checked = true;
                copy.reset();
            }
            return n;
        }
        long long n = read_native(out, cap);
        if (n <= 0) data_checked = true;
        return n;
    }

    // Reads what is left of the current file, handing it to nobody.
    int drain() {
        // Goes through read_data(), so a file the caller has read in part is finished from there,
        // with its checksum verified as well.
        std::vector<uint8_t> scrap(kReadBlock);
        for (;;) {
            long long n = read_data(scrap.data(), scrap.size());
            if (n < 0) return static_cast<int>(-n);
            if (n == 0) return ERAR_SUCCESS;
        }
    }

    // In a solid archive every file goes through the decoder, read or not,
    // so the next one finds the window as it expects.
    bool must_drain() {
        // Entries that don't pass through this decoder leave the window alone and can be skipped:
        // folders, continuations, stored files and redirections, whose copies are read by a second
        // reader.
        if (mode != RAR_OM_EXTRACT || !have_cur || data_checked || !walker->info().solid) return false;
        const FileHeader& f = cur;
        if (f.directory || f.split_before || f.redirection != Redirection::None || stored(f)) return false;
        return f.unpacked != 0 || f.size_unknown || f.packed != 0;
    }

    // Opens the walker over the set named `path`.
    int open(const fs::path& path) {
        auto question = [this](const fs::path& wanted) -> std::optional<fs::path> {
            // Serves both ways: the callback gets the wanted path in it and may write another over
            // it. Whatever it then holds is the path to use, unless the answer is negative.
            wchar_t buf[1024];
            widen_into(wanted.string(), buf, 1024);
            if (call(UCM_CHANGEVOLUMEW, reinterpret_cast<intptr_t>(buf), RAR_VOL_ASK) < 0) return std::nullopt;
            return fs::path(narrow(buf, 1024));
        };
        // PackedSource looks volumes up in this same chain, so a path the user named for the
        // walker also serves for the data.
        chain = std::make_shared<rar::VolumeChain>(path, question);
        auto w = rar::Walker::open(chain, [this] { return keys(); });
        if (!w) {
            const EngineError& e = w.error();
            return e.is(EngineError::Kind::Corrupt) && e.message() == "not a valid RAR archive"
                       ? failed(ERAR_BAD_ARCHIVE, e.message())
                       : map_walk_error(e);
        }
        walker = std::move(*w);
        return ERAR_SUCCESS;
    }

    // Moves to the next header; ERAR_END_ARCHIVE at the end.
    int next_header() {
        // Must come before the walker moves and `nd` is cleared, since draining needs both. If it
        // fails, the position stays; the entry counts as finished by then, so calling again goes
        // on to the next header.
        if (must_drain()) {
            if (int r = drain(); r != ERAR_SUCCESS) return r;
        }
        nd = NativeData{};
        copy.reset();
        auto next = walker->next();
        if (!next) return map_walk_error(next.error());
        if (!*next) {
            have_cur = false;
            return ERAR_END_ARCHIVE;
        }
        cur = std::move(**next);
        have_cur = true;
        data_begun = data_checked = false;
        crc = 0;
        got = 0;
        // Continued parts are not counted, whether they show up here or are taken by PackedSource.
        // An entry's index is therefore the same however much was read, which begin_copy() relies
        // on to find it with a second reader.
        if (!cur.split_before) {
            ++index;
            if (mode == RAR_OM_EXTRACT) {
                seen.push_back({cur.name, cur});
                std::replace(seen.back().name.begin(), seen.back().name.end(), '\\', '/');
            }
        }
        return ERAR_SUCCESS;
    }

    // Differs from io_failure() for corrupt input: trouble met while stepping through headers is
    // ERAR_BAD_ARCHIVE, trouble met while reading data is ERAR_DAMAGED.
    static int map_walk_error(const EngineError& e) {
        switch (e.kind()) {
        case EngineError::Kind::MissingVolume: return failed(ERAR_EOPEN, e.path() ? *e.path() : e.message());
        case EngineError::Kind::Io: return failed(ERAR_EREAD, e.text());
        case EngineError::Kind::PasswordRequired: return failed(ERAR_MISSING_PASSWORD, "password required");
        case EngineError::Kind::WrongPassword: return failed(ERAR_BAD_PASSWORD, "wrong password");
        case EngineError::Kind::Unsupported: return failed(ERAR_NOT_DECODABLE, e.message());
        default: return failed(ERAR_BAD_ARCHIVE, e.message());
        }
    }
};

IoStatus PackedSource::next_part() {
    // The packed data's checksum of a part that goes on (RAR 4 from 2.0 on
    // stores one; RAR 5 always, unless keyed by the password).
    const bool rar5 = a_.walker->info().version == rar::Version::Rar5;
    // Keyed sums can't be compared with a plain CRC and are passed over, as are RAR 4 parts below
    // version 20 or with 0xFFFFFFFF as their CRC.
    const bool checked = part_.has_crc && !part_.use_mac && (rar5 || (part_.unpack_version >= 20 && part_.crc != 0xFFFFFFFF));
    // Must run before part_ is replaced, as it holds the expected value. The volume index counts
    // from 0 and the message from 1: index 2 is reported as volume 3.
    if (checked && crc_ != part_.crc)
        return fail(walk_failure(EngineError::corrupt("CRC error in the packed data of volume " +
                                                      std::to_string(part_.volume + 1))));
    auto next = a_.walker->next();
    if (!next) return fail(walk_failure(next.error()));
    if (!*next || !(*next)->split_before)
        return fail(walk_failure(EngineError::corrupt("the next volume does not continue " + part_.name)));
    part_ = std::move(**next);
    // The next part lies in another volume. With fd_ at -1, read() opens that file when bytes are
    // wanted.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    start();
    return {};
}

IoResult<size_t> PackedSource::read(std::span<uint8_t> buf) {
    // A loop rather than a test, because a part may hold no packed bytes at all. The file ends at
    // a part that is used up and does not go on.
    while (left_ == 0) {
        if (!part_.split_after) return size_t{0};
        OMBIX_TRY(next_part());
    }
    if (fd_ < 0) {
        // Asks no question: the walker has read this part's header from that volume, so its path
        // is already known.
        auto path = a_.chain->get_quietly(part_.volume);
        if (!path) return fail(walk_failure(EngineError::missing_volume(a_.chain->name_of(part_.volume).string())));
        fd_ = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return fail(walk_failure(EngineError::io(IoError::from_errno(errno), path->string())));
    }
    // Stops at the end of the part, so a read may return less than asked for; the next call
    // crosses into the following volume.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    OMBIX_ASSIGN(size_t n, sys::pread(fd_, buf.first(want), at_));
    if (n == 0) return fail(walk_failure(EngineError::corrupt("unexpected end of archive data")));
    crc_ = static_cast<uint32_t>(::crc32(crc_, buf.data(), static_cast<uInt>(n)));
    at_ += n;
    left_ -= n;
    return n;
}

int Archive::begin_copy() {
    std::string target = cur.target;
    std::replace(target.begin(), target.end(), '\\', '/');
    // The copy's own entry is the last in `seen` and is skipped. Searching backwards finds the
    // latest earlier entry of that name when several share it. The source must be a plain file, so
    // a copy of a copy is refused.
    auto it = std::find_if(seen.rbegin() + 1, seen.rend(), [&](const Seen& s) { return s.name == target; });
    if (seen.empty() || it == seen.rend() || it->header.redirection != Redirection::None || it->header.directory)
        return failed(ERAR_EREFERENCE, "missing reference for a file copy");
    // With 5 entries seen and the source second, the reverse iterator stands 3 from the start and
    // 2 from the end, giving 2: the value `index` has once that entry is read.
    const uint64_t source_index = static_cast<uint64_t>(seen.rend() - it);  // 1-based
    copy_source = it->header;
    if (copy_source.unpacked == 0) return ERAR_END_ARCHIVE;
    copy = std::make_unique<Archive>();
    copy->callback = callback;
    copy->user = user;
    copy->mode = RAR_OM_EXTRACT;
    // Shared, not copied, so the user isn't asked for the password again.
    copy->password = password;
    if (int r = copy->open(chain->name_of(0)); r != ERAR_SUCCESS) return r;
    // Steps the second reader to the source entry. In a solid archive next_header() decodes the
    // files passed on the way, so the window is right when the source's own data is read.
    while (copy->index < source_index || !copy->have_cur || copy->cur.split_before) {
        if (int r = copy->next_header(); r != ERAR_SUCCESS)
            return r == ERAR_END_ARCHIVE ? failed(ERAR_EREFERENCE, "missing reference for a file copy") : r;
    }
    return ERAR_SUCCESS;
}

}  // namespace

// The pointer stays good until the next call on this thread that clears or sets the text; copy it
// to keep it.
const char* RARLastErrorText() { return last_error.c_str(); }

RarHandle RAROpenArchiveEx(RAROpenArchiveDataEx* data) {
    last_error.clear();
    // A null handle says only that opening failed; the reason goes into OpenResult, when there is
    // a structure to hold it.
    if (!data || !data->ArcNameW) {
        if (data) data->OpenResult = ERAR_EOPEN;
        return nullptr;
    }
    auto a = std::make_unique<Archive>();
    a->callback = data->Callback;
    a->user = data->UserData;
    a->mode = data->OpenMode;
    if (int r = a->open(fs::path(narrow(data->ArcNameW, 4096))); r != ERAR_SUCCESS) {
        data->OpenResult = static_cast<unsigned>(r);
        return nullptr;
    }
    const rar::ArchiveInfo& info = a->walker->info();
    data->Flags = (info.volume ? ROADF_VOLUME : 0) | (info.locked ? ROADF_LOCK : 0) | (info.solid ? ROADF_SOLID : 0) |
                  (info.new_naming ? ROADF_NEWNUMBERING : 0) | (info.headers_encrypted ? ROADF_ENCHEADERS : 0);
    data->OpenResult = ERAR_SUCCESS;
    // From here the caller owns the archive and must give it back through RARCloseArchive.
    return a.release();
}

int RARReadHeaderEx(RarHandle handle, RARHeaderDataEx* h) {
    auto* a = static_cast<Archive*>(handle);
    if (!a || !h) return ERAR_UNKNOWN;
    last_error.clear();
    if (int r = a->next_header(); r != ERAR_SUCCESS) return r;
    const FileHeader& f = a->cur;

    h->ArcNameW[0] = 0;
    widen_into(f.name, h->FileNameW, 1024);
    h->Flags = (f.split_before ? RHDF_SPLITBEFORE : 0) | (f.split_after ? RHDF_SPLITAFTER : 0) |
               (f.encrypted ? RHDF_ENCRYPTED : 0) | (f.solid ? RHDF_SOLID : 0) | (f.directory ? RHDF_DIRECTORY : 0);
    // 64-bit values are split into two 32-bit halves: 0x123456789 gives 0x23456789 low and 1 high.
    h->PackSize = static_cast<unsigned>(f.packed);
    h->PackSizeHigh = static_cast<unsigned>(f.packed >> 32);
    h->UnpSize = static_cast<unsigned>(f.unpacked);
    h->UnpSizeHigh = static_cast<unsigned>(f.unpacked >> 32);
    h->HostOS = f.host_os;
    h->FileCRC = f.crc;
    h->FileTime = f.dos_time;
    h->UnpVer = f.unpack_version;
    h->Method = f.method;
    h->FileAttr = f.attributes;
    // In KiB, capped at the field's maximum rather than wrapped: a 4 MiB dictionary is given as
    // 4096.
    h->DictSize = static_cast<unsigned>(std::min<uint64_t>(f.dictionary / 1024, UINT32_MAX));
    h->RedirType = static_cast<unsigned>(f.redirection);
    h->DirTarget = 0;
    h->MtimeLow = static_cast<unsigned>(f.filetime.value_or(0));
    h->MtimeHigh = static_cast<unsigned>(f.filetime.value_or(0) >> 32);
    // The header is still returned with an empty target if an encrypted link has no password or
    // the caller gave no RedirName.
    std::string target = f.target;
    // A RAR 4 link keeps its text in the data: in extract mode it is decoded
    // now, so the caller gets it like a RAR 5 target.
    if (a->mode == RAR_OM_EXTRACT && f.redirection == Redirection::UnixSymlink && target.empty() && !f.split_before &&
        h->RedirName && !(f.encrypted && !a->keys())) {
        // Calls begin_native directly, because begin_data() treats a link as having nothing to
        // read. Marking the data as begun keeps a later read from setting it up again.
        a->data_begun = true;
        if (int r = a->begin_native(f); r != ERAR_SUCCESS) return r;
        std::vector<uint8_t> buf(kReadBlock);
        for (;;) {
            long long n = a->read_native(buf.data(), buf.size());
            if (n < 0) return static_cast<int>(-n);
            if (n == 0) break;
            // Past 64 KiB the text stops growing but reading goes on, so the checksum at the end
            // is still verified.
            if (target.size() < 65536) target.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        }
        // The link's data is used up; a later read or process call gets 0 bytes instead of the
        // target again.
        a->data_checked = true;
        if (size_t z = target.find('\0'); z != std::string::npos) target.resize(z);
    }
    last_error.clear();
    if (h->RedirName && h->RedirNameSize > 0) widen_into(target, h->RedirName, h->RedirNameSize);
    return ERAR_SUCCESS;
}

int RARProcessFileW(RarHandle handle, int operation, wchar_t* dest_path, wchar_t* dest_name) {
    auto* a = static_cast<Archive*>(handle);
    if (!a) return ERAR_UNKNOWN;
    last_error.clear();
    if (dest_path || dest_name) return failed(ERAR_UNKNOWN, "this library writes no files");
    if (!a->have_cur) return failed(ERAR_UNKNOWN, "no file to process");
    // A skipped file isn't decoded here. If the archive is solid, the next header call reads what
    // the decoder needs of it.
    if (a->mode != RAR_OM_EXTRACT || operation == RAR_SKIP) return ERAR_SUCCESS;
    std::vector<uint8_t> buf(kReadBlock);
    for (;;) {
        long long n = a->read_data(buf.data(), buf.size());
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) return ERAR_SUCCESS;
        // The buffer is filled again on the next round, so the callback must use or copy the bytes
        // before it returns.
        if (a->call(UCM_PROCESSDATA, reinterpret_cast<intptr_t>(buf.data()), static_cast<intptr_t>(n)) < 0)
            return failed(ERAR_UNKNOWN, "stopped by the caller");
    }
}

// Continues where the last read of this entry stopped: a positive count, 0 at the end, or a
// negated ERAR_ code. Checksums are compared at the end, so the data is confirmed only once 0 has
// come back.
long long RARReadData(RarHandle handle, void* buffer, size_t size) {
    auto* a = static_cast<Archive*>(handle);
    if (!a) return -ERAR_UNKNOWN;
    return a->read_data(static_cast<uint8_t*>(buffer), size);
}

// Frees the walker, decoder and open volume along with the archive. A null handle is accepted,
// since deleting null does nothing.
int RARCloseArchive(RarHandle handle) {
    delete static_cast<Archive*>(handle);
    return ERAR_SUCCESS;
}

}  // namespace ombix::unrar
