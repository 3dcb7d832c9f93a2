/*
 * Compresses data in two ways: as a stream into a borrowed sink, and as whole buffers in memory.
 * open_encoder() builds and starts a gzip, bzip2, xz or zstd encoder; the caller then calls
 * write_all() as often as needed and finish() once, and each library's output passes through a 32
 * KiB buffer to the sink. The whole-buffer functions use libdeflate and the bzip2 block encoder
 * instead. Pieces made by deflate_chunk() end on a byte boundary without a final block, so they
 * can be concatenated and closed with deflate_final_block().
 */
#include "engine/codecs/encode.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/base/pages.hpp"
#include "engine/codecs/bzip2/block_encoder.hpp"
#include "engine/codecs/libs.hpp"

namespace ombix::codec {

namespace {

constexpr size_t kOutChunk = 32 * 1024;

IoError library_error(std::string text) { return IoError::other(std::move(text)); }

// A 32 KiB output buffer in front of the inner sink, shared by the
// streaming encoders.
class OutBuffer {
public:
    explicit OutBuffer(ByteSink& inner) : inner_(inner) {}
    uint8_t* data() { return buf_.data(); }
    static constexpr size_t size() { return kOutChunk; }
    // Nothing is kept between calls: each encoder emits what one library call produced before it
    // reuses the buffer. A call that produced nothing does not touch the sink.
    IoStatus emit(size_t n) { return n ? inner_.write_all(std::span(buf_.data(), n)) : IoStatus{}; }
    // Direct access for the gzip header and trailer. Order is kept because no output waits in the
    // buffer when they are written.
    ByteSink& inner() { return inner_; }

private:
    ByteSink& inner_;
    std::array<uint8_t, kOutChunk> buf_{};
};

// The header's hint on compression effort: 2 for level 9, 4 for levels 0 and 1, 0 for those
// between.
uint8_t gzip_extra_flags(int level) { return level >= 9 ? 2 : level <= 1 ? 4 : 0; }

// Least significant byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34
// 12.
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::array<uint8_t, 10> gzip_header(int level) {
    // Deflate method, no flags, so no name or other optional field follows; the time is 0 and the
    // system 255, unknown. Apart from the effort hint the header is the same for every member.
    return {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, gzip_extra_flags(level), 0xFF};
}

// ---- gzip, one member over zlib's raw Deflate ---------------------------

class GzipEncoder final : public Encoder {
public:
    GzipEncoder(ByteSink& inner, int level) : out_(inner), level_(level) {}
    ~GzipEncoder() override {
        // The zlib state exists only after a successful deflateInit2.
        if (started_) deflateEnd(&z_);
    }

    IoStatus start() {
        // The negative window size asks for raw Deflate with a 32 KiB window, so zlib adds no
        // wrapper of its own; the header is written here and the trailer in finish().
        if (deflateInit2(&z_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return fail(library_error("cannot start the gzip compressor"));
        // Set before the header is written, so that a sink failure there still lets the destructor
        // free the zlib state.
        started_ = true;
        auto h = gzip_header(level_);
        return out_.inner().write_all(h);
    }

    IoStatus write_all(std::span<const uint8_t> data) override {
        if (failed_) return fail(IoError::other("the compressor has failed"));
        // The checksum and length cover the uncompressed bytes, as the trailer requires.
        crc_ = codec::crc32(crc_, data);
        length_ += data.size();
        while (!data.empty()) {
            // zlib counts input in 32 bits, so larger data goes in slices of at most 1 GiB: 2.5
            // GiB takes three. pump() returns successfully only when the slice is used up, so no
            // pointer into the caller's data is needed afterwards.
            size_t n = std::min<size_t>(data.size(), 1u << 30);
            z_.next_in = const_cast<Bytef*>(data.data());
            z_.avail_in = static_cast<uInt>(n);
            OMBIX_TRY(pump(Z_NO_FLUSH));
            data = data.subspan(n);
        }
        return {};
    }

    IoStatus finish() override {
        if (failed_) return fail(IoError::other("the compressor has failed"));
        z_.next_in = nullptr;
        z_.avail_in = 0;
        OMBIX_TRY(pump(Z_FINISH));
        uint8_t trailer[8];
        put_le32(trailer, crc_);
        // The trailer holds the length modulo 2^32: 5 GiB of input is recorded as 1 GiB.
        put_le32(trailer + 4, static_cast<uint32_t>(length_));
        failed_ = true;  // nothing more may be written
        return out_.inner().write_all(trailer);
    }

private:
    IoStatus pump(int flush) {
        for (;;) {
            z_.next_out = out_.data();
            z_.avail_out = static_cast<uInt>(out_.size());
            int r = deflate(&z_, flush);
            // Only this result counts as a failure. Z_BUF_ERROR merely says that no progress was
            // possible, which happens when the previous round used all input and filled the buffer
            // exactly.
            if (r == Z_STREAM_ERROR) {
                failed_ = true;
                return fail(library_error("gzip compression failed"));
            }
            if (auto w = out_.emit(out_.size() - z_.avail_out); !w) {
                failed_ = true;
                return w;
            }
            // While writing, the input must be used up and room left in the output; a full buffer
            // may mean that zlib holds more. While finishing, only the end of the stream counts.
            if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
        }
    }

    OutBuffer out_;
    int level_;
    z_stream z_{};
    bool started_ = false;
    bool failed_ = false;
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

// ---- bzip2 --------------------------------------------------------------

class Bzip2Encoder final : public Encoder {
public:
    // The level is bzip2's block size in units of 100,000 bytes, which has to lie between 1 and 9.
    Bzip2Encoder(ByteSink& inner, int level) : out_(inner), level_(std::clamp(level, 1, 9)) {}
    ~Bzip2Encoder() override {
        if (started_) codec::bz2().BZ2_bzCompressEnd(&s_);
    }

    IoStatus start() {
        if (codec::bz2().BZ2_bzCompressInit(&s_, level_, 0, 30) != BZ_OK)
            return fail(library_error("cannot start the bzip2 compressor"));
        started_ = true;
        return {};
    }

    IoStatus write_all(std::span<const uint8_t> data) override {
        if (failed_) return fail(IoError::other("the compressor has failed"));
        while (!data.empty()) {
            // avail_in is an unsigned int here as well, hence slices of at most 1 GiB. The loop
            // calls the library only while input remains, because libbzip2 treats a BZ_RUN call
            // that makes no progress as an error.
            size_t n = std::min<size_t>(data.size(), 1u << 30);
            s_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
            s_.avail_in = static_cast<unsigned>(n);
            while (s_.avail_in > 0) OMBIX_TRY(step(BZ_RUN));
            data = data.subspan(n);
        }
        return {};
    }

    IoStatus finish() override {
        if (failed_) return fail(IoError::other("the compressor has failed"));
        s_.next_in = nullptr;
        s_.avail_in = 0;
        for (;;) {
            // One call yields at most a buffer of output, so the last block may take many rounds
            // before the stream end is reported. The input stays empty throughout, as libbzip2
            // does not allow it to change during a finish.
            OMBIX_ASSIGN(int r, step(BZ_FINISH));
            if (r == BZ_STREAM_END) break;
        }
        // Marks the encoder as used up: a later write_all() or finish() fails instead of calling
        // the library on an ended stream.
        failed_ = true;
        return {};
    }

private:
    // One library call with a fresh output buffer, whose contents go to the sink before the result
    // is returned. Any failure, of the library or the sink, makes the encoder unusable.
    IoResult<int> step(int action) {
        s_.next_out = reinterpret_cast<char*>(out_.data());
        s_.avail_out = static_cast<unsigned>(out_.size());
        int r = codec::bz2().BZ2_bzCompress(&s_, action);
        if (r != BZ_RUN_OK && r != BZ_FINISH_OK && r != BZ_STREAM_END) {
            failed_ = true;
            return fail(library_error("bzip2 compression failed"));
        }
        if (auto w = out_.emit(out_.size() - s_.avail_out); !w) {
            failed_ = true;
            return fail(w.error());
        }
        return r;
    }

    OutBuffer out_;
    int level_;
    bz_stream s_{};
    bool started_ = false;
    bool failed_ = false;
};

// ---- xz -----------------------------------------------------------------

// The xz encoder's match finder walks a hash table and a binary tree of
// about 90 MiB per worker at random; in small pages nearly every step is a
// TLB miss. Its large tables come from whole pages advised for huge pages
// (the kernel gives them only when asked), small blocks from malloc.
class LzmaPages {
public:
    static lzma_allocator* get() {
        // Static, since liblzma keeps the pointer in the stream and uses it until lzma_end(). All
        // xz encoders share it.
        static lzma_allocator a{&LzmaPages::alloc, &LzmaPages::release, nullptr};
        return &a;
    }

private:
    static constexpr size_t kLarge = size_t{1} << 20;

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Maps the address given to liblzma to the buffer that owns its pages. The map is never
    // destroyed, so an encoder released late during program exit can still return its memory.
    static std::unordered_map<void*, pages::Buffer>& large() {
        static auto* held = new std::unordered_map<void*, pages::Buffer>;
        return *held;
    }

    static void* alloc(void*, size_t count, size_t size) {
        // Refuses a product that would wrap around, which would otherwise give a block far smaller
        // than asked for.
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        size_t n = count * size;
        // A request for zero bytes still gets a real block, since liblzma takes null as out of
        // memory.
        if (n < kLarge) return std::malloc(n ? n : 1);
        pages::Buffer b = pages::allocate(n);
        if (!b) return nullptr;
        void* p = b.get();
        // The map is shared by all encoders, which may run on different threads. The pages are
        // obtained before the lock is taken, so only the insertion is serialized.
        std::lock_guard lock(mutex());
        large().emplace(p, std::move(b));
        return p;
    }

    static void release(void*, void* p) {
        if (!p) return;
        {
            std::lock_guard lock(mutex());
            // Erasing the entry destroys its buffer and with it frees the pages. An address not in
            // the map came from malloc and is freed below, outside the lock.
            if (large().erase(p)) return;
        }
        std::free(p);
    }
};

class XzEncoder final : public Encoder {
public:
    XzEncoder(ByteSink& inner, int level) : out_(inner), level_(std::clamp(level, 0, 9)) {}
    // Also correct when start() failed or never ran: lzma_end() accepts a stream that holds only
    // its initial values.
    ~XzEncoder() override { codec::lzma().lzma_end(&s_); }

    IoStatus start(unsigned threads) {
        block_ = xz_block_size(level_);
        s_.allocator = LzmaPages::get();
        lzma_ret r;
        if (threads >= 2) {
            // Zeroed fields matter: without a filter chain liblzma uses the preset, and a timeout
            // of 0 lets lzma_code() block until it can make progress.
            lzma_mt mt{};
            // Each worker has its own match finder tables, so the cap also bounds memory: at about
            // 90 MiB each, four workers hold about 360 MiB of them.
            mt.threads = std::min(threads, 4u);
            mt.block_size = block_;
            mt.preset = static_cast<uint32_t>(level_);
            mt.check = LZMA_CHECK_CRC64;
            r = codec::lzma().lzma_stream_encoder_mt(&s_, &mt);
        } else {
            // The single-threaded encoder cuts the same blocks by full flushes.
            cut_blocks_ = true;
            r = codec::lzma().lzma_easy_encoder(&s_, static_cast<uint32_t>(level_), LZMA_CHECK_CRC64);
        }
        if (r != LZMA_OK) return fail(library_error("cannot start the xz compressor (liblzma error " +
                                                    std::to_string(static_cast<int>(r)) + ")"));
        return {};
    }

    IoStatus write_all(std::span<const uint8_t> data) override {
        if (failed_) return fail(IoError::other("the compressor has failed"));
        while (!data.empty()) {
            size_t n = data.size();
            // Stops at the block boundary. With blocks of 24 MiB, 20 MiB already in the block and
            // 10 MiB of data, 4 MiB go in first, the block is flushed, and 6 MiB start the next.
            // in_block_ stays below block_ between rounds, so n is never 0 here.
            if (cut_blocks_) n = std::min<uint64_t>(n, block_ - in_block_);
            s_.next_in = data.data();
            s_.avail_in = n;
            OMBIX_TRY(pump(LZMA_RUN));
            data = data.subspan(n);
            if (cut_blocks_) {
                in_block_ += n;
                if (in_block_ == block_) {
                    // A full flush ends the current xz block, and the data that follows begins a
                    // new one that can be decoded on its own.
                    OMBIX_TRY(pump(LZMA_FULL_FLUSH));
                    in_block_ = 0;
                }
            }
        }
        return {};
    }

    IoStatus finish() override {
        if (failed_) return fail(IoError::other("the compressor has failed"));
        // Needs no reset of the input: every successful pump(LZMA_RUN) leaves avail_in at 0, and
        // an encoder that was never written to starts that way.
        OMBIX_TRY(pump(LZMA_FINISH));
        failed_ = true;
        return {};
    }

private:
    IoStatus pump(lzma_action action) {
        for (;;) {
            s_.next_out = out_.data();
            s_.avail_out = out_.size();
            lzma_ret r = codec::lzma().lzma_code(&s_, action);
            if (r != LZMA_OK && r != LZMA_STREAM_END) {
                failed_ = true;
                return fail(library_error("xz compression failed (liblzma error " +
                                          std::to_string(static_cast<int>(r)) + ")"));
            }
            if (auto w = out_.emit(out_.size() - s_.avail_out); !w) {
                failed_ = true;
                return w;
            }
            // Flushing and finishing are both complete at LZMA_STREAM_END. A run is complete when
            // the input is gone and the buffer was not filled; after an exactly full buffer one
            // more round follows, and liblzma lets a single call without progress pass before it
            // reports LZMA_BUF_ERROR.
            if (action == LZMA_RUN ? s_.avail_in == 0 && s_.avail_out != 0 : r == LZMA_STREAM_END) return {};
        }
    }

    OutBuffer out_;
    int level_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    uint64_t block_ = 0;
    uint64_t in_block_ = 0;
    bool cut_blocks_ = false;
    bool failed_ = false;
};

// ---- zstd ---------------------------------------------------------------

class ZstdEncoder final : public Encoder {
public:
    ZstdEncoder(ByteSink& inner) : out_(inner) {}
    // Freeing a null context does nothing, so this also covers an encoder whose start() failed to
    // create one.
    ~ZstdEncoder() override { ZSTD_freeCCtx(c_); }

    IoStatus start(int level, unsigned threads) {
        c_ = ZSTD_createCCtx();
        if (!c_) return fail(library_error("cannot create the zstd compressor"));
        size_t r = ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level);
        // With fewer than two threads the parameter is left alone and compression runs in the
        // calling thread. A zstd library built without thread support refuses it, and the start
        // then fails with that error.
        if (!ZSTD_isError(r) && threads >= 2)
            r = ZSTD_CCtx_setParameter(c_, ZSTD_c_nbWorkers, static_cast<int>(std::min(threads, 200u)));
        if (ZSTD_isError(r)) return fail(library_error(std::string("zstd: ") + ZSTD_getErrorName(r)));
        return {};
    }

    IoStatus write_all(std::span<const uint8_t> data) override {
        if (failed_) return fail(IoError::other("the compressor has failed"));
        // The library advances in.pos as it takes input. When the loop ends it may still hold
        // compressed bytes, which come out of later calls or finish().
        ZSTD_inBuffer in{data.data(), data.size(), 0};
        while (in.pos < in.size) OMBIX_TRY(step(in, ZSTD_e_continue));
        return {};
    }

    IoStatus finish() override {
        if (failed_) return fail(IoError::other("the compressor has failed"));
        ZSTD_inBuffer in{nullptr, 0, 0};
        for (;;) {
            // In this mode the result is the number of bytes still to be flushed; 0 means that the
            // frame is complete.
            OMBIX_ASSIGN(size_t left, step(in, ZSTD_e_end));
            if (left == 0) break;
        }
        failed_ = true;
        return {};
    }

private:
    IoResult<size_t> step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
        // A fresh view of the buffer for each call, its position starting at 0, so o.pos is
        // exactly what this call produced. With ZSTD_e_continue the returned number is only a
        // hint, and write_all() ignores it.
        ZSTD_outBuffer o{out_.data(), out_.size(), 0};
        size_t r = ZSTD_compressStream2(c_, &o, &in, mode);
        if (ZSTD_isError(r)) {
            failed_ = true;
            return fail(library_error(std::string("zstd: ") + ZSTD_getErrorName(r)));
        }
        if (auto w = out_.emit(o.pos); !w) {
            failed_ = true;
            return fail(w.error());
        }
        return r;
    }

    OutBuffer out_;
    ZSTD_CCtx* c_ = nullptr;
    bool failed_ = false;
};

// ---- whole-block helpers ------------------------------------------------

// libdeflate compressors keep large tables; one per thread and level is
// made once and reused by every block that thread compresses.
libdeflate_compressor* thread_compressor(int level) {
    struct Cache {
        // One slot for each libdeflate level from 0 to 12, filled on first use and freed when the
        // thread ends.
        std::array<libdeflate_compressor*, 13> by_level{};
        ~Cache() {
            for (auto* c : by_level)
                if (c) codec::libdeflate().libdeflate_free_compressor(c);
        }
    };
    thread_local Cache cache;
    level = std::clamp(level, 0, 12);
    auto& slot = cache.by_level[static_cast<size_t>(level)];
    // A failed allocation leaves the slot null, so the caller must check the result, and the next
    // call tries again.
    if (!slot) slot = codec::libdeflate().libdeflate_alloc_compressor(level);
    return slot;
}

// libdeflate gives the same format as zlib at the same size in about half
// the time, but only for a whole buffer; bench/deflate_levels.cpp compares
// the two.
// The libdeflate level that gives at most zlib's size at zlib's `level`
// on text (measured on the benchmark corpus: libdeflate 4 is 1 % smaller
// than zlib 6 and 3.2 times as fast).
int libdeflate_level(int level) {
    static constexpr int kByZlibLevel[] = {0, 1, 2, 2, 3, 3, 4, 5, 7, 9};
    return kByZlibLevel[std::clamp(level, 0, 9)];
}

// Replaces everything in out from position at onwards with one complete raw Deflate stream,
// keeping what stands before it: gzip_member() passes 10 to keep its header. On failure out is
// left as it was.
IoStatus libdeflate_raw(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out, size_t at) {
    libdeflate_compressor* c = thread_compressor(libdeflate_level(level));
    if (!c) return fail(IoError(IoKind::OutOfMemory, "cannot make a Deflate compressor"));
    size_t bound = codec::libdeflate().libdeflate_deflate_compress_bound(c, in.size());
    // Into a scratch buffer kept by the thread: sizing `out` to the bound
    // would clear the whole bound for a result that is mostly smaller.
    thread_local std::vector<uint8_t> scratch;
    // Only ever grows here, so later calls of similar size reuse the memory without clearing it
    // again.
    if (scratch.size() < bound) scratch.resize(bound);
    size_t n = codec::libdeflate().libdeflate_deflate_compress(c, in.data(), in.size(), scratch.data(), bound);
    // libdeflate returns 0 when the result does not fit.
    if (n == 0) return fail(library_error("Deflate compression failed"));
    out.resize(at);
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<long>(n));
    // A single huge block is not kept for the thread's lifetime.
    if (scratch.size() > (32u << 20)) std::vector<uint8_t>().swap(scratch);
    return {};
}

}  // namespace

// Start with 0 and pass each result on to checksum data that arrives in pieces.
uint32_t crc32(uint32_t crc, std::span<const uint8_t> data) {
    return codec::libdeflate().libdeflate_crc32(crc, data.data(), data.size());
}

// Gives the checksum of two adjacent pieces from their separate ones, without reading the data
// again, so pieces can be checksummed independently. The length is that of the second piece, and
// the 64-bit variant allows it to exceed 2 GiB.
uint32_t crc32_combine(uint32_t first, uint32_t second, uint64_t second_length) {
    return static_cast<uint32_t>(::crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

uint64_t xz_block_size(int level) {
    uint32_t preset = static_cast<uint32_t>(std::clamp(level, 0, 9));
    lzma_options_lzma opt{};
    // lzma_lzma_preset() returns true on failure, in which case 8 MiB is assumed.
    uint64_t dict = codec::lzma().lzma_lzma_preset(&opt, preset) ? 8u << 20 : opt.dict_size;
    // Three dictionaries, but at least 1 MiB: level 6 with its 8 MiB dictionary gives 24 MiB,
    // while level 0 with 256 KiB would give 768 KiB and is raised to 1 MiB.
    return std::max<uint64_t>(3 * dict, 1u << 20);
}

// The encoder keeps a reference to inner, which must therefore outlive it. Codecs without an
// encoder here are refused as unsupported.
Result<EncoderPtr> open_encoder(ByteSink& inner, CodecKind codec, int level, unsigned threads) {
    // On a failed start the encoder is destroyed here, which releases what its library had
    // allocated, and the I/O error is converted to an engine error.
    auto started = [](auto enc, IoStatus s) -> Result<EncoderPtr> {
        if (!s) return fail(EngineError::io(s.error()));
        return EncoderPtr(std::move(enc));
    };
    switch (codec) {
    case CodecKind::Gzip: {
        auto e = std::make_unique<GzipEncoder>(inner, std::clamp(level, 0, 9));
        // A statement of its own: inside the call below, e might be moved from before start() is
        // reached, as the order of argument evaluation is not fixed.
        IoStatus s = e->start();
        return started(std::move(e), std::move(s));
    }
    case CodecKind::Bzip2: {
        auto e = std::make_unique<Bzip2Encoder>(inner, level);
        IoStatus s = e->start();
        return started(std::move(e), std::move(s));
    }
    case CodecKind::Xz: {
        auto e = std::make_unique<XzEncoder>(inner, level);
        IoStatus s = e->start(threads);
        return started(std::move(e), std::move(s));
    }
    case CodecKind::Zstd: {
        auto e = std::make_unique<ZstdEncoder>(inner);
        // The level is handed on unclamped, unlike for the other codecs, because zstd has its own
        // range.
        IoStatus s = e->start(level, threads);
        return started(std::move(e), std::move(s));
    }
    default:
        return fail(EngineError::unsupported(std::string("no ") + std::string(name(codec)) + " encoder"));
    }
}

// Builds a complete gzip member in out, replacing its contents. Members placed one after another
// form a valid gzip file, so blocks can be compressed independently. If compression fails, out
// holds only the header.
IoStatus gzip_member(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out) {
    auto h = gzip_header(level);
    out.assign(h.begin(), h.end());
    OMBIX_TRY(libdeflate_raw(in, level, out, out.size()));
    uint8_t trailer[8];
    put_le32(trailer, codec::crc32(0, in));
    put_le32(trailer + 4, static_cast<uint32_t>(in.size()));
    out.insert(out.end(), trailer, trailer + 8);
    return {};
}

// The result ends with a final block and is a stream of its own; deflate_chunk() is the variant
// whose results can be joined.
IoStatus deflate_whole(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out) {
    out.clear();
    return libdeflate_raw(in, level, out, 0);
}

IoStatus bzip2_stream(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out) {
    if (!bz2::encode_stream(in, std::clamp(level, 1, 9), out)) return fail(library_error("bzip2 compression failed"));
    return {};
}

namespace {

// Adapts the bzip2 stream plan to the interface for work done in parts: parts() gives the number
// of blocks, encode_part() compresses one of them, and join() assembles the stream.
class Bzip2Plan final : public PiecePlan {
public:
    Bzip2Plan(std::span<const uint8_t> in, int level) : plan_(in, level) {}
    size_t parts() const override { return plan_.blocks(); }
    IoStatus encode_part(size_t i) override {
        if (!plan_.encode(i)) return fail(library_error("bzip2 compression failed"));
        return {};
    }
    IoStatus join(std::vector<uint8_t>& out) override {
        plan_.join(out);
        return {};
    }

private:
    bz2::StreamPlan plan_;
};

}  // namespace

IoResult<std::unique_ptr<PiecePlan>> bzip2_plan(std::span<const uint8_t> in, int level) {
    // The level is brought into bzip2's range here, as Bzip2Plan passes it on unchanged.
    return std::make_unique<Bzip2Plan>(in, std::clamp(level, 1, 9));
}

// libdeflate compresses a whole buffer into a whole stream only, and a
// chunk must not end in a final block. zlib's inflate, stopping at every
// block boundary (Z_BLOCK), tells where the last block starts and where the
// stream ends: the last block's final bit is cleared and an empty stored
// block brings the end to a byte boundary, as a sync flush would. Decoding
// costs a fraction of what zlib's compression to the same size takes.
IoStatus deflate_chunk(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out) {
    OMBIX_TRY(libdeflate_raw(in, level, out, 0));
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return fail(library_error("cannot start the Deflate decoder"));
    // The decoded bytes are not needed; zlib keeps its own window.
    thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[64 * 1024]);
    z.next_in = out.data();
    z.avail_in = static_cast<uInt>(out.size());
    // Both are bit positions in out. A start of 0 is already right for a stream with a single
    // block.
    uint64_t last_start = 0, end = 0;
    for (;;) {
        z.next_out = scratch.get();
        z.avail_out = 64 * 1024;
        const int r = inflate(&z, Z_BLOCK);
        // The low three bits of data_type count the unused bits of the last byte read. After 100
        // bytes with 3 bits unused, the position is 800 - 3 = 797.
        const uint64_t at = z.total_in * 8 - static_cast<uint64_t>(z.data_type & 7);
        if (r == Z_STREAM_END) {
            end = at;
            break;
        }
        // Input used up with room left in the output and no block boundary means that the stream
        // breaks off inside a block.
        if (r != Z_OK || (z.avail_in == 0 && z.avail_out != 0 && !(z.data_type & 128))) {
            inflateEnd(&z);
            return fail(library_error("Deflate compression failed"));
        }
        if (z.data_type & 128) {
            // At a block boundary: after the final block (64) the stream
            // ends here, else the next block starts here.
            if (z.data_type & 64) {
                end = at;
                break;
            }
            last_start = at;
        }
    }
    inflateEnd(&z);
    // Keeps the bit positions within out before it is patched, and rejects a result in which the
    // last block would be empty of bits.
    if (end > out.size() * 8 || last_start >= end) return fail(library_error("Deflate compression failed"));
    // The final flag is the first bit of a block header, and bits are numbered from the lowest:
    // position 797 is bit 5 of byte 99.
    out[last_start / 8] &= static_cast<uint8_t>(~(1u << (last_start % 8)));
    // Three zero bits of a stored block header, zero bits to the byte
    // boundary, then LEN 0 and NLEN FFFF.
    const size_t whole = static_cast<size_t>((end + 3 + 7) / 8);
    // The block's data plus three header bits, rounded up to bytes: an end at 797 needs 100 bytes,
    // one at 798 needs 101.
    out.resize(whole, 0);
    // Clears what follows the end in its byte, so that the header bits and padding read as zero.
    // With the end at 798 the low six bits of byte 99 are kept, and the loop below clears byte
    // 100.
    if (end % 8) out[end / 8] &= static_cast<uint8_t>((1u << (end % 8)) - 1);
    for (size_t i = static_cast<size_t>((end + 7) / 8); i < whole; ++i) out[i] = 0;
    out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
    return {};
}

// Closes a sequence of joined chunks. As each chunk ends on a byte boundary, these bytes can
// simply be appended: three header bits and the seven zero bits of the end code, padded to two
// bytes.
std::span<const uint8_t> deflate_final_block() {
    // A final fixed-Huffman block holding only the end-of-block code.
    static constexpr uint8_t kFinal[] = {0x03, 0x00};
    return kFinal;
}

}  // namespace ombix::codec
