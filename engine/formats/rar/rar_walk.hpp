// Our own RAR 4 and RAR 5 header walker: reads the block headers of a RAR
// archive and of its further volumes, never the compressed data, and hands
// over one record per file header (names, sizes, host system, attributes,
// times, split and encryption flags, redirections) plus what the main header
// says of the archive (solid, volume set, encrypted headers).
//
// The walker and the data reader (unrar.cpp) share one VolumeChain, so both
// find the further volumes by the same names and a missing one is asked for
// once, through the chain's question. Encrypted headers (RAR 3 and 5) are
// decrypted with keys from the walker's key source, which asks for the
// password only when such headers are met.
//
// Not thread-safe: one walker and its chain belong to one operation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/error.hpp"

namespace ombix::codec::rar {
class KeyCache;
}

namespace ombix::rar {

enum class Version : uint8_t { Rar4 = 4, Rar5 = 5 };

// The redirection kinds, numbered as the UnRAR interface numbers them.
enum class Redirection : uint8_t { None = 0, UnixSymlink = 1, WinSymlink = 2, Junction = 3, HardLink = 4, FileCopy = 5 };

// Host systems as stored: RAR 4 numbers them 0 MS-DOS, 1 OS/2, 2 Win32,
// 3 Unix, 4 Mac, 5 BeOS; RAR 5 0 Windows, 1 Unix. `host_os` below is
// always in RAR 4 numbering (RAR 5 Unix becomes 3, Windows 2).
inline constexpr uint8_t kHostUnix = 3;
inline constexpr uint8_t kHostWin32 = 2;

struct FileHeader {
    std::string name;     // UTF-8 as stored (RAR 4 Windows names keep '\')
    std::string target;   // redirection target (RAR 5 only; RAR 4 links keep theirs in the data)
    uint64_t unpacked = 0;
    uint64_t packed = 0;
    uint64_t data_offset = 0;  // in the volume file
    uint64_t dictionary = 0;   // bytes
    std::optional<uint64_t> filetime;  // 100 ns ticks since 1601 (RAR 5 times)
    uint32_t dos_time = 0;             // DOS date << 16 | time (RAR 4, or made from the RAR 5 time)
    uint32_t attributes = 0;
    uint32_t crc = 0;
    uint32_t volume = 0;  // index of the volume holding this header
    uint8_t host_os = 0;
    uint8_t unpack_version = 0;  // 20..29 for RAR 4, 50 for RAR 5
    uint8_t method = 0;          // 0x30 stored .. 0x35 best
    Redirection redirection = Redirection::None;
    bool directory = false;
    bool split_before = false;  // continues a file of the previous volume
    bool split_after = false;   // continues in the next volume
    bool encrypted = false;
    bool solid = false;         // decoding goes on from the previous file
    bool size_unknown = false;
    bool has_crc = false;  // `crc` is the CRC32 of the unpacked data
    // BLAKE2sp of the unpacked data (RAR 5), in place of or beside the CRC.
    std::optional<std::array<uint8_t, 32>> blake2;
    // Encryption: RAR 4 keeps an 8-byte salt, RAR 5 a 16-byte salt, an IV,
    // the KDF's round count and perhaps a password check value.
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 16> iv{};
    uint8_t kdf_log2 = 0;
    std::optional<std::array<uint8_t, 8>> check;
    bool use_mac = false;  // RAR 5: checksums are MACs keyed by the password
    uint32_t version = 0;  // RAR 5 file version (older versions of a name); 0 current
};

struct ArchiveInfo {
    Version version = Version::Rar5;
    bool volume = false;            // one of a volume set
    bool solid = false;
    bool new_naming = true;         // name.partN.rar rather than name.rar, .r00
    bool headers_encrypted = false;
    bool locked = false;
    uint64_t sfx_offset = 0;        // where the signature starts in the first volume
};

// The volumes of one set, found by name as they are needed. A missing one
// is put to the question, which may name another file or give up.
class VolumeChain {
public:
    // Called with the wanted path; returns the file to use, or nothing to
    // give up (the chain then remembers the wanted path as missing).
    using Question = std::function<std::optional<std::filesystem::path>(const std::filesystem::path& wanted)>;

    VolumeChain(std::filesystem::path first, Question question = {});

    void set_naming(bool new_naming, uint64_t sfx_offset) { new_naming_ = new_naming; (void)sfx_offset; }
    // The path of volume n, resolving (and asking for) it on first use.
    // Nothing when it is missing.
    std::optional<std::filesystem::path> get(uint32_t n);
    // Volume n only when it is already known or exists on disk (no question).
    std::optional<std::filesystem::path> get_quietly(uint32_t n);
    size_t known() const { return paths_.size(); }
    // Marks that volume n's data goes on in volume n + 1.
    void set_continues(uint32_t n);
    bool continues(uint32_t n) const { return n < continues_.size() && continues_[n]; }
    const std::optional<std::string>& missing() const { return missing_; }

    // The name the n-th volume has, derived from the first one's.
    std::filesystem::path name_of(uint32_t n) const;

private:
    std::filesystem::path first_;
    Question question_;
    std::vector<std::filesystem::path> paths_;
    std::vector<bool> continues_;
    std::optional<std::string> missing_;
    bool new_naming_ = true;
};

// The file's first 8 bytes name RAR 4 (7-byte signature) or else RAR 5.
Version first_volume_version(const std::filesystem::path& path);

// Decodes a RAR 4 file name stored with the Unicode flag: the bytes up to
// the first 0 and the compressed UTF-16 form after it.
std::string decode_rar4_unicode(std::span<const uint8_t> field);

class Walker {
public:
    // The password's keys, asked for on first need; null when there is no
    // password.
    using KeySource = std::function<codec::rar::KeyCache*()>;

    // Opens the first volume and reads its main header.
    static Result<std::unique_ptr<Walker>> open(std::shared_ptr<VolumeChain> chain, KeySource keys = {});
    ~Walker();

    const ArchiveInfo& info() const { return info_; }
    // The next file header, across volumes; nothing at the end of the set.
    // Service headers, comments and the like are passed over.
    Result<std::optional<FileHeader>> next();

    // The largest header the walker accepts (a bound on memory for hostile
    // sizes).
    static constexpr uint32_t kMaxHeader = 2u << 20;

private:
    Walker() = default;
    Status open_volume(uint32_t n);
    Status read_main4();
    Status read_main5();
    Result<std::optional<FileHeader>> next4();
    Result<std::optional<FileHeader>> next5();
    // Moves to the next volume; false when the set ends here.
    Result<bool> advance_volume(bool continues);
    Status read_at(std::span<uint8_t> buf, uint64_t offset);
    uint64_t volume_size() const { return size_; }
    // The plain bytes of the header at `here` into buf_ and its size on
    // disk; nothing when it runs past the volume's end.
    Result<std::optional<uint64_t>> load4(uint64_t here);
    Result<std::optional<uint64_t>> load5(uint64_t here);
    Status read_crypt5(std::span<const uint8_t> body);
    Result<codec::rar::KeyCache*> header_keys();

    std::shared_ptr<VolumeChain> chain_;
    ArchiveInfo info_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    uint32_t volume_ = 0;
    bool ended_ = false;
    bool files_seen_ = false;
    std::vector<uint8_t> buf_;
    KeySource keys_;
    // Encrypted headers of RAR 5: the archive's salt and round count.
    std::array<uint8_t, 16> hsalt_{};
    uint8_t hlog2_ = 0;
    std::optional<std::array<uint8_t, 8>> hcheck_;
    bool header_key_checked_ = false;
};

}  // namespace ombix::rar
