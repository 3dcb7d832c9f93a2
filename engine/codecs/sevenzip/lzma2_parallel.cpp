/*
 * Cuts an LZMA2 stream into segments that decode independently, runs them through a work queue and
 * serves the output in stream order. ParallelReader::read drains front_, then lets fill gather and
 * queue more segments, then takes the oldest from work_. When a segment passes the limits, the
 * bytes gathered for it and the rest of the source go to one sequential decoder, which takes over
 * only after the queued segments are delivered. delivered_ and in_flight_ together give the output
 * already spoken for.
 */
#include "engine/codecs/sevenzip/lzma2_parallel.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/base/ordered_work.hpp"
#include "engine/base/pages.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/lzma/lzma_source.hpp"

namespace ombix::lzma2_parallel {

namespace {

struct Segment {
    std::vector<uint8_t> packed;  // whole chunks, then the end mark
    uint64_t size = 0;            // decoded bytes the chunk headers declare
    pages::Buffer out;            // `size` bytes once decoded (not zeroed first)
    size_t out_size = 0;
};
using SegmentPtr = std::shared_ptr<Segment>;

// Gives back bytes already read, then the rest of the source.
class Prefixed final : public ByteSource {
public:
    Prefixed(std::vector<uint8_t> head, ByteSourcePtr rest) : head_(std::move(head)), rest_(std::move(rest)) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (pos_ < head_.size()) {
            size_t k = std::min(buf.size(), head_.size() - pos_);
            std::copy_n(head_.data() + pos_, k, buf.data());
            pos_ += k;
            return k;
        }
        return rest_->read(buf);
    }

private:
    std::vector<uint8_t> head_;
    size_t pos_ = 0;
    ByteSourcePtr rest_;
};

IoStatus decode_segment(Segment& s) {
    // A segment starts with a dictionary reset, so it never looks further
    // back than its own output: the output is the window.
    s.out = pages::allocate(static_cast<size_t>(s.size));
    if (!s.out) return fail(IoError::other("no memory for a decoded LZMA2 segment"));
    s.out_size = static_cast<size_t>(s.size);
    IoStatus st = lzma::decode_lzma2(s.packed, std::span(s.out.get(), s.out_size));
    // Frees the packed bytes now, since the decoded segment may still wait in the queue for its
    // turn; clear() would keep the capacity.
    std::vector<uint8_t>().swap(s.packed);
    return st;
}

// This is a starting capacity and not a limit: the vector of a larger segment simply grows.
constexpr size_t kPackedReserve = size_t{128} << 20;

class ParallelReader final : public ByteSource {
public:
    ParallelReader(ByteSourcePtr packed, uint64_t dict, uint64_t size, size_t threads, uint64_t max_segment)
        : src_(std::move(packed)), dict_(static_cast<uint32_t>(std::min<uint64_t>(dict, 0xFFFFFFFF))), size_(size),
          threads_(std::max<size_t>(threads, 1)), max_segment_(max_segment), work_(threads_, decode_segment) {}

    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (buf.empty()) return size_t{0};
        if (error_) return fail(*error_);
        if (sequential_) return sequential_->read(buf);
        for (;;) {
            if (front_ && pos_ < front_->out_size) {
                size_t k = std::min(buf.size(), front_->out_size - pos_);
                std::copy_n(front_->out.get() + pos_, k, buf.data());
                pos_ += k;
                return k;
            }
            // Lets go of the drained output before more segments are queued, so its buffer is not
            // held beside theirs.
            front_.reset();
            pos_ = 0;
            if (auto st = fill(); !st) return keep(st.error());
            // The queue is empty after fill only when the stream has ended or the reader is
            // turning sequential.
            if (work_.empty()) {
                seq_after_queue();
                if (sequential_) return sequential_->read(buf);
                if (delivered_ < size_) return keep(IoError::unexpected_eof("decoded data shorter than declared size"));
                return size_t{0};
            }
            auto [s, status] = work_.take();
            // Takes back what fill added for this segment. delivered_ then grows by the whole
            // segment, before its bytes are copied to the caller.
            in_flight_ -= s->size;
            if (!status) return keep(status.error());
            delivered_ += s->size;
            front_ = std::move(s);
        }
    }

private:
    IoResult<size_t> keep(IoError e) {
        error_ = e;
        return fail(std::move(e));
    }

    // Reads and queues segments until enough are in flight or the stream
    // has ended.
    IoStatus fill() {
        // Up to threads_ + 1 segments are queued, and the byte limit applies only once two are.
        // With segments of 256 MiB, two make 512 MiB and admit a third, and at 768 MiB the loop
        // stops.
        while (!ended_ && !sequential_ && !pending_sequential_ && (work_.size() < threads_ + 1) &&
               (work_.size() < 2 || in_flight_ < kInFlight)) {
            OMBIX_ASSIGN(SegmentPtr s, gather());
            if (error_) return fail(*error_);
            if (!s) break;
            in_flight_ += s->size;
            work_.push(std::move(s));
        }
        return {};
    }

    // One segment: chunks up to the next chunk that resets everything. None
    // when the stream has ended or the segment grew too large, which
    // switches the reader to sequential decoding.
    IoResult<SegmentPtr> gather() {
        auto s = std::make_shared<Segment>();
        // Address space only: growing chunk by chunk copied the packed data
        // over and over before its decoder could start.
        s->packed.reserve(kPackedReserve);
        // The chunk that closed the previous segment was already read from the source, so it opens
        // this one.
        if (carry_) {
            s->packed.assign(carry_->begin(), carry_->end());
            s->size = carry_size_;
            carry_.reset();
        }
        for (;;) {
            uint8_t control;
            OMBIX_ASSIGN(size_t got, io::read_full(*src_, std::span(&control, 1)));
            if (got == 0) return fail(IoError::unexpected_eof("LZMA2 stream is cut short"));
            if (control == 0x00) {
                ended_ = true;
                if (s->packed.empty()) return SegmentPtr{};
                s->packed.push_back(0x00);
                return s;
            }
            size_t head = 0;
            uint64_t unpacked = 0, packed = 0;
            uint8_t h[5];
            if (control == 0x01 || control == 0x02) {
                OMBIX_TRY(io::read_exact(*src_, std::span(h, 2)));
                // Sizes are stored less one, so FF FF means 65536 bytes. A stored chunk has the
                // same size packed and unpacked.
                unpacked = packed = (uint64_t{h[0]} << 8 | h[1]) + 1;
                head = 2;
            } else if (control >= 0x80) {
                head = control >= 0xC0 ? 5 : 4;
                OMBIX_TRY(io::read_exact(*src_, std::span(h, head)));
                // The low five bits of control are bits 16 to 20 of the size: 0xE1 followed by 00
                // 00 gives 0x10000 + 1 = 65537. From 0xC0 up, a fifth header byte carries new
                // properties and is passed on untouched.
                unpacked = ((uint64_t{control} & 0x1F) << 16 | uint64_t{h[0]} << 8 | h[1]) + 1;
                packed = (uint64_t{h[2]} << 8 | h[3]) + 1;
            } else {
                return fail(IoError::invalid_data("LZMA data is corrupt"));
            }
            std::vector<uint8_t>* into = &s->packed;
            // A 0x01 chunk resets the dictionary but brings no properties, so it does not cut and
            // stays in the running segment. The first chunk never cuts either, as that would queue
            // an empty segment.
            if (control >= 0xE0 && !s->packed.empty()) {
                // The start of the next segment.
                s->packed.push_back(0x00);
                carry_.emplace();
                carry_size_ = unpacked;
                into = &*carry_;
            } else {
                s->size += unpacked;
            }
            into->push_back(control);
            into->insert(into->end(), h, h + head);
            size_t at = into->size();
            into->resize(at + static_cast<size_t>(packed));
            OMBIX_TRY(io::read_exact(*src_, std::span(*into).subspan(at)));
            if (into != &s->packed) return s;
            // Headers that declare more output than size_ also end parallel decoding. No end mark
            // has been added to packed at this point, so the rest of the source can follow it
            // directly.
            if (s->size > max_segment_ || add_saturating(delivered_ + in_flight_, s->size) > size_) {
                go_sequential(std::move(s->packed));
                return SegmentPtr{};
            }
        }
    }

    // Queued segments are left out of rest because they are still delivered from work_. src_ is
    // given away here, so gather must not run again: either pending_sequential_, sequential_ or
    // error_ is set on return and stops fill.
    void go_sequential(std::vector<uint8_t> head) {
        uint64_t rest = size_ - std::min(size_, delivered_ + in_flight_);
        const uint8_t prop = dict_prop();
        auto src = std::make_unique<Prefixed>(std::move(head), std::move(src_));
        auto r = lzma::open_lzma2(std::move(src), std::span(&prop, 1), rest);
        if (!r) {
            error_ = r.error();
            return;
        }
        pending_sequential_ = std::move(*r);
        seq_after_queue();
    }

    // Promotes the sequential decoder only when no segment is queued; any earlier, its output
    // would overtake theirs.
    void seq_after_queue() {
        if (work_.empty() && pending_sequential_) sequential_ = std::move(pending_sequential_);
    }

    // Finds the smallest LZMA2 property code whose dictionary covers dict_. For 5000 bytes, code 0
    // gives 4096, too small, and code 1 gives 3 << 11 = 6144, so the result is 1. Above 3 GiB it
    // is 40.
    uint8_t dict_prop() const {
        for (uint8_t p = 0; p < 40; ++p) {
            uint64_t d = (uint64_t{2} | (p & 1)) << (p / 2 + 11);
            if (d >= dict_) return p;
        }
        return 40;
    }

    ByteSourcePtr src_;
    uint32_t dict_;
    uint64_t size_;
    size_t threads_;
    uint64_t max_segment_;
    SegmentPtr front_;
    size_t pos_ = 0;
    uint64_t in_flight_ = 0, delivered_ = 0;
    std::optional<std::vector<uint8_t>> carry_;
    uint64_t carry_size_ = 0;
    bool ended_ = false;
    ByteSourcePtr sequential_, pending_sequential_;
    std::optional<IoError> error_;
    OrderedWork<Segment> work_;  // segments being decoded, in output order
};

}  // namespace

// Counts a decoder for each thread, at least one, plus the full allowance for decoded segments in
// flight.
uint64_t memory(uint64_t one_decoder, size_t threads) {
    return add_saturating(one_decoder * std::max<size_t>(threads, 1), kInFlight);
}

ByteSourcePtr open(ByteSourcePtr packed, uint64_t dict_size, uint64_t size, size_t threads, uint64_t max_segment) {
    return std::make_unique<ParallelReader>(std::move(packed), dict_size, size, threads, max_segment);
}

}  // namespace ombix::lzma2_parallel
