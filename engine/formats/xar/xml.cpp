/*
 * Scans XML markup in place inside a window of bytes that slides and grows over a source, and
 * decodes the text found there. The caller looks at the pending bytes and picks the skip or scan
 * call that fits the markup at the cursor; that call refills as often as it needs to find the end.
 * Scans return offsets instead of copies, so names and attributes must be read through view before
 * anything refills. Attribute lookup and unescaping work on plain text, independent of the window.
 */
#include "engine/formats/xar/xml.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/utf8.hpp"

namespace ombix::xml {

namespace {

std::unexpected<Error> failed(std::string m) { return std::unexpected(Error::text(std::move(m))); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // A digit too large for the base is rejected too: 'a' gives 10 in hexadecimal but -1 in
    // decimal.
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// The character a reference body (between '&' and ';') names.
std::optional<char32_t> reference(std::string_view body) {
    static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [name, c] : kNamed)
        if (body == name) return c;
    if (body.empty() || body[0] != '#') return std::nullopt;
    body.remove_prefix(1);
    unsigned base = 10;
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
        base = 16;
        body.remove_prefix(1);
    }
    // A plus sign is let through, so "#+65" names the same character as "#65".
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : body) {
        int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        value = value * base + static_cast<unsigned>(d);
        // Checked after each digit so that a long run of digits cannot wrap the 64-bit value: at
        // most 0xFFFFFFFF enters the next multiplication.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    // Surrogates and numbers past the last code point are no characters, so such a reference is
    // left undecoded.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

Input::Input(ByteSource& source, size_t largest)
    : buf_(std::min(kInitial, largest)), largest_(largest), source_(source) {}

XResult<bool> Input::refill() {
    if (ended_) return false;
    // Unread bytes go to the front first, so the window grows only when they alone fill it. This
    // shifts positions, which is why the scanners count from the cursor.
    if (cursor_ != 0) {
        std::memmove(buf_.data(), buf_.data() + cursor_, filled_ - cursor_);
        filled_ -= cursor_;
        cursor_ = 0;
    }
    if (filled_ == buf_.size()) {
        if (buf_.size() >= largest_) return failed("markup too long");
        buf_.resize(std::min(buf_.size() * 2, largest_));
    }
    for (;;) {
        IoResult<size_t> n = source_.read(std::span(buf_).subspan(filled_));
        if (!n) return std::unexpected(Error{{}, n.error()});
        // A read of zero bytes is final: later calls return false without asking the source again.
        if (*n == 0) {
            ended_ = true;
            return false;
        }
        filled_ += *n;
        total_ += *n;
        return true;
    }
}

XResult<void> Input::skip_past(std::string_view terminator) {
    for (;;) {
        std::span<const uint8_t> p = pending();
        std::string_view v(reinterpret_cast<const char*>(p.data()), p.size());
        if (size_t at = v.find(terminator); at != std::string_view::npos) {
            cursor_ += at + terminator.size();
            return {};
        }
        // A terminator cut by the end of the window is found after the refill.
        const size_t keep = terminator.size() - 1;
        // With "-->" the last two bytes stay unread, so a "--" at the end of the window meets the
        // '>' that the refill brings. The bytes before them are dropped, which lets a comment
        // larger than the window pass through it.
        if (p.size() > keep) cursor_ = filled_ - keep;
        auto more = refill();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return failed("unterminated markup");
    }
}

XResult<void> Input::skip_declaration() {
    for (;;) {
        std::span<const uint8_t> p = pending();
        std::string_view v(reinterpret_cast<const char*>(p.data()), p.size());
        if (size_t at = v.find_first_of(">["); at != std::string_view::npos) {
            cursor_ += at + 1;
            if (v[at] == '[') return skip_past("]>");
            return {};
        }
        // The search is for single characters, so nothing has to be kept across the refill.
        cursor_ = filled_;
        auto more = refill();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return failed("unterminated markup");
    }
}

XResult<StartTag> Input::scan_start_tag() {
    size_t i = 1;  // from the cursor; refills move the cursor, not this
    // Lives outside the loop, like i, so that a quoted value may straddle refills. In t="x>y" the
    // '>' is met with quote set and does not end the tag.
    uint8_t quote = 0;
    for (;;) {
        for (; cursor_ + i < filled_; ++i) {
            const uint8_t c = buf_[cursor_ + i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                size_t begin = cursor_ + 1, end = cursor_ + i;
                cursor_ += i + 1;
                StartTag tag;
                // A '/' just before the '>' is cut off here so that it ends up in neither the name
                // nor the attribute text.
                if (end > begin && buf_[end - 1] == '/') {
                    tag.self_closing = true;
                    --end;
                }
                if (end == begin || is_blank(buf_[begin])) return failed("empty tag name");
                size_t name_end = begin;
                while (name_end < end && !is_blank(buf_[name_end])) ++name_end;
                tag.name = {begin, name_end};
                tag.attributes = {name_end, end};
                return tag;
            }
        }
        auto more = refill();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return failed("unterminated start tag");
    }
}

XResult<Range> Input::scan_end_tag() {
    // Starts behind the "</" the caller has seen. Quotes are not tracked here: the first '>' ends
    // the tag, and an empty name comes back as an empty range.
    size_t i = 2;
    for (;;) {
        for (; cursor_ + i < filled_; ++i) {
            if (buf_[cursor_ + i] != '>') continue;
            size_t begin = cursor_ + 2, end = cursor_ + i;
            while (end > begin && is_blank(buf_[end - 1])) --end;
            cursor_ += i + 1;
            return Range{begin, end};
        }
        auto more = refill();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return failed("unterminated end tag");
    }
}

// Takes the text one name="value" pair at a time and returns the first match. White space may
// surround the '='. A value without quotes ends the search, so attributes after it are not
// reached.
std::optional<std::string> find_attribute(std::string_view text, std::string_view wanted) {
    for (;;) {
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view name = trim(text.substr(0, eq));
        std::string_view rest = text.substr(eq + 1);
        while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
        if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return std::nullopt;
        const size_t close = rest.find(rest[0], 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (name == wanted) return unescape(rest.substr(1, close - 1));
        text = rest.substr(close + 1);
    }
}

std::string_view unescape(std::string_view text, std::string& out) {
    if (text.find('&') == std::string_view::npos) return text;
    out.clear();
    out.reserve(text.size());
    size_t i = 0;
    for (;;) {
        const size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            return out;
        }
        out.append(text.substr(i, amp - i));
        const size_t semi = text.find(';', amp + 1);
        std::optional<char32_t> c;
        // At most 11 characters between '&' and ';' are tried, so a stray '&' far from the next
        // ';' stays text.
        if (semi != std::string_view::npos && semi - amp - 1 <= 11) c = reference(text.substr(amp + 1, semi - amp - 1));
        if (c) {
            utf8::append(out, *c);
            i = semi + 1;
        } else {
            // Only the '&' is passed over, so a reference right behind it still decodes: "&&amp;"
            // gives "&&". Decoded output is not scanned again: "&amp;lt;" gives "&lt;".
            out.push_back('&');
            i = amp + 1;
        }
    }
}

std::string unescape(std::string_view text) {
    std::string storage;
    std::string_view v = unescape(text, storage);
    // The view points into storage only when the text held a '&'; otherwise it is the caller's
    // text and has to be copied.
    if (v.data() == storage.data()) return storage;
    return std::string(v);
}

}  // namespace ombix::xml
