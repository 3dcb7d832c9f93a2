// Byte streams: the one read interface every decoder and stream view
// implements, and the generic conveniences layered on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/error.hpp"

namespace ombix {

// A byte source: read fills part of the buffer and returns the count;
// 0 means the end (for a non-empty buffer).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual IoResult<size_t> read(std::span<uint8_t> buf) = 0;
};

using ByteSourcePtr = std::unique_ptr<ByteSource>;

// A run of bytes as they lie in an open file.
struct FileSpan {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// A source whose bytes are, in runs, unchanged bytes of an open file that
// nothing checks (a plain disc image's extents): a writer may have the
// kernel copy such a run rather than read and write it. Reading works as
// for any source; the two calls below let a writer pass over a run that
// it copied by itself.
class FileBackedSource : public ByteSource {
public:
    // Where the bytes the next read would give lie; none when they are not
    // such a run (a hole, data that is transformed or past the file).
    virtual std::optional<FileSpan> next_span() = 0;
    // The first n bytes of that run were copied by the caller.
    virtual void pass_span(uint64_t n) = 0;
};

// A byte sink: write_all takes every byte or fails.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual IoStatus write_all(std::span<const uint8_t> data) = 0;
};

namespace io {

// Fills buf through read_some(rest, bytes_so_far); returns the count, short only when read_some reports an end.
template <class ReadSome>
IoResult<size_t> fill(std::span<uint8_t> buf, ReadSome&& read_some) {
    size_t got = 0;
    while (got < buf.size()) {
        IoResult<size_t> n = read_some(buf.subspan(got), got);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// Reads exactly buf.size() bytes; an early end is an UnexpectedEof error.
IoStatus read_exact(ByteSource& src, std::span<uint8_t> buf);
// Reads as much as fits; returns the count, short only at the end.
IoResult<size_t> read_full(ByteSource& src, std::span<uint8_t> buf);
// Appends everything up to the end of the source to out.
IoResult<uint64_t> read_to_end(ByteSource& src, std::vector<uint8_t>& out);
// Reads and drops n bytes; an early end is an UnexpectedEof error.
IoStatus skip(ByteSource& src, uint64_t n);
// Copies the source to the sink; returns the count.
IoResult<uint64_t> copy(ByteSource& src, ByteSink& dst);

// A source over bytes in memory (owned).
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> data) : data_(std::move(data)) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override;

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

// A source over borrowed bytes.
class SpanSource final : public ByteSource {
public:
    explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override;
    size_t remaining() const { return data_.size() - pos_; }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// A sink that appends to a vector.
class VectorSink final : public ByteSink {
public:
    IoStatus write_all(std::span<const uint8_t> d) override {
        data.insert(data.end(), d.begin(), d.end());
        return {};
    }
    std::vector<uint8_t> data;
};

// A buffered pass-through over an owned source.
class BufferedReader final : public ByteSource {
public:
    explicit BufferedReader(ByteSourcePtr inner, size_t capacity = 256 * 1024)
        : inner_(std::move(inner)), buf_(capacity) {}
    IoResult<size_t> read(std::span<uint8_t> out) override;

private:
    ByteSourcePtr inner_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
};

}  // namespace io
}  // namespace ombix
