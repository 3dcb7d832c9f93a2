// Hand-built tar bytes for the tar tests: headers with any field content,
// so damaged and unusual archives need no tool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ombix::test {

struct TarHeaderFields {
    std::string name;
    char type = '0';
    uint64_t size = 0;
    std::string size_field;  // raw text for the size field; empty: octal of size
    std::string mode = "0000644";
    std::string mtime = "00000000000";
    std::string link;
    bool ustar = true;  // "ustar\0" "00"; false: GNU "ustar  \0"
    std::string prefix;
};

class TarBuilder {
public:
    std::vector<uint8_t> bytes;

    static void put(uint8_t* h, size_t off, size_t len, const std::string& s) {
        std::memcpy(h + off, s.data(), std::min(len, s.size()));
    }

    // A header block; the checksum is set unless bad_checksum.
    std::vector<uint8_t> header(const TarHeaderFields& s, bool bad_checksum = false) {
        std::vector<uint8_t> h(512, 0);
        put(h.data(), 0, 100, s.name);
        put(h.data(), 100, 8, s.mode);
        put(h.data(), 108, 8, "0000000");
        put(h.data(), 116, 8, "0000000");
        if (!s.size_field.empty()) {
            put(h.data(), 124, 12, s.size_field);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(s.size));
            put(h.data(), 124, 12, buf);
        }
        put(h.data(), 136, 12, s.mtime);
        h[156] = static_cast<uint8_t>(s.type);
        put(h.data(), 157, 100, s.link);
        if (s.ustar)
            std::memcpy(h.data() + 257, "ustar\0" "00", 8);
        else
            std::memcpy(h.data() + 257, "ustar  \0", 8);
        put(h.data(), 345, 155, s.prefix);
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t b : h) sum += b;
        if (bad_checksum) sum += 1;
        char ck[8];
        std::snprintf(ck, sizeof ck, "%06o", sum);
        std::memcpy(h.data() + 148, ck, 7);
        return h;
    }

    // The size field says data.size() unless the fields set a size.
    TarBuilder& member(TarHeaderFields s, const std::string& data, bool bad_checksum = false) {
        if (s.size == 0) s.size = data.size();
        auto h = header(s, bad_checksum);
        bytes.insert(bytes.end(), h.begin(), h.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        pad();
        return *this;
    }
    TarBuilder& file(const std::string& name, const std::string& data) {
        return member({.name = name, .size = data.size()}, data);
    }
    // A GNU long name ('L') or long link ('K') member before the next one.
    TarBuilder& long_entry(char type, const std::string& text) {
        return member({.name = "././@LongLink", .type = type, .size = text.size() + 1, .ustar = false},
                      text + std::string(1, '\0'));
    }
    static std::string pax_record(const std::string& key, const std::string& value) {
        std::string body = " " + key + "=" + value + "\n";
        size_t len = body.size() + 1;
        while (std::to_string(len).size() + body.size() != len) ++len;
        return std::to_string(len) + body;
    }
    TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x') {
        std::string data;
        for (auto& [k, v] : records) data += pax_record(k, v);
        return member({.name = "PaxHeaders/x", .type = type, .size = data.size()}, data);
    }
    TarBuilder& raw(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    void pad() {
        while (bytes.size() % 512) bytes.push_back(0);
    }
    TarBuilder& end() {
        bytes.insert(bytes.end(), 1024, 0);
        return *this;
    }
};

}  // namespace ombix::test
