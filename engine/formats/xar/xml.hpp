// The streaming XML input of the xar table of contents, which may be
// hundreds of megabytes: a refilling window over a byte source, skipping of
// comments, processing instructions and declarations, start- and end-tag
// scanning, attribute lookup and the decoding of references. Only the five
// named entities and numeric character references are decoded; a document
// type declaration is skipped unread, so no entity a document declares ever
// expands and a hostile document costs at most its own size. The window
// holds at most 1 MiB, which bounds the longest tag. Not thread-safe; one
// Input serves one parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/io/io.hpp"

namespace ombix::xml {

// A failure of the input: a fixed message, or the source's read error.
struct Error {
    std::string message;  // empty when io is set
    std::optional<IoError> io;

    static Error text(std::string m) { return Error{std::move(m), std::nullopt}; }
};

template <class T>
using XResult = std::expected<T, Error>;

// Byte offsets into the window, valid until the next refill.
struct Range {
    size_t begin = 0;
    size_t end = 0;
};

struct StartTag {
    Range name;
    Range attributes;  // after the name, leading blanks included
    bool self_closing = false;
};

inline bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text without white space (blanks, form feed, vertical tab) at either
// end.
std::string_view trim(std::string_view s);

class Input {
public:
    static constexpr size_t kInitial = 64 * 1024;
    static constexpr size_t kLargest = 1u << 20;

    explicit Input(ByteSource& source, size_t largest = kLargest);

    // Makes room (moving unread bytes to the front, growing the window up
    // to its largest size: "markup too long" beyond) and reads once. True
    // when bytes arrived, false at the end of the input.
    XResult<bool> refill();
    // Moves the cursor just past the terminator ("unterminated markup" at
    // the end of the input).
    XResult<void> skip_past(std::string_view terminator);
    // Cursor just after "<!": past the next '>', or past "]>" when a '['
    // comes first (an internal subset).
    XResult<void> skip_declaration();
    // Cursor at '<': the tag up to the first '>' outside quotes.
    XResult<StartTag> scan_start_tag();
    // Cursor at "</": the name up to '>', trailing blanks removed.
    XResult<Range> scan_end_tag();

    // The valid bytes from the cursor.
    std::span<const uint8_t> pending() const { return std::span(buf_).subspan(cursor_, filled_ - cursor_); }
    std::string_view view(Range r) const {
        return std::string_view(reinterpret_cast<const char*>(buf_.data()) + r.begin, r.end - r.begin);
    }
    void advance(size_t n) { cursor_ += n; }
    bool ended() const { return ended_; }
    uint64_t total_read() const { return total_; }

private:
    std::vector<uint8_t> buf_;
    size_t cursor_ = 0;
    size_t filled_ = 0;
    size_t largest_;
    ByteSource& source_;
    uint64_t total_ = 0;
    bool ended_ = false;
};

// The value of the named attribute in a tag's attribute text, with its
// references decoded; none when it is absent or the text is malformed
// before it.
std::optional<std::string> find_attribute(std::string_view attributes, std::string_view name);

// Decodes "&lt;", "&gt;", "&amp;", "&quot;", "&apos;" and numeric
// references of Unicode scalar values; any other '&' stays as written.
// Returns text itself when it holds no '&', else the decoded text in
// storage.
std::string_view unescape(std::string_view text, std::string& storage);
std::string unescape(std::string_view text);

}  // namespace ombix::xml
