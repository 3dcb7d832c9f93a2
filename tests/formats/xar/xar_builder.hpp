// Hand-built xar archives and pbzx streams: a header, a zlib table of
// contents written as given, its checksum at the heap's start and entry
// data behind it, so tests can make what no tool writes (lying offsets,
// bad checksums, hostile XML, deep nesting).
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/digest.hpp"

namespace ombix::test {

// compressBound covers the worst case, so compress2 cannot run out of room. It takes n as the
// capacity and sets it to the length used. Level 0 stores the text without shrinking it.
inline std::vector<uint8_t> zlib_bytes(const std::string& s, int level = 6) {
    uLongf n = compressBound(s.size());
    std::vector<uint8_t> out(n);
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), level);
    out.resize(n);
    return out;
}

inline std::vector<uint8_t> bzip2_bytes(const std::string& s) {
    // bzip2 asks for 1% more than the input plus 600 bytes: 3,000 bytes of input get 3,630 bytes
    // of room.
    unsigned int n = static_cast<unsigned int>(s.size() + s.size() / 100 + 600);
    std::vector<uint8_t> out(n);
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n, const_cast<char*>(s.data()),
                             static_cast<unsigned int>(s.size()), 9, 0, 0);
    out.resize(n);
    return out;
}

// Makes an .xz stream or, when asked, the older .lzma form, which liblzma offers only through the
// streaming calls. Input that does not shrink still fits, as the buffer is half as large again
// plus 1,024 bytes.
inline std::vector<uint8_t> xz_bytes(const std::string& s, bool lzma_alone = false) {
    std::vector<uint8_t> out(s.size() + s.size() / 2 + 1024);
    size_t pos = 0;
    if (lzma_alone) {
        lzma_options_lzma opt;
        lzma_lzma_preset(&opt, 0);
        lzma_stream st = LZMA_STREAM_INIT;
        if (lzma_alone_encoder(&st, &opt) != LZMA_OK) return {};
        st.next_in = reinterpret_cast<const uint8_t*>(s.data());
        st.avail_in = s.size();
        st.next_out = out.data();
        st.avail_out = out.size();
        // All input is given at once, so the loop ends with the end of the stream or with an
        // error. The length is then read from the room left, before lzma_end.
        while (lzma_code(&st, LZMA_FINISH) == LZMA_OK) {
        }
        pos = out.size() - st.avail_out;
        lzma_end(&st);
    } else {
        // pos moves only on success, so a failed encoding returns an empty vector.
        lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                out.data(), &pos, out.size());
    }
    out.resize(pos);
    return out;
}

inline std::string hex(std::span<const uint8_t> b) {
    std::string out;
    // Two digits and the closing zero that snprintf writes. The fixed width keeps leading zeros:
    // 10 becomes 0a.
    char t[3];
    for (uint8_t c : b) {
        std::snprintf(t, sizeof t, "%02x", c);
        out += t;
    }
    return out;
}

inline Digest digest_of(DigestKind kind, std::span<const uint8_t> b) {
    DigestState s(kind);
    s.update(b);
    return s.finish();
}

// A pbzx stream of `data` cut into chunks; stored chunks for data that
// does not shrink (or when asked).
inline std::string pbzx_bytes(const std::string& data, size_t chunk, bool store = false) {
    auto be = [](std::string& out, uint64_t v) {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    std::string out = "pbzx";
    // The header's word is the chunk size. Empty data therefore gives a stream of 12 bytes with no
    // chunks. A chunk size of 0 would loop forever.
    be(out, chunk);
    for (size_t i = 0; i < data.size(); i += chunk) {
        const std::string piece = data.substr(i, chunk);
        std::vector<uint8_t> x = xz_bytes(piece);
        be(out, piece.size());
        // Equality must count as stored, because a reader knows stored chunks by their two sizes
        // being equal. An xz result of just that length would be copied out undecoded.
        if (store || x.size() >= piece.size()) {
            be(out, piece.size());
            out += piece;
        } else {
            be(out, x.size());
            out.append(reinterpret_cast<const char*>(x.data()), x.size());
        }
    }
    return out;
}

// Builds an archive in two steps: data() appends to the heap and returns the XML that points
// there, and build() or raw() joins header, table and heap. Every data() call must come first, and
// the checksum kind is fixed at construction because the entry offsets depend on its length.
class XarBuilder {
public:
    enum class Enc { None, Zlib, Bzip2, Xz, Lzma };

    // The table's checksum kind (None: header code 0).
    explicit XarBuilder(DigestKind toc = DigestKind::Sha1) : toc_(toc) {}

    // Puts bytes in the heap and returns the <data> element for them.
    std::string data(const std::string& plain, Enc enc = Enc::Zlib, DigestKind archived = DigestKind::Sha1,
                     std::optional<uint64_t> lie_size = std::nullopt) {
        std::vector<uint8_t> stored;
        const char* style = "application/octet-stream";
        switch (enc) {
        case Enc::None: stored.assign(plain.begin(), plain.end()); break;
        case Enc::Zlib: stored = zlib_bytes(plain), style = "application/x-gzip"; break;
        case Enc::Bzip2: stored = bzip2_bytes(plain), style = "application/x-bzip2"; break;
        case Enc::Xz: stored = xz_bytes(plain), style = "application/x-xz"; break;
        case Enc::Lzma: stored = xz_bytes(plain, true), style = "application/x-lzma"; break;
        }
        // The table's checksum sits at the front of the heap but is not in heap_, so its length is
        // added. With SHA-1 the first entry is at offset 20, and if it takes 9 bytes the next is
        // at 29.
        const uint64_t offset = toc_.length() + heap_.size();
        heap_.insert(heap_.end(), stored.begin(), stored.end());
        // The length counts stored bytes and the size counts plain ones. lie_size changes just the
        // stated size and leaves data and checksum true.
        std::string x = "<data><offset>" + std::to_string(offset) + "</offset><length>" +
                        std::to_string(stored.size()) + "</length><size>" +
                        std::to_string(lie_size.value_or(plain.size())) + "</size><encoding style=\"" + style + "\"/>";
        // The names are looked up by the kind's value, so their order must follow DigestKind. None
        // has no name here and has to be kept out.
        if (archived != DigestKind::None) {
            static constexpr const char* kNames[] = {"md5", "sha1", "sha256", "sha512"};
            // The digest covers the bytes as stored, after compression.
            x += std::string("<archived-checksum style=\"") + kNames[archived.value] + "\">" +
                 hex(digest_of(archived, stored).view()) + "</archived-checksum>";
        }
        return x + "</data>";
    }

    // Nothing is escaped: inner is markup by intent, and names go in as given, so a test can pass
    // paths such as ../escape.
    static std::string file(const std::string& id, const std::string& name, const std::string& type,
                            const std::string& inner = "") {
        return "<file id=\"" + id + "\"><name>" + name + "</name><type>" + type + "</type>" + inner + "</file>";
    }

    // The archive: header, compressed table, the table's checksum, heap.
    std::vector<uint8_t> build(const std::string& files, bool checksum_element = true, bool tamper_toc = false) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n";
        static constexpr const char* kNames[] = {"md5", "sha1", "sha256", "sha512"};
        // Leaving the element out does not drop the digest, which raw() still writes at the heap's
        // start.
        if (checksum_element && toc_ != DigestKind::None)
            xml += std::string("  <checksum style=\"") + kNames[toc_.value] + "\"><offset>0</offset><size>" +
                   std::to_string(toc_.length()) + "</size></checksum>\n";
        xml += "  <creation-time>2024-01-01T00:00:00</creation-time>\n" + files + "\n </toc>\n</xar>\n";
        return raw(xml, tamper_toc);
    }

    // The same around a table of contents given whole.
    std::vector<uint8_t> raw(const std::string& xml, bool tamper_toc = false) {
        const std::vector<uint8_t> z = zlib_bytes(xml, toc_level);
        // The header's codes run in another order than the name tables above, SHA-1 as 1 and MD5
        // as 2, so they need their own switch. SHA-256 and SHA-512 share code 3 and are told apart
        // by a name.
        uint32_t code = 0;
        std::string name;
        switch (toc_.value) {
        case DigestKind::None: code = 0; break;
        case DigestKind::Sha1: code = 1; break;
        case DigestKind::Md5: code = 2; break;
        default: code = 3, name = toc_ == DigestKind::Sha256 ? "sha256" : "sha512"; break;
        }
        // The fixed fields take 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes. A name adds a 36-byte field
        // padded with zeros, for 64 in all.
        const uint16_t header_size = static_cast<uint16_t>(28 + (name.empty() ? 0 : 36));
        std::vector<uint8_t> out = {'x', 'a', 'r', '!'};
        auto be = [&](uint64_t v, int n) {
            for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        be(header_size, 2);
        be(1, 2);
        be(z.size(), 8);
        be(xml.size(), 8);
        be(code, 4);
        if (!name.empty()) {
            name.resize(36, '\0');
            out.insert(out.end(), name.begin(), name.end());
        }
        out.insert(out.end(), z.begin(), z.end());
        if (toc_ != DigestKind::None) {
            // Taken over the compressed table. Tampering flips one bit of the digest and leaves
            // the table itself readable, so a failure can only come from the comparison.
            Digest d = digest_of(toc_, z);
            if (tamper_toc) d.bytes[0] ^= 1;
            auto v = d.view();
            out.insert(out.end(), v.begin(), v.end());
        }
        // Comes straight after the digest, which is what the offsets written by data() count on.
        out.insert(out.end(), heap_.begin(), heap_.end());
        return out;
    }

    // Writable, so a test can give one builder's heap to another and wrap it in an altered table.
    // Both must use the same checksum kind for the offsets to hold.
    std::vector<uint8_t>& heap() { return heap_; }
    int toc_level = 6;  // zlib level of the table

private:
    DigestKind toc_;
    std::vector<uint8_t> heap_;
};

}  // namespace ombix::test
