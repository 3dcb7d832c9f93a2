/*
 * Decodes a .Z stream: make() checks the header and builds the reader, and read() turns codes into
 * bytes until the buffer is full or the input ends. A code's string is found by walking prefix_
 * back to a plain byte, and the previous string plus one byte becomes entry last_code_ + 1. Width,
 * mask, bit buffer and group start change together, once the rest of the old group is skipped.
 */
#include "engine/codecs/lzw.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

namespace {
constexpr size_t kInputSize = 64 * 1024;
constexpr uint32_t kTableSize = 65536;
constexpr uint32_t kClear = 256;
}  // namespace

namespace lzw {
IoError corrupt_error(std::string_view detail) {
    return IoError::invalid_data(".Z data is corrupt: " + std::string(detail));
}
}  // namespace lzw

IoResult<std::unique_ptr<LzwReader>> LzwReader::make(ByteSourcePtr source) {
    uint8_t header[3];
    OMBIX_TRY(io::read_exact(*source, header));
    if (header[0] != 0x1F || header[1] != 0x9D) return fail(IoError::invalid_data("not a .Z (compress) stream"));
    // The low five bits give the largest code width and the top bit enables CLEAR: 0x90 means
    // codes of up to 16 bits, with CLEAR.
    uint8_t flags = header[2];
    if (flags & 0x60) return fail(lzw::corrupt_error("reserved flag bits set"));
    uint32_t width = flags & 0x1F;
    if (width == 9) width = 10;
    if (width < 10 || width > 16) return fail(lzw::corrupt_error("code size " + std::to_string(flags & 0x1F)));
    return std::make_unique<LzwReader>(std::move(source), width, (flags & 0x80) != 0);
}

LzwReader::LzwReader(ByteSourcePtr source, uint32_t max_width, bool block_mode)
    : StreamDecoder(std::move(source), kInputSize),
      max_width_(max_width),
      last_code_(block_mode ? 256 : 255),
      block_mode_(block_mode),
      prefix_(kTableSize),
      suffix_(kTableSize),
      length_(kTableSize) {
    for (uint32_t i = 0; i < kTableSize; ++i) suffix_[i] = static_cast<uint8_t>(i);
    for (uint32_t i = 0; i < 256; ++i) length_[i] = 1;
}

LzwReader::Next LzwReader::next_byte(uint8_t& b) {
    if (input_.used_up()) {
        auto r = refill();
        if (!r) {
            source_error_ = std::move(r.error());
            return Next::Error;
        }
        if (input_.used_up()) return Next::End;
    }
    b = input_.data[input_.pos++];
    ++counter_;
    return Next::Byte;
}

LzwReader::Next LzwReader::align_to_group() {
    // Eight codes of width_ bits fill width_ bytes, which makes one group. At width 9 with 290
    // bytes read since group_start_, 290 % 9 is 2, so 7 bytes are skipped.
    uint64_t m = (counter_ - group_start_) % width_;
    if (m == 0) return Next::Byte;
    for (uint64_t skip = width_ - m; skip > 0; --skip) {
        uint8_t b;
        Next n = next_byte(b);
        if (n != Next::Byte) return n;
    }
    return Next::Byte;
}

// The input ended cleanly, or the source failed.
IoResult<size_t> LzwReader::stop(size_t written, Next why) {
    // Input that runs out between codes or inside group padding is a normal end. For Error,
    // next_byte has already stored the source_error_ taken here.
    if (why == Next::End) {
        done_ = true;
        return written;
    }
    IoError e = std::move(*source_error_);
    source_error_.reset();
    return error_.deliver(written, std::move(e));
}

// Writes the string of `code` (len bytes) back to front along the prefix
// chain; returns its first byte's code.
size_t LzwReader::write_string(std::span<uint8_t> out, uint32_t code, uint32_t len) {
    for (uint32_t i = len; i > 0; --i) {
        out[i - 1] = suffix_[code];
        if (code < 256) break;
        code = prefix_[code];
    }
    return len;
}

IoResult<size_t> LzwReader::read(std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    if (pending_pos_ < pending_.size()) {
        size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
        std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
        pending_pos_ += n;
        return n;
    }
    if (auto r = start_read(buf)) return std::move(*r);

    size_t written = 0;
    while (written < buf.size()) {
        // The codes of this width are used up: at last_code_ 511 the width goes from 9 to 10 and
        // mask_ to 1023. The skip comes first because it measures the group by the old width_.
        if (last_code_ >= mask_ && width_ < max_width_) {
            if (Next n = align_to_group(); n != Next::Byte) return stop(written, n);
            ++width_;
            mask_ = mask_ * 2 + 1;
            bitbuf_ = 0;
            bits_ = 0;
            group_start_ = counter_;
        }

        bool took_byte = false;
        while (bits_ < width_) {
            uint8_t b = 0;
            Next n = next_byte(b);
            // At most 7 bits remain from the previous code, too few for another. If no new byte
            // follows they are padding; if the input ends after the first of two needed bytes, a
            // code was cut.
            if (n == Next::End && took_byte)
                return error_.deliver(written, IoError::unexpected_eof(".Z data is truncated"));
            if (n != Next::Byte) return stop(written, n);
            took_byte = true;
            bitbuf_ |= static_cast<uint32_t>(b) << bits_;
            bits_ += 8;
        }
        uint32_t code = bitbuf_ & mask_;
        bitbuf_ >>= width_;
        bits_ -= width_;

        if (!has_prev_) {
            if (code > 255) return error_.deliver(written, lzw::corrupt_error("first code is not a byte"));
            buf[written++] = static_cast<uint8_t>(code);
            has_prev_ = true;
            prev_ = code;
            first_byte_ = static_cast<uint8_t>(code);
            continue;
        }

        // has_prev_ stays set, so the code after CLEAR still defines entry 256 from the old prev_.
        // No code can name that entry, as 256 means CLEAR here; usable entries start at 257 again.
        if (block_mode_ && code == kClear) {
            if (Next n = align_to_group(); n != Next::Byte) return stop(written, n);
            bitbuf_ = 0;
            bits_ = 0;
            width_ = 9;
            mask_ = 511;
            last_code_ = 255;
            group_start_ = counter_;
            continue;
        }

        uint32_t t = last_code_;
        uint32_t len;
        bool self_ref = false;  // the code being defined right now
        if (code <= t) {
            len = length_[code];
        } else if (code == t + 1 && prev_ <= t) {
            // The code names the entry about to be defined, so its string is the previous one plus
            // that string's own first byte: after "ab" it is "aba".
            len = length_[prev_] + 1u;
            self_ref = true;
        } else {
            return error_.deliver(written, lzw::corrupt_error("code out of range"));
        }

        uint32_t walk = self_ref ? prev_ : code;
        uint32_t walk_len = self_ref ? len - 1 : len;
        // A string longer than the room left is built whole in pending_ and split: of 10 bytes
        // with room for 4, later reads hand out the other 6 before decoding goes on.
        bool to_pending = len > buf.size() - written;
        std::span<uint8_t> out;
        if (to_pending) {
            pending_.assign(len, 0);
            pending_pos_ = 0;
            out = pending_;
        } else {
            out = buf.subspan(written, len);
        }
        write_string(out, walk, walk_len);
        uint8_t first = out[0];
        if (self_ref) out[len - 1] = first;

        // At the largest width the table freezes once last_code_ reaches mask_, until a CLEAR. The
        // new entry needs the old prev_, which is therefore updated only afterwards.
        if (t < mask_) {
            prefix_[t + 1] = static_cast<uint16_t>(prev_);
            suffix_[t + 1] = first;
            length_[t + 1] = static_cast<uint16_t>(std::min<uint32_t>(length_[prev_] + 1u, 65535));
            last_code_ = t + 1;
        }
        prev_ = code;
        first_byte_ = first;

        if (to_pending) {
            size_t n = buf.size() - written;
            std::memcpy(buf.data() + written, pending_.data(), n);
            pending_pos_ = n;
            return buf.size();
        }
        written += len;
    }
    return written;
}

}  // namespace ombix
