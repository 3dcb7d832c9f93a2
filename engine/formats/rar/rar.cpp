/*
 * Turns the UnRAR-shaped library's callback interface into the kit's pull interface. open_reader
 * picks the format label and builds a RarReader, whose walk opens a KitWalk with a library handle
 * of its own. For an entry, next reads a header and data then pulls the decoded bytes, so the
 * calls must follow in that order. The CallbackState inside the walk links both directions:
 * callback takes the password from it and leaves notes such as a missing volume there, and
 * map_error looks at those notes before the library's error code.
 */
#include "engine/formats/rar/rar.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/options.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

namespace fs = std::filesystem;
using namespace unrar;

namespace rar {

namespace {

constexpr size_t kRedirChars = 4096;
// The start of 1970 in 100 ns ticks counted from 1601: 11644473600 seconds times 10000000.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

// Days from 1970-01-01 to a Gregorian date. The year is taken to begin in March, so a leap day
// comes last and the month lengths follow one formula; an era is 400 years, or 146097 days. For
// 2000-03-01 the era is 5 and the rest 0, so 5 * 146097 - 719468 = 11017.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::u32string to_wide(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        utf8::Decoded d = utf8::next(text, i);
        out.push_back(d.cp == utf8::kInvalid ? U'\uFFFD' : d.cp);
        i += d.len;
    }
    return out;
}

bool put_wide(std::string_view text, wchar_t* out, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) {
        // One unit stays free for the terminator: a capacity of 5 takes four characters and fails
        // on a fifth. On failure the units written so far stay in the buffer, which is why
        // callback wipes it.
        if (n + 1 >= capacity) return false;
        utf8::Decoded d = utf8::next(text, i);
        out[n] = static_cast<wchar_t>(d.cp == utf8::kInvalid ? U'\uFFFD' : d.cp);
        i += d.len;
    }
    if (n >= capacity) return false;
    out[n] = 0;
    return true;
}

std::string from_wide(const wchar_t* buffer, size_t max) {
    std::string out;
    // Stops at the terminator or at `max`, so a buffer filled without a 0 is not read past its
    // end. Surrogates and values above U+10FFFF have no UTF-8 form and become U+FFFD.
    for (size_t i = 0; i < max && buffer[i] != 0; ++i) {
        auto c = static_cast<uint32_t>(buffer[i]);
        utf8::append(out, (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? char32_t(0xFFFD) : char32_t(c));
    }
    return out;
}

// Ticks before 1970 count as no extended time, and the DOS field is used instead. From the low
// bits up it packs seconds in steps of two, minutes, hours, day, month and years since 1980:
// 0x5A216000 is 2025-01-01 12:00:00.
EntryTime header_time(uint64_t filetime, uint32_t dos, uint32_t unpack_version) {
    if (filetime >= kUnixEpochTicks && unpack_version >= 50)
        return EntryTime::utc(static_cast<int64_t>(filetime / 10000000) - 11644473600LL,
                              static_cast<uint32_t>(filetime % 10000000) * 100);
    // RAR 4's extended time: the local time to 100 ns, odd seconds included.
    if (filetime >= kUnixEpochTicks && unpack_version < 50)
        return EntryTime::local(static_cast<int64_t>(filetime / 10000000) - 11644473600LL,
                                static_cast<uint32_t>(filetime % 10000000) * 100);
    unsigned sec2 = dos & 0x1F, min = (dos >> 5) & 0x3F, hour = (dos >> 11) & 0x1F;
    unsigned day = (dos >> 16) & 0x1F, month = (dos >> 21) & 0x0F, year = 1980 + (dos >> 25);
    if (sec2 >= 30 || min > 59 || hour > 23 || day == 0 || month < 1 || month > 12) return EntryTime::none();
    return EntryTime::local(days_from_civil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec2 * 2);
}

// Returning -1 makes the library stop and 1 lets it go on. A cancel, a failed write or a missing
// volume is noted in the state first, since the return value cannot say which it was.
int callback(unsigned msg, intptr_t user, intptr_t p1, intptr_t p2) {
    auto& st = *reinterpret_cast<CallbackState*>(user);
    switch (msg) {
    case UCM_PROCESSDATA: {
        auto data = std::span(reinterpret_cast<const uint8_t*>(p1), static_cast<size_t>(p2));
        if (st.progress) {
            if (st.progress->cancelled()) {
                st.cancelled = true;
                return -1;
            }
            st.progress->add_done(data.size());
            st.progress->report_throttled();
        }
        if (st.bytes) st.bytes->insert(st.bytes->end(), data.begin(), data.end());
        if (st.writer) {
            if (auto w = st.writer->write_all(data); !w) {
                st.stored_error = EngineError::io(w.error());
                return -1;
            }
        }
        return 1;
    }
    case UCM_CHANGEVOLUMEW:
        // RAR_VOL_ASK means the next volume was not found; its name is kept for the error.
        // Otherwise the call just announces a volume.
        if (p2 == RAR_VOL_ASK) {
            st.missing_volume = from_wide(reinterpret_cast<const wchar_t*>(p1), 1024);
            return -1;
        }
        return 1;
    case UCM_NEEDPASSWORDW: {
        st.password_asked = true;
        if (!st.password || p2 <= 0) return -1;
        auto held = st.password->require();
        if (!held) return -1;
        auto* out = reinterpret_cast<wchar_t*>(p1);
        const auto capacity = static_cast<size_t>(p2);
        if (put_wide((*held)->view(), out, capacity)) return 1;
        // A password cut off by a small buffer must not stay behind in it.
        wipe_memory(out, capacity * sizeof(wchar_t));
        return -1;
    }
    case UCM_NEEDPASSWORD: return -1;
    default: return 1;
    }
}

// The notes left by callback come first: after a cancel or a missing volume the library reports a
// code of its own that would hide the real cause. `encrypted` tells whether the current entry is,
// and matters for ERAR_BAD_DATA alone.
EngineError map_error(int code, const CallbackState& st, bool encrypted) {
    if (st.cancelled) return EngineError::cancelled();
    if (st.missing_volume) return EngineError::missing_volume(*st.missing_volume);
    std::string detail = RARLastErrorText();
    auto text = [&](std::string_view fallback) { return detail.empty() ? std::string(fallback) : detail; };
    switch (code) {
    case ERAR_NO_MEMORY: return EngineError::unsupported("not enough memory to decode this archive");
    case ERAR_BAD_DATA:
        // A wrong key and damaged data can both show up as a checksum mismatch. When a password
        // was in play a wrong one is reported, else corruption.
        if (encrypted || (st.password && st.password->get() && st.password_asked)) return EngineError::wrong_password();
        return EngineError::corrupt(text("CRC error"));
    case ERAR_BAD_ARCHIVE: return EngineError::corrupt(text("not a valid RAR archive"));
    case ERAR_UNKNOWN_FORMAT: return EngineError::unsupported("unknown RAR format");
    case ERAR_EOPEN: return EngineError::corrupt("cannot open the archive or a volume");
    case ERAR_EREAD: return EngineError::corrupt("read error");
    case ERAR_MISSING_PASSWORD: return EngineError::password_required();
    case ERAR_EREFERENCE: return EngineError::corrupt("missing reference for a file copy");
    case ERAR_BAD_PASSWORD: return EngineError::wrong_password();
    case ERAR_DAMAGED: return EngineError::corrupt(text("CRC error"));
    case ERAR_NOT_DECODABLE: return EngineError::unsupported(text("this RAR archive cannot be decoded"));
    default: return EngineError::corrupt("unRAR error " + std::to_string(code));
    }
}

namespace {

// One open library handle, closed on every way out.
class Handle {
public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_) RARCloseArchive(h_);
    }

    Result<unsigned> open(const fs::path& path, unsigned mode, CallbackState& state) {
        std::u32string wide = to_wide(path.string());
        std::vector<wchar_t> name(wide.begin(), wide.end());
        name.push_back(0);
        RAROpenArchiveDataEx d{};
        d.ArcNameW = name.data();
        d.OpenMode = mode;
        d.Callback = &callback;
        d.UserData = reinterpret_cast<intptr_t>(&state);
        // The library gets the address of `state` as user data, so the state must outlive this
        // handle. The handle is stored before the result is checked, so one returned along with an
        // error is still closed by the destructor.
        h_ = RAROpenArchiveEx(&d);
        if (!h_ || d.OpenResult != ERAR_SUCCESS) return fail(map_error(static_cast<int>(d.OpenResult), state, false));
        return d.Flags;
    }

    // The next header; nothing at the end.
    Result<std::optional<Header>> read_header(CallbackState& state) {
        if (!rec_) rec_ = std::make_unique<RARHeaderDataEx>();
        // The record is reused, so it is cleared to keep fields of the previous header out of this
        // one. The clearing also drops the address of the redirection buffer, which is therefore
        // set again.
        std::memset(rec_.get(), 0, sizeof(RARHeaderDataEx));
        redir_.assign(kRedirChars, 0);
        rec_->RedirName = redir_.data();
        rec_->RedirNameSize = kRedirChars;
        int r = RARReadHeaderEx(h_, rec_.get());
        if (r == ERAR_END_ARCHIVE) return std::optional<Header>();
        if (r != ERAR_SUCCESS) return fail(map_error(r, state, false));
        const RARHeaderDataEx& x = *rec_;
        Header h;
        h.path = from_wide(x.FileNameW, 1024);
        std::replace(h.path.begin(), h.path.end(), '\\', '/');
        h.target = from_wide(redir_.data(), kRedirChars);
        h.mode_known = x.HostOS == rar::kHostUnix;
        h.mode = x.FileAttr;
        h.time = header_time(static_cast<uint64_t>(x.MtimeHigh) << 32 | x.MtimeLow, x.FileTime, x.UnpVer);
        h.size = static_cast<uint64_t>(x.UnpSizeHigh) << 32 | x.UnpSize;
        h.packed = static_cast<uint64_t>(x.PackSizeHigh) << 32 | x.PackSize;
        h.redirection = x.RedirType;
        h.encrypted = x.Flags & RHDF_ENCRYPTED;
        h.continued = x.Flags & RHDF_SPLITBEFORE;
        // A link to a folder carries the folder flag too; it is a link.
        h.kind = (h.redirection >= 1 && h.redirection <= 3) ? EntryKind::Symlink
                 : (x.Flags & RHDF_DIRECTORY)               ? EntryKind::Folder
                                                            : EntryKind::File;
        return std::optional<Header>(std::move(h));
    }

    RarHandle raw() const { return h_; }

    // Skips or tests the current file; failures mapped.
    Status process(int op, CallbackState& state, bool encrypted) {
        int r = RARProcessFileW(h_, op, nullptr, nullptr);
        if (r != ERAR_SUCCESS || state.cancelled || state.stored_error) {
            if (state.stored_error && !state.cancelled) return fail(*state.stored_error);
            return fail(map_error(r, state, encrypted));
        }
        return {};
    }

private:
    RarHandle h_ = nullptr;
    std::unique_ptr<RARHeaderDataEx> rec_;
    std::vector<wchar_t> redir_;
};

// A RAR walk as the reader kit sees it: one entry a header (continuation
// headers of split files are passed over), its data pulled from the
// library, links as the kit wants them.
class KitWalk final : public kit::EntryWalk {
public:
    // `data_` and the library's user data both point back into this object, so it must stay where
    // it was built; walk keeps it on the heap.
    KitWalk(PasswordSlot& password, kit::Purpose purpose) : purpose_(purpose), data_(*this) {
        st_.password = &password;
    }

    Status open(const fs::path& path) {
        OMBIX_ASSIGN(unsigned flags, h_.open(path, purpose_ == kit::Purpose::List ? RAR_OM_LIST : RAR_OM_EXTRACT, st_));
        solid_ = flags & ROADF_SOLID;
        return {};
    }

    Result<std::optional<kit::SequentialEntry>> next(Progress& progress) override {
        for (;;) {
            OMBIX_TRY(progress.check());
            OMBIX_ASSIGN(std::optional<Header> hd, h_.read_header(st_));
            if (!hd) return std::nullopt;
            cur_ = std::move(*hd);
            if (cur_.continued) continue;  // its data came with the first part
            // Nothing is decoded without a password.
            if (purpose_ != kit::Purpose::List && cur_.encrypted) OMBIX_TRY(st_.password->require());
            kit::SequentialEntry se;
            NewEntry& e = se.entry;
            e.path = cur_.path;
            e.size = cur_.size;
            e.packed = cur_.packed;
            if (cur_.mode_known) e.mode = cur_.mode;
            e.time = cur_.time;
            // The entry's place among the listed ones, not a byte position; continuation headers
            // use up no number.
            e.offset = listed_++;
            e.flags = cur_.encrypted ? entry_flags::kEncrypted : 0;
            e.kind = cur_.kind;
            switch (cur_.redirection) {
            case 1: se.link_target = cur_.target; break;
            case 2:
            case 3: se.unsupported = "Windows symlink or junction not extracted"; break;
            case 4:
                se.link_target = cur_.target;
                se.hard_link = true;
                break;
            default: break;  // a file copy is a file: the library hands over its source's data
            }
            // A link's listed size is not data the library hands over.
            if (cur_.redirection >= 1 && cur_.redirection <= 4) se.size_exact = false;
            return se;
        }
    }

    ByteSource& data() override { return data_; }
    // The library passes over unread data itself (decoding it only where a
    // solid stream needs it).
    Result<uint64_t> skip(Progress&) override { return 0; }
    // In a solid archive a file is decoded with the state left by the files before it, so entries
    // cannot be reached out of order.
    bool seekable() const override { return !solid_; }

private:
    // The current entry's data; failures travel boxed, so the driver reports
    // the engine error they are.
    class Data final : public ByteSource {
    public:
        explicit Data(KitWalk& w) : w_(w) {}
        IoResult<size_t> read(std::span<uint8_t> buf) override {
            // A negative result is a negated ERAR code, so -n restores what map_error expects.
            long long n = RARReadData(w_.h_.raw(), buf.data(), buf.size());
            if (n >= 0) return static_cast<size_t>(n);
            return fail(EngineError::into_io(map_error(static_cast<int>(-n), w_.st_, w_.cur_.encrypted)));
        }

    private:
        KitWalk& w_;
    };

    // Declared before h_ and so destroyed after it: the state is still there while the handle
    // closes.
    CallbackState st_;
    kit::Purpose purpose_;
    Handle h_;
    Header cur_;
    Data data_;
    uint64_t listed_ = 0;
    bool solid_ = false;
};

}  // namespace
}  // namespace rar

Result<std::unique_ptr<kit::EntryWalk>> RarReader::walk(const kit::WalkRequest& request) {
    auto w = std::make_unique<rar::KitWalk>(password_slot(), request.purpose);
    OMBIX_TRY(w->open(path_));
    return std::unique_ptr<kit::EntryWalk>(std::move(w));
}

namespace rar {

Result<ArchiveReaderPtr> open_reader(const fs::path& first_volume) {
    // The version is a label for format(); nothing in the walk depends on it, and the library
    // opens the file when walk is called.
    ArchiveFormat f = first_volume_version(first_volume) == Version::Rar4 ? ArchiveFormat::Rar4 : ArchiveFormat::Rar5;
    return ArchiveReaderPtr(std::make_unique<RarReader>(first_volume, f));
}

}  // namespace rar
}  // namespace ombix
