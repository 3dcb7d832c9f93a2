/*
 * Turns one block of a parsed archive into a single readable stream of its unpacked bytes.
 * open_block starts at the block's main output and walks the coder graph backwards, through the
 * bind pairs, until it reaches packed streams in the source. Straight runs of coders go to the
 * codec kit as one chain, and a coder with several inputs has each of them opened by recursion
 * first. The result is wrapped so that the block's CRC is compared as its last byte is read.
 * block_memory_kib estimates the decoding memory from the coder list without opening anything.
 */
#include "engine/formats/sevenzip/sevenzip_block.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "engine/base/bytes.hpp"
#include "engine/codecs/codec.hpp"

namespace ombix::sevenz {

namespace {

// A coder that could not start: its own failure as the reader words it.
Failure start_failure(IoError e) {
    // Password and unsupported-method errors keep their kind; other engine errors become structure
    // failures that keep just the message.
    if (const EngineError* ee = EngineError::carried(e)) {
        if (ee->is(EngineError::Kind::PasswordRequired)) return Failure{Failure::Kind::PasswordRequired};
        if (ee->is(EngineError::Kind::Unsupported)) return Failure{Failure::Kind::Unsupported, ee->message()};
        return Failure::structure(ee->message());
    }
    return Failure{Failure::Kind::Io, {}, 0, 0, std::move(e)};
}

// The block's main output with its CRC checked once the whole block has
// been read.
class Checked final : public ByteSource {
public:
    Checked(ByteSourcePtr inner, uint64_t size, std::optional<uint32_t> crc)
        : inner_(std::move(inner)), size_(size), crc_(crc) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        OMBIX_ASSIGN(size_t n, inner_->read(buf));
        if (crc_ && n) {
            // Bytes past the declared size stay out of the CRC. With size 10 and reads of 6 and 8,
            // the second read hashes 4 bytes.
            if (count_ < size_) {
                size_t k = static_cast<size_t>(std::min<uint64_t>(n, size_ - count_));
                running_ = static_cast<uint32_t>(::crc32_z(running_, buf.data(), k));
            }
            uint64_t before = count_;
            count_ = add_saturating(count_, n);
            // True for the one read that crosses the end, so the comparison runs once. On a
            // mismatch that read returns the error instead of its byte count, but earlier reads
            // have already been handed out.
            if (before < size_ && count_ >= size_ && running_ != *crc_)
                return fail(checksum_error());
        }
        return n;
    }

private:
    ByteSourcePtr inner_;
    uint64_t size_;
    uint64_t count_ = 0;
    std::optional<uint32_t> crc_;
    uint32_t running_ = 0;
};

class Builder {
public:
    // Coder inputs and outputs are numbered across the whole block, so these running sums give
    // each coder's first number. Input counts 4, 1, 1 give 0, 4, 5.
    Builder(const Archive& a, const Block& b, const BlockContext& ctx) : a_(a), b_(b), ctx_(ctx) {
        uint64_t in = 0, out = 0;
        for (const Coder& c : b.coders) {
            first_in_.push_back(in);
            first_out_.push_back(out);
            in += c.inputs;
            out += c.outputs;
        }
    }

    // The coders from `out` down, one line of them to the first coder
    // with several inputs or one read from a packed stream, built by the
    // codec kit over that coder's inputs.
    Parsed<ByteSourcePtr> output(uint64_t out, size_t depth) {
        std::vector<codec::ChainStep> chain;
        size_t ci = 0;
        for (;;) {
            // A path without a cycle visits each coder at most once, so a depth above the coder
            // count proves a loop. The depth is passed through the recursion, which also stops
            // loops that run through a coder with several inputs.
            if (depth > b_.coders.size()) return fail(Failure::structure("coder graph has a cycle"));
            ci = coder_of_output(out);
            const Coder& c = b_.coders[ci];
            if (c.outputs != 1) return fail(Failure{Failure::Kind::Unsupported, "7z coder with several outputs"});
            const std::optional<codec::Coder> coder = coder_of(c.method);
            if (!coder) return fail(Failure{Failure::Kind::Method, method_name(c.method)});
            if (c.inputs != codec::input_count(*coder))
                return fail(Failure::structure(*coder == codec::Coder::Bcj2 ? "BCJ2 coder without four inputs"
                                                                            : "coder input count does not match its method"));
            // Steps are added from the output side towards the packed data, each with the unpacked
            // size of its own output.
            chain.push_back({*coder, c.props, b_.unpack_sizes[out]});
            ++depth;
            const BindPair* bp = c.inputs == 1 ? bind_of_input(first_in_[ci]) : nullptr;
            if (!bp) break;
            out = bp->output;
        }
        // ci is now the coder that ended the chain. Its inputs are opened in number order, and the
        // first failure abandons the block.
        std::vector<ByteSourcePtr> inputs;
        for (uint64_t k = 0; k < b_.coders[ci].inputs; ++k) {
            OMBIX_ASSIGN(ByteSourcePtr in, input(first_in_[ci] + k, depth));
            inputs.push_back(std::move(in));
        }
        const codec::CoderParams params{
            .threads = std::max<size_t>(ctx_.threads, 1), .password = ctx_.password, .keys = ctx_.keys};
        auto r = codec::open_chain(chain, inputs, params);
        if (!r) return fail(start_failure(std::move(r.error())));
        return std::move(*r);
    }

private:
    size_t coder_of_output(uint64_t out) const {
        // Finds the last coder whose first output is not above out. With first outputs 0, 1, 2,
        // output 1 belongs to coder 1.
        size_t ci = 0;
        while (ci + 1 < first_out_.size() && first_out_[ci + 1] <= out) ++ci;
        return ci;
    }

    const BindPair* bind_of_input(uint64_t in) const {
        for (const BindPair& bp : b_.binds)
            if (bp.input == in) return &bp;
        return nullptr;
    }

    Parsed<ByteSourcePtr> input(uint64_t in, size_t depth) {
        if (const BindPair* bp = bind_of_input(in)) return output(bp->output, depth);
        auto it = std::find(b_.packed.begin(), b_.packed.end(), in);
        if (it == b_.packed.end()) return fail(Failure::structure("coder input without data"));
        // The position in packed, not the input number, selects the stream. With first_pack 3 and
        // packed holding 2, 0, input 0 reads stream 4.
        const size_t p = static_cast<size_t>(b_.first_pack) + static_cast<size_t>(it - b_.packed.begin());
        return ByteSourcePtr(std::make_unique<BoundedSourceReader>(*ctx_.source, a_.pack_offsets[p],
                                                                   a_.pack_sizes[p], ctx_.read_buffer));
    }

    const Archive& a_;
    const Block& b_;
    const BlockContext& ctx_;
    std::vector<uint64_t> first_in_, first_out_;
};

}  // namespace

uint64_t block_memory_kib(const Block& block, size_t threads) {
    uint64_t bytes = 0;
    for (const Coder& c : block.coders) {
        const std::optional<codec::Coder> coder = coder_of(c.method);
        // A method without a decoder counts as 1 MiB here; opening the block is what reports it.
        bytes = add_saturating(bytes, coder ? codec::decode_memory(*coder, c.props, threads) : uint64_t{1} << 20);
    }
    // Rounds up to whole KiB, so 1025 bytes count as 2.
    return (bytes + 1023) / 1024;
}

Parsed<ByteSourcePtr> open_block(const Archive& archive, uint64_t index, const BlockContext& ctx) {
    if (index >= archive.blocks.size()) return fail(Failure::structure("no such block"));
    const Block& b = archive.blocks[index];
    Builder builder(archive, b, ctx);
    OMBIX_ASSIGN(ByteSourcePtr main, builder.output(b.main_output, 0));
    return ByteSourcePtr(std::make_unique<Checked>(std::move(main), b.unpack_size(), b.crc));
}

}  // namespace ombix::sevenz
