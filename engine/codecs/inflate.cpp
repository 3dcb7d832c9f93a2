/*
 * Turns Deflate data into plain bytes through ISA-L, either as a stream read in pieces or as one
 * block decoded in a single call. The streaming reader keeps input in a refillable buffer, gives
 * ISA-L whatever is there on each read, and returns as soon as some output exists. At the end of a
 * gzip member it looks at the next bytes and resets the decoder if another member begins. The
 * block decoder starts afresh on each call and takes its history from the caller's dictionary.
 * Both put ISA-L's codes into zlib's words through the same helpers.
 */
#include "engine/codecs/inflate.hpp"

#include <zlib.h>
#include "engine/codecs/libs.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace ombix {

namespace {

constexpr uint64_t kMinBuffer = 4 * 1024;
constexpr uint64_t kMaxBuffer = 1024 * 1024;

uint32_t crc_flag(InflateMode mode) {
    switch (mode) {
    case InflateMode::Raw: return ISAL_DEFLATE;
    case InflateMode::Zlib: return ISAL_ZLIB;
    case InflateMode::Gzip: break;
    }
    return ISAL_GZIP;
}

}  // namespace

namespace inflate {

// The kind depends on `code` alone, while a non-null `message` replaces the fixed text. For
// example, Z_DATA_ERROR with "invalid block type" gives "deflate: invalid block type", and with
// null gives "corrupt deflate stream"; both are InvalidData.
IoError zlib_error(int code, const char* message) {
    IoKind kind = code == Z_MEM_ERROR ? IoKind::OutOfMemory
                  : code == Z_BUF_ERROR ? IoKind::UnexpectedEof
                                        : IoKind::InvalidData;
    if (message != nullptr) return IoError(kind, std::string("deflate: ") + message);
    switch (code) {
    case Z_NEED_DICT: return IoError(kind, "deflate stream needs a preset dictionary");
    case Z_BUF_ERROR: return IoError(kind, "deflate data is truncated");
    case Z_MEM_ERROR: return IoError(kind, "zlib: out of memory");
    case Z_DATA_ERROR: return IoError(kind, "corrupt deflate stream");
    default: return IoError(kind, "zlib error " + std::to_string(code));
    }
}

const char* isal_message(int code) {
    switch (code) {
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid literal/length code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    default: return nullptr;
    }
}

// Every code but the dictionary one is passed on as Z_DATA_ERROR, so it becomes InvalidData. A
// code without a text of its own yields null here and ends up as "corrupt deflate stream".
IoError isal_error(int code) {
    if (code == ISAL_NEED_DICT) return zlib_error(Z_NEED_DICT, nullptr);
    return zlib_error(Z_DATA_ERROR, isal_message(code));
}

}  // namespace inflate

// make_unique zeroes the whole state. That matters because `inflate` only resets it and never
// calls isal_inflate_init.
BlockInflater::BlockInflater() : state_(std::make_unique<inflate_state>()) {}

// Defined here because the header only declares inflate_state, and unique_ptr needs the complete
// type to delete it.
BlockInflater::~BlockInflater() = default;

IoResult<size_t> BlockInflater::inflate(std::span<const uint8_t> in, std::span<uint8_t> out,
                                        std::span<const uint8_t> dictionary) {
    auto failure = [](int code) {
        const char* text = inflate::isal_message(code);
        return IoError::invalid_data(text ? text : "deflate decompression error");
    };
    inflate_state& z = *state_;
    // The reset comes before the dictionary is set, so that nothing of the previous block is left
    // and the dictionary is the only history this block can refer to.
    codec::isal().isal_inflate_reset(&z);
    z.crc_flag = ISAL_DEFLATE;
    if (!dictionary.empty()) {
        // Deflate distances reach back at most 32 KiB, so of a longer dictionary just the end,
        // nearest to the new data, is of use.
        dictionary = dictionary.last(std::min<size_t>(dictionary.size(), 32 * 1024));
        int rc = codec::isal().isal_inflate_set_dict(&z, const_cast<uint8_t*>(dictionary.data()),
                                       static_cast<uint32_t>(dictionary.size()));
        if (rc != ISAL_DECOMP_OK) return fail(failure(rc));
    }
    // Blocks are at most 64 KiB in and 32 KiB out: the counts fit ISA-L's.
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = static_cast<uint32_t>(std::min<size_t>(in.size(), UINT32_MAX));
    z.next_out = out.data();
    z.avail_out = static_cast<uint32_t>(std::min<size_t>(out.size(), UINT32_MAX));
    for (;;) {
        const uint32_t before_in = z.avail_in, before_out = z.avail_out;
        const int rc = codec::isal().isal_inflate(&z);
        if (rc < 0 || rc == ISAL_NEED_DICT) return fail(failure(rc));
        if (z.block_state == ISAL_BLOCK_FINISH || z.avail_out == 0) break;
        // A call that neither takes input nor gives output would repeat forever. This is how data
        // that ends early leaves the loop, with a short count and no error.
        if (z.avail_in == before_in && z.avail_out == before_out) break;
    }
    // The unused room gives the count: 32,768 bytes of room with 768 left means 32,000 were made.
    return out.size() - z.avail_out;
}

InflateReader::InflateReader(ByteSourcePtr source, InflateMode mode, std::optional<uint64_t> size_hint)
    : StreamDecoder(std::move(source), 0), mode_(mode) {
    init(size_hint);
}

InflateReader::InflateReader(ByteSource& source, InflateMode mode, std::optional<uint64_t> size_hint)
    : StreamDecoder(source, 0), mode_(mode) {
    init(size_hint);
}

void InflateReader::init(std::optional<uint64_t> size_hint) {
    // A hint of 1,000 bytes gives a 4,096-byte buffer and one of 10 MiB gives 1 MiB. The lower
    // bound also leaves `next_member` room to put one byte in front of a fresh read.
    uint64_t size = size_hint ? std::clamp(*size_hint, kMinBuffer, kMaxBuffer) : kMaxBuffer;
    input_ = codec::InputBuffer(static_cast<size_t>(size));
    // Allocated without throwing, so that running out of memory becomes a kept error. A null
    // `stream_` is what `make` tests to return that error at once.
    stream_.reset(new (std::nothrow) inflate_state);
    if (!stream_) {
        error_.keep(inflate::zlib_error(Z_MEM_ERROR, nullptr));
        return;
    }
    codec::isal().isal_inflate_init(stream_.get());
    // Set after the init call, which would otherwise put back its own default framing.
    stream_->crc_flag = crc_flag(mode_);
}

InflateReader::~InflateReader() = default;

IoResult<std::unique_ptr<InflateReader>> InflateReader::make(ByteSourcePtr source, InflateMode mode,
                                                             std::optional<uint64_t> size_hint) {
    auto r = std::make_unique<InflateReader>(std::move(source), mode, size_hint);
    if (!r->stream_) return fail(r->error_.take());
    return r;
}

// After a gzip member: another one follows when the next bytes are 1F 8B;
// anything else after the last member is ignored unread. Returns the count
// to hand back now, or SIZE_MAX to go on decoding in this call.
IoResult<size_t> InflateReader::next_member(size_t produced) {
    OMBIX_TRY(refill());
    if (input_.used_up() || input_.data[input_.pos] != 0x1F) {
        done_ = true;
        return produced;
    }
    // Both magic bytes must be seen together. The 1F moves to the front and the read goes in
    // behind it, so with n new bytes the buffer holds 1 + n from position 0. If the source has
    // ended, the lone 1F counts as trailing data and is ignored.
    if (input_.available() == 1) {
        // The 1F ends the buffer: keep it and read on behind it.
        input_.data[0] = 0x1F;
        OMBIX_ASSIGN(size_t n, source_->read(input_.data.span().subspan(1)));
        input_.pos = 0;
        input_.fill = 1 + n;
        if (n == 0) {
            input_.ended = true;
            done_ = true;
            return produced;
        }
    }
    if (input_.data[input_.pos + 1] != 0x8B) {
        done_ = true;
        return produced;
    }
    // A new member has its own header, checksum and history, so the state starts over while
    // `input_` stays at the 1F 8B for ISA-L to parse.
    codec::isal().isal_inflate_reset(stream_.get());
    stream_->crc_flag = crc_flag(mode_);
    // Returning 0 would tell the caller that the data has ended. After an empty member the caller
    // is therefore told to loop on instead.
    return produced == 0 ? SIZE_MAX : produced;
}

IoResult<size_t> InflateReader::read(std::span<uint8_t> buf) {
    if (auto r = start_read(buf)) return std::move(*r);
    // ISA-L counts in 32 bits.
    if (buf.size() > UINT32_MAX) buf = buf.first(UINT32_MAX);
    inflate_state& z = *stream_;
    for (;;) {
        // At the end of the input ISA-L may still hold output: it is asked
        // with no input before the stream counts as cut short.
        OMBIX_TRY(refill());

        const uint32_t avail_in = static_cast<uint32_t>(std::min<size_t>(input_.available(), UINT32_MAX));
        // The pointers are set anew in every round because a refill may change the buffer. The
        // output starts at the front each time, as the loop goes round again only when nothing was
        // produced.
        z.next_in = input_.data.data() + input_.pos;
        z.avail_in = avail_in;
        z.next_out = buf.data();
        z.avail_out = static_cast<uint32_t>(buf.size());
        const int rc = codec::isal().isal_inflate(&z);
        input_.pos += avail_in - z.avail_in;
        const size_t produced = buf.size() - z.avail_out;

        // The count goes along with the error, since `buf` may already hold good bytes decoded
        // ahead of the fault.
        if (rc < 0 || rc == ISAL_NEED_DICT) return error_.deliver(produced, inflate::isal_error(rc));
        // Tested before the plain return of output, so that the call giving the last bytes also
        // notes the end or moves to the next member.
        if (z.block_state == ISAL_BLOCK_FINISH) {
            if (mode_ != InflateMode::Gzip) {
                done_ = true;
                return produced;
            }
            OMBIX_ASSIGN(size_t n, next_member(produced));
            if (n == SIZE_MAX) continue;
            return n;
        }
        if (produced > 0) return produced;
        if (avail_in == 0) return fail(IoError::unexpected_eof("deflate data is truncated"));
        // ISA-L takes every input byte it cannot use yet into its own
        // buffer, so a call that takes nothing and gives nothing is stuck.
        if (avail_in == z.avail_in) return error_.deliver(0, inflate::isal_error(ISAL_INVALID_BLOCK));
    }
}

}  // namespace ombix
