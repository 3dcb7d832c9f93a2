#include "bz2.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cstring>

#include "pool.hpp"

namespace ombix {

namespace {
constexpr size_t kInputBuffer = 256 * 1024;
constexpr const char* kEofText = "decompression not finished but EOF reached";

IoResult<size_t> read_retrying(ByteSource& src, std::span<uint8_t> buf) {
    for (;;) {
        auto n = src.read(buf);
        if (n || n.error().kind() != IoKind::Interrupted) return n;
    }
}
}  // namespace

namespace bz2 {
size_t default_threads() { return std::min<size_t>(pool::online_processors(1), 32); }
}  // namespace bz2

Bz2Params::Bz2Params(size_t t)
    : threads(std::max<size_t>(t, 1)),
      queued_bytes_limit(threads << 20),
      in_flight_limit(threads << 20),
      queued_pieces_limit(2 * threads) {}

// libbz2's decoder over the probe and then the rest of the source; a new
// decompressor starts whenever a stream ends and more input follows.
struct Bz2Sequential {
    Bz2Sequential(ByteSourcePtr src, std::vector<uint8_t> probe) : source(std::move(src)), in(std::move(probe)) {
        len = in.size();
        in.resize(std::max(in.size(), kInputBuffer));
    }
    ~Bz2Sequential() {
        if (active) BZ2_bzDecompressEnd(&bs);
    }

    IoResult<size_t> read(std::span<uint8_t> out);

    ByteSourcePtr source;
    std::vector<uint8_t> in;
    size_t pos = 0, len = 0;
    bool eof = false;
    bz_stream bs{};
    bool active = false;
    bool any_stream = false;  // a stream has ended at least once
    std::optional<IoError> error;
};

static IoError sequential_error(int code) {
    switch (code) {
    case BZ_DATA_ERROR_MAGIC: return {IoKind::InvalidInput, "bzip2: bz2 header missing"};
    case BZ_PARAM_ERROR: return {IoKind::InvalidInput, "bzip2: invalid parameters"};
    case BZ_SEQUENCE_ERROR: return {IoKind::InvalidInput, "bzip2: sequence of operations invalid"};
    case BZ_MEM_ERROR: return {IoKind::OutOfMemory, "bzip2: out of memory"};
    default: return {IoKind::InvalidInput, "bzip2: invalid data"};
    }
}

IoResult<size_t> Bz2Sequential::read(std::span<uint8_t> out) {
    if (error) return fail(*error);
    if (out.empty()) return 0;
    auto failed = [&](IoError e) -> IoResult<size_t> {
        error = e;
        return fail(std::move(e));
    };
    for (;;) {
        if (pos == len && !eof) {
            auto n = read_retrying(*source, in);
            if (!n) return failed(n.error());
            pos = 0;
            len = *n;
            eof = *n == 0;
        }
        if (!active) {
            if (pos == len) {
                if (any_stream) return 0;
                return failed(IoError::unexpected_eof(kEofText));
            }
            if (int rc = BZ2_bzDecompressInit(&bs, 0, 0); rc != BZ_OK) return failed(sequential_error(rc));
            active = true;
        }
        bs.next_in = reinterpret_cast<char*>(in.data() + pos);
        bs.avail_in = static_cast<unsigned>(len - pos);
        bs.next_out = reinterpret_cast<char*>(out.data());
        bs.avail_out = static_cast<unsigned>(std::min<size_t>(out.size(), 1u << 30));
        int rc = BZ2_bzDecompress(&bs);
        size_t consumed = (len - pos) - bs.avail_in;
        size_t produced = static_cast<size_t>(reinterpret_cast<uint8_t*>(bs.next_out) - out.data());
        pos += consumed;
        if (rc == BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&bs);
            active = false;
            any_stream = true;
        } else if (rc != BZ_OK) {
            error = sequential_error(rc);
            if (produced > 0) return produced;  // the error follows on the next call
            return fail(*error);
        } else if (produced == 0 && consumed == 0 && pos == len && eof) {
            return failed(IoError::unexpected_eof(kEofText));
        }
        if (produced > 0) return produced;
    }
}

// The parallel decoder; filled in with the scanner and the workers.
struct Bz2Pipeline {};

Bz2Reader::Bz2Reader(ByteSourcePtr source, Bz2Params params) : source_(std::move(source)), params_(params) {}

Bz2Reader::~Bz2Reader() = default;

IoStatus Bz2Reader::start() {
    ByteSourcePtr src = std::move(source_);
    if (!src) return fail(IoError::other("bzip2: the input could not be read"));
    std::vector<uint8_t> probe(params_.probe_bytes);
    size_t got = 0;
    while (got < probe.size()) {
        auto n = read_retrying(*src, std::span(probe).subspan(got));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    probe.resize(got);
    sequential_ = std::make_unique<Bz2Sequential>(std::move(src), std::move(probe));
    return {};
}

IoResult<size_t> Bz2Reader::read(std::span<uint8_t> buf) {
    if (!sequential_ && !pipeline_) {
        if (auto s = start(); !s) return fail(s.error());
    }
    return sequential_->read(buf);
}

}  // namespace ombix
