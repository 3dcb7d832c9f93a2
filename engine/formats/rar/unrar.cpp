#include "engine/formats/rar/unrar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/utf8.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "engine/io/sys.hpp"

namespace ombix::unrar {

namespace fs = std::filesystem;
using rar::FileHeader;
using rar::Redirection;

namespace {

thread_local std::string last_error;

int failed(int code, std::string text) {
    last_error = std::move(text);
    return code;
}

// libarchive is loaded on first use, not linked: it brings libxml2, ICU and
// nettle, whose loading would cost every start of the engine about 20 ms
// while only RAR needs them. Thread-safe: loaded once under call_once.
struct LibArchive {
#define OMBIX_LA_FUNCTIONS(X)                                                                            \
    X(archive_read_new) X(archive_read_free) X(archive_read_support_format_rar)                         \
    X(archive_read_support_format_rar5) X(archive_read_set_read_callback) X(archive_read_set_seek_callback) \
    X(archive_read_set_skip_callback) X(archive_read_set_callback_data) X(archive_read_open1)            \
    X(archive_read_next_header) X(archive_read_data_block) X(archive_error_string)                      \
    X(archive_entry_filetype) X(archive_entry_size_is_set) X(archive_entry_size)                        \
    X(archive_entry_symlink_utf8) X(archive_entry_symlink)
#define OMBIX_LA_MEMBER(name) decltype(&::name) name = nullptr;
    OMBIX_LA_FUNCTIONS(OMBIX_LA_MEMBER)
#undef OMBIX_LA_MEMBER
    std::string failure;  // empty when every function was found
};

const LibArchive& libarchive() {
    static LibArchive lib;
    static std::once_flag once;
    std::call_once(once, [] {
        // Lazy binding: libarchive pulls in libxml2 and ICU, whose thousands
        // of calls would otherwise all be bound on every open.
        void* h = ::dlopen("libarchive.so.13", RTLD_LAZY | RTLD_LOCAL);
        if (!h) {
            const char* e = ::dlerror();
            lib.failure = std::string("libarchive could not be loaded: ") + (e ? e : "unknown reason");
            return;
        }
#define OMBIX_LA_LOAD(name)                                                            \
        lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name));             \
        if (!lib.name && lib.failure.empty()) lib.failure = "libarchive lacks " #name;
        OMBIX_LA_FUNCTIONS(OMBIX_LA_LOAD)
#undef OMBIX_LA_LOAD
    });
    return lib;
}
#undef OMBIX_LA_FUNCTIONS

// The largest dictionary libarchive's RAR5 reader accepts.
constexpr uint64_t kMaxDictionary = 64u << 20;
// Calls that deliver nothing before the decoder counts as stuck.
constexpr unsigned kStallLimit = 4096;
constexpr size_t kReadBlock = 256 * 1024;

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
    for (size_t i = 0; i < text.size() && n + 1 < cap;) {
        utf8::Decoded d = utf8::next(text, i);
        out[n++] = static_cast<wchar_t>(d.cp == utf8::kInvalid ? 0xFFFD : d.cp);
        i += d.len;
    }
    out[n] = 0;
}

// The volumes of the set read as one byte range, for libarchive. Volumes
// past the known ones are found through the shared chain: asked for when
// the walker saw data going on into them, looked up quietly otherwise.
// A self-extractor's stub before the first signature is left out:
// libarchive finds the archive only at the start of what it reads.
class VolumeStream {
public:
    VolumeStream(std::shared_ptr<rar::VolumeChain> chain, bool volume_set, uint64_t stub)
        : chain_(std::move(chain)), set_(volume_set), stub_(stub) {}
    ~VolumeStream() {
        for (auto& v : vols_) ::close(v.fd);
    }

    static la_ssize_t read_cb(struct archive*, void* self, const void** out) {
        return static_cast<VolumeStream*>(self)->read(out);
    }
    static la_int64_t seek_cb(struct archive*, void* self, la_int64_t offset, int whence) {
        return static_cast<VolumeStream*>(self)->seek(offset, whence);
    }
    static la_int64_t skip_cb(struct archive*, void* self, la_int64_t n) {
        auto* s = static_cast<VolumeStream*>(self);
        la_int64_t before = static_cast<la_int64_t>(s->pos_);
        la_int64_t after = s->seek(n, SEEK_CUR);
        return after < 0 ? 0 : after - before;
    }

    // Set when a volume the data goes on into was missing.
    bool volume_missing() const { return missing_; }

private:
    struct Vol {
        int fd;
        uint64_t start, size;
        uint64_t skip;  // bytes of the file before its part of the range
    };

    bool open_next() {
        uint32_t n = static_cast<uint32_t>(vols_.size());
        if (n > 0 && !set_) return false;
        std::optional<fs::path> p = n == 0 ? chain_->get(0)
                                   : chain_->continues(n - 1) ? chain_->get(n)
                                                              : chain_->get_quietly(n);
        if (!p) {
            if (n > 0 && chain_->continues(n - 1)) missing_ = true;
            return false;
        }
        int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return false;
        }
        uint64_t start = vols_.empty() ? 0 : vols_.back().start + vols_.back().size;
        const uint64_t skip = n == 0 ? std::min<uint64_t>(stub_, static_cast<uint64_t>(st.st_size)) : 0;
        vols_.push_back({fd, start, static_cast<uint64_t>(st.st_size) - skip, skip});
        return true;
    }

    la_ssize_t read(const void** out) {
        for (;;) {
            for (const Vol& v : vols_) {
                if (pos_ < v.start || pos_ >= v.start + v.size) continue;
                size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBlock, v.start + v.size - pos_));
                // Sized to the data at hand: a small archive needs no 256 KiB.
                // libarchive is done with the last block once it asks again.
                if (want > cap_) {
                    cap_ = want;
                    buf_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
                }
                *out = buf_.get();
                auto n = sys::pread(v.fd, std::span(buf_.get(), want), pos_ - v.start + v.skip);
                if (!n) return -1;
                pos_ += *n;
                eof_reads_ = 0;
                return static_cast<la_ssize_t>(*n);
            }
            if (!open_next()) break;
        }
        // A reader that keeps asking past the end is not going anywhere.
        *out = buf_.get();
        return ++eof_reads_ > 64 ? -1 : 0;
    }

    la_int64_t seek(la_int64_t offset, int whence) {
        int64_t base = 0;
        if (whence == SEEK_CUR) base = static_cast<int64_t>(pos_);
        if (whence == SEEK_END) {
            while (open_next()) {}
            base = vols_.empty() ? 0 : static_cast<int64_t>(vols_.back().start + vols_.back().size);
        }
        int64_t target = base + offset;
        if (target < 0) return ARCHIVE_FATAL;
        pos_ = static_cast<uint64_t>(target);
        return target;
    }

    std::shared_ptr<rar::VolumeChain> chain_;
    bool set_;
    uint64_t stub_;
    std::vector<Vol> vols_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t cap_ = 0;
    uint64_t pos_ = 0;
    unsigned eof_reads_ = 0;
    bool missing_ = false;
};

// One libarchive reader over the set, counting the entries it has passed.
class Decoder {
public:
    Decoder(std::shared_ptr<rar::VolumeChain> chain, const rar::ArchiveInfo& info)
        : stream_(std::move(chain), info.volume, info.sfx_offset) {}
    ~Decoder() {
        if (a_) la_->archive_read_free(a_);
    }

    int open() {
        const LibArchive& la = libarchive();
        if (!la.failure.empty()) return failed(ERAR_NOT_DECODABLE, la.failure);
        la_ = &la;
        a_ = la.archive_read_new();
        if (!a_) return failed(ERAR_NO_MEMORY, "out of memory");
        la_->archive_read_support_format_rar(a_);
        la_->archive_read_support_format_rar5(a_);
        la_->archive_read_set_read_callback(a_, &VolumeStream::read_cb);
        la_->archive_read_set_seek_callback(a_, &VolumeStream::seek_cb);
        la_->archive_read_set_skip_callback(a_, &VolumeStream::skip_cb);
        la_->archive_read_set_callback_data(a_, &stream_);
        if (la_->archive_read_open1(a_) != ARCHIVE_OK) return lib_failure(ERAR_NOT_DECODABLE);
        return ERAR_SUCCESS;
    }

    // Advances to entry `index` (0-based) and checks that it is the file the
    // walker describes.
    int seek_entry(uint64_t index, const FileHeader& want) {
        if (!a_) {
            if (int r = open(); r != ERAR_SUCCESS) return r;
        }
        if (passed_ > index + 1 || (passed_ == index + 1 && started_)) {
            return failed(ERAR_UNKNOWN, "RAR data read out of order");
        }
        while (passed_ < index + 1) {
            int r = la_->archive_read_next_header(a_, &entry_);
            if (r == ARCHIVE_EOF) return failed(ERAR_BAD_ARCHIVE, "the RAR decoder lost its place in the archive");
            if (r < ARCHIVE_WARN) return lib_failure(ERAR_NOT_DECODABLE);
            ++passed_;
            started_ = false;
        }
        bool dir = la_->archive_entry_filetype(entry_) == AE_IFDIR;
        if (dir != want.directory ||
            (want.redirection == Redirection::None && !want.directory && la_->archive_entry_size_is_set(entry_) &&
             static_cast<uint64_t>(la_->archive_entry_size(entry_)) != want.unpacked && !want.size_unknown))
            return failed(ERAR_BAD_ARCHIVE, "the RAR decoder lost its place in the archive");
        return ERAR_SUCCESS;
    }

    std::string symlink_text() const {
        const char* s = entry_ ? la_->archive_entry_symlink_utf8(entry_) : nullptr;
        if (!s && entry_) s = la_->archive_entry_symlink(entry_);
        return s ? std::string(s) : std::string();
    }

    // Next bytes of the current entry: a count, 0 at its end, or -code.
    long long read(uint8_t* out, size_t cap, uint64_t declared, bool size_known) {
        started_ = true;
        unsigned stalls = 0;
        while (block_left_ == 0 && hole_ == 0) {
            const void* p = nullptr;
            size_t n = 0;
            la_int64_t off = 0;
            int r = la_->archive_read_data_block(a_, &p, &n, &off);
            if (r == ARCHIVE_EOF) return 0;
            if (r < ARCHIVE_WARN) return -data_failure();
            if (off < 0 || static_cast<uint64_t>(off) < done_) return -failed(ERAR_BAD_DATA, "RAR data out of order");
            hole_ = static_cast<uint64_t>(off) - done_;
            block_ = static_cast<const uint8_t*>(p);
            block_left_ = n;
            if (n == 0 && hole_ == 0 && ++stalls > kStallLimit)
                return -failed(ERAR_BAD_DATA, "the RAR decoder stopped making progress");
            if (size_known && done_ + hole_ + n > declared)
                return -failed(ERAR_BAD_DATA, "more RAR data than the header declares");
        }
        size_t take;
        if (hole_ > 0) {
            take = static_cast<size_t>(std::min<uint64_t>(hole_, cap));
            std::memset(out, 0, take);
            hole_ -= take;
        } else {
            take = std::min(block_left_, cap);
            std::memcpy(out, block_, take);
            block_ += take;
            block_left_ -= take;
        }
        done_ += take;
        return static_cast<long long>(take);
    }

    void reset_data() {
        block_ = nullptr;
        block_left_ = 0;
        hole_ = 0;
        done_ = 0;
    }
    bool volume_missing() const { return stream_.volume_missing(); }

private:
    int lib_failure(int code) {
        if (stream_.volume_missing()) return failed(ERAR_EOPEN, "missing volume");
        const char* t = a_ ? la_->archive_error_string(a_) : nullptr;
        return failed(code, std::string("libarchive: ") + (t ? t : "unknown failure"));
    }
    int data_failure() {
        if (stream_.volume_missing()) return failed(ERAR_EOPEN, "missing volume");
        const char* t = la_->archive_error_string(a_);
        return failed(ERAR_BAD_DATA, t ? t : "damaged data");
    }

    VolumeStream stream_;
    const LibArchive* la_ = nullptr;  // set by open()
    struct archive* a_ = nullptr;
    struct archive_entry* entry_ = nullptr;
    uint64_t passed_ = 0;
    bool started_ = false;
    const uint8_t* block_ = nullptr;
    size_t block_left_ = 0;
    uint64_t hole_ = 0;
    uint64_t done_ = 0;
};

struct Seen {
    std::string name;
    FileHeader header;
};

struct Archive {
    UNRARCALLBACK callback = nullptr;
    intptr_t user = 0;
    unsigned mode = RAR_OM_LIST;
    std::shared_ptr<rar::VolumeChain> chain;
    std::unique_ptr<rar::Walker> walker;
    std::unique_ptr<Decoder> decoder;
    FileHeader cur;
    bool have_cur = false;
    uint64_t index = 0;  // entries (not continued headers) read so far
    bool data_begun = false;
    bool data_checked = false;
    uint32_t crc = 0;   // of the data handed out so far
    uint64_t got = 0;
    std::vector<Seen> seen;  // earlier entries, for file copies (extract mode)
    std::unique_ptr<Decoder> copy;  // decoder of a file copy's source
    FileHeader copy_source;

    int call(unsigned msg, intptr_t p1, intptr_t p2) { return callback ? callback(msg, user, p1, p2) : -1; }

    // Asks for a password; without one the data cannot be read, and with
    // one it still cannot (no RAR decryption here).
    int password_needed(std::string_view what) {
        wchar_t buf[128] = {};
        if (call(UCM_NEEDPASSWORDW, reinterpret_cast<intptr_t>(buf), 128) < 0 || buf[0] == 0)
            return failed(ERAR_MISSING_PASSWORD, "password required");
        return failed(ERAR_NOT_DECODABLE, std::string(what) + " cannot be decrypted: RAR decryption is not available");
    }

    // Why the current entry's data cannot be decoded, if it cannot.
    int check_decodable(const FileHeader& f) {
        if (f.encrypted) return password_needed("encrypted RAR data");
        if (walker->info().version == rar::Version::Rar4) {
            if (f.unpack_version < 29 && f.method != 0x30)
                return failed(ERAR_NOT_DECODABLE, "RAR 1.5-2.x compression is not supported");
            if (f.solid || (walker->info().solid && index > 1))
                return failed(ERAR_NOT_DECODABLE, "solid RAR 4 archives are not supported");
        } else {
            if (f.unpack_version != 50)
                return failed(ERAR_NOT_DECODABLE, "RAR 7 compression is not supported");
            if (f.dictionary > kMaxDictionary)
                return failed(ERAR_NOT_DECODABLE, "RAR 5 dictionaries over 64 MiB are not supported");
        }
        return ERAR_SUCCESS;
    }

    // Prepares the current entry's data: nothing to read for folders,
    // continuations, links and empty files.
    int begin_data() {
        data_begun = true;
        const FileHeader& f = cur;
        if (f.directory || f.split_before) return ERAR_END_ARCHIVE;
        if (f.redirection == Redirection::FileCopy) return begin_copy();
        if (f.redirection != Redirection::None) return ERAR_END_ARCHIVE;
        if (f.unpacked == 0 && !f.size_unknown && !f.encrypted) return ERAR_END_ARCHIVE;
        if (int r = check_decodable(f); r != ERAR_SUCCESS) return r;
        if (int r = decoder->seek_entry(index - 1, f); r != ERAR_SUCCESS) return r;
        decoder->reset_data();
        return ERAR_SUCCESS;
    }

    // A file copy carries no data: decode its source again, from a reader
    // of its own, so the copy gets the same bytes.
    int begin_copy() {
        std::string target = cur.target;
        std::replace(target.begin(), target.end(), '\\', '/');
        auto it = std::find_if(seen.rbegin() + 1, seen.rend(), [&](const Seen& s) { return s.name == target; });
        if (seen.empty() || it == seen.rend() || it->header.redirection != Redirection::None || it->header.directory)
            return failed(ERAR_EREFERENCE, "missing reference for a file copy");
        uint64_t source_index = static_cast<uint64_t>(seen.rend() - it - 1);
        copy_source = it->header;
        if (copy_source.unpacked == 0) return ERAR_END_ARCHIVE;
        if (int r = check_decodable(copy_source); r != ERAR_SUCCESS) return r;
        copy = std::make_unique<Decoder>(chain, walker->info());
        if (int r = copy->seek_entry(source_index, copy_source); r != ERAR_SUCCESS) return r;
        return ERAR_SUCCESS;
    }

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
        const bool is_copy = cur.redirection == Redirection::FileCopy;
        Decoder& d = is_copy ? *copy : *decoder;
        const FileHeader& f = is_copy ? copy_source : cur;
        long long n = d.read(out, cap, f.unpacked, !f.size_unknown);
        if (n > 0) {
            crc = static_cast<uint32_t>(::crc32(crc, out, static_cast<uInt>(n)));
            got += static_cast<uint64_t>(n);
            return n;
        }
        data_checked = true;
        if (is_copy) copy.reset();
        // libarchive does not check every file (stored RAR 5 data, for
        // one); the header's CRC32 of a file in one piece is checked here.
        if (n == 0 && f.has_crc && !f.split_after && !f.split_before && !f.size_unknown &&
            (got != f.unpacked || crc != f.crc))
            return -failed(ERAR_BAD_DATA, "CRC error");
        return n;
    }
};

int map_walk_error(const EngineError& e) {
    switch (e.kind()) {
    case EngineError::Kind::MissingVolume: return failed(ERAR_EOPEN, e.path() ? *e.path() : e.message());
    case EngineError::Kind::Io: return failed(ERAR_EREAD, e.text());
    default: return failed(ERAR_BAD_ARCHIVE, e.message());
    }
}

}  // namespace

const char* RARLastErrorText() { return last_error.c_str(); }

RarHandle RAROpenArchiveEx(RAROpenArchiveDataEx* data) {
    last_error.clear();
    if (!data || !data->ArcNameW) {
        if (data) data->OpenResult = ERAR_EOPEN;
        return nullptr;
    }
    auto a = std::make_unique<Archive>();
    a->callback = data->Callback;
    a->user = data->UserData;
    a->mode = data->OpenMode;
    Archive* raw = a.get();
    auto question = [raw](const fs::path& wanted) -> std::optional<fs::path> {
        wchar_t buf[1024];
        widen_into(wanted.string(), buf, 1024);
        if (raw->call(UCM_CHANGEVOLUMEW, reinterpret_cast<intptr_t>(buf), RAR_VOL_ASK) < 0) return std::nullopt;
        return fs::path(narrow(buf, 1024));
    };
    a->chain = std::make_shared<rar::VolumeChain>(fs::path(narrow(data->ArcNameW, 4096)), question);
    auto w = rar::Walker::open(a->chain);
    if (!w) {
        const EngineError& e = w.error();
        data->OpenResult = e.is(EngineError::Kind::Corrupt) && e.message() == "not a valid RAR archive"
                               ? failed(ERAR_BAD_ARCHIVE, e.message())
                               : map_walk_error(e);
        return nullptr;
    }
    a->walker = std::move(*w);
    const rar::ArchiveInfo& info = a->walker->info();
    data->Flags = (info.volume ? ROADF_VOLUME : 0) | (info.locked ? ROADF_LOCK : 0) | (info.solid ? ROADF_SOLID : 0) |
                  (info.new_naming ? ROADF_NEWNUMBERING : 0) | (info.headers_encrypted ? ROADF_ENCHEADERS : 0);
    data->OpenResult = ERAR_SUCCESS;
    if (info.headers_encrypted) {
        data->OpenResult = static_cast<unsigned>(a->password_needed("RAR archives with encrypted file names"));
        return a.release();
    }
    if (a->mode == RAR_OM_EXTRACT) a->decoder = std::make_unique<Decoder>(a->chain, info);
    return a.release();
}

int RARReadHeaderEx(RarHandle handle, RARHeaderDataEx* h) {
    auto* a = static_cast<Archive*>(handle);
    if (!a || !h) return ERAR_UNKNOWN;
    last_error.clear();
    auto next = a->walker->next();
    if (!next) return map_walk_error(next.error());
    if (!*next) {
        a->have_cur = false;
        return ERAR_END_ARCHIVE;
    }
    a->cur = std::move(**next);
    a->have_cur = true;
    a->data_begun = a->data_checked = false;
    a->crc = 0;
    a->got = 0;
    const FileHeader& f = a->cur;
    if (!f.split_before) {
        ++a->index;
        if (a->mode == RAR_OM_EXTRACT) a->seen.push_back({f.name, f});
        if (a->mode == RAR_OM_EXTRACT) std::replace(a->seen.back().name.begin(), a->seen.back().name.end(), '\\', '/');
    }

    h->ArcNameW[0] = 0;
    widen_into(f.name, h->FileNameW, 1024);
    h->Flags = (f.split_before ? RHDF_SPLITBEFORE : 0) | (f.split_after ? RHDF_SPLITAFTER : 0) |
               (f.encrypted ? RHDF_ENCRYPTED : 0) | (f.solid ? RHDF_SOLID : 0) | (f.directory ? RHDF_DIRECTORY : 0);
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
    h->DictSize = static_cast<unsigned>(std::min<uint64_t>(f.dictionary / 1024, UINT32_MAX));
    h->RedirType = static_cast<unsigned>(f.redirection);
    h->DirTarget = 0;
    h->MtimeLow = static_cast<unsigned>(f.filetime.value_or(0));
    h->MtimeHigh = static_cast<unsigned>(f.filetime.value_or(0) >> 32);
    std::string target = f.target;
    // A RAR 4 link keeps its text in the data: in extract mode it is decoded
    // now, so the caller gets it like a RAR 5 target.
    if (a->mode == RAR_OM_EXTRACT && f.redirection == Redirection::UnixSymlink && target.empty() && !f.split_before &&
        !f.encrypted && h->RedirName && a->check_decodable(f) == ERAR_SUCCESS &&
        a->decoder->seek_entry(a->index - 1, f) == ERAR_SUCCESS)
        target = a->decoder->symlink_text();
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
    if (a->mode != RAR_OM_EXTRACT || operation == RAR_SKIP) return ERAR_SUCCESS;
    std::vector<uint8_t> buf(kReadBlock);
    for (;;) {
        long long n = a->read_data(buf.data(), buf.size());
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) return ERAR_SUCCESS;
        if (a->call(UCM_PROCESSDATA, reinterpret_cast<intptr_t>(buf.data()), static_cast<intptr_t>(n)) < 0)
            return failed(ERAR_UNKNOWN, "stopped by the caller");
    }
}

long long RARReadData(RarHandle handle, void* buffer, size_t size) {
    auto* a = static_cast<Archive*>(handle);
    if (!a) return -ERAR_UNKNOWN;
    return a->read_data(static_cast<uint8_t*>(buffer), size);
}

int RARCloseArchive(RarHandle handle) {
    delete static_cast<Archive*>(handle);
    return ERAR_SUCCESS;
}

}  // namespace ombix::unrar
