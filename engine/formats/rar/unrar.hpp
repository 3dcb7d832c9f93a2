// A small library in the shape of the UnRAR archive interface: open an
// archive by name, read its headers one by one, skip or test (decode) each
// file, close. Headers come from our own walker (rar_walk.hpp); file data is
// decoded by our own decoders (engine/codecs/rar/), one per solid stream,
// with a file's parts joined across volumes, decrypted (RAR 2.0's cipher,
// RAR 3's AES-128, RAR 5's AES-256) and checked (CRC-32, BLAKE2sp, as MACs
// where RAR 5 keys them) at its end. Decoded data, volume questions and
// password questions reach the caller through the callback, as with UnRAR;
// the password is asked for once, when first needed.
//
// Differences from UnRAR, on purpose:
// - nothing is ever written to disk: RARProcessFileW takes no destination
//   (skip or test only); data goes to the callback, or is pulled with
//   RARReadData;
// - what cannot be decoded ends with ERAR_NOT_DECODABLE, damage told apart
//   from a wrong password with ERAR_DAMAGED, and RARLastErrorText says
//   what it was;
// - a file copy is tested by decoding its source's data again, so the
//   caller receives the bytes of an independent copy;
// - skipping a file of a solid archive in extract mode decodes it (when
//   the next header is read), so the files after it decode.
//
// A handle and its callback are used by one thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombix::unrar {

inline constexpr int ERAR_SUCCESS = 0;
inline constexpr int ERAR_END_ARCHIVE = 10;
inline constexpr int ERAR_NO_MEMORY = 11;
inline constexpr int ERAR_BAD_DATA = 12;
inline constexpr int ERAR_BAD_ARCHIVE = 13;
inline constexpr int ERAR_UNKNOWN_FORMAT = 14;
inline constexpr int ERAR_EOPEN = 15;
inline constexpr int ERAR_EREAD = 18;
inline constexpr int ERAR_SMALL_BUF = 20;
inline constexpr int ERAR_UNKNOWN = 21;
inline constexpr int ERAR_MISSING_PASSWORD = 22;
inline constexpr int ERAR_EREFERENCE = 23;
inline constexpr int ERAR_BAD_PASSWORD = 24;
// Ours: a valid archive whose data the decoder cannot read.
inline constexpr int ERAR_NOT_DECODABLE = 40;
// Ours: damaged data, told apart from a wrong password (RARLastErrorText
// says what: a CRC error, data cut short).
inline constexpr int ERAR_DAMAGED = 41;

inline constexpr unsigned RAR_OM_LIST = 0;
inline constexpr unsigned RAR_OM_EXTRACT = 1;
inline constexpr int RAR_SKIP = 0;
inline constexpr int RAR_TEST = 1;

// Callback messages and the volume question's modes.
inline constexpr unsigned UCM_CHANGEVOLUME = 0;
inline constexpr unsigned UCM_PROCESSDATA = 1;
inline constexpr unsigned UCM_NEEDPASSWORD = 2;
inline constexpr unsigned UCM_CHANGEVOLUMEW = 3;
inline constexpr unsigned UCM_NEEDPASSWORDW = 4;
inline constexpr intptr_t RAR_VOL_ASK = 0;
inline constexpr intptr_t RAR_VOL_NOTIFY = 1;

// Archive flags of the open record.
inline constexpr unsigned ROADF_VOLUME = 0x0001;
inline constexpr unsigned ROADF_LOCK = 0x0004;
inline constexpr unsigned ROADF_SOLID = 0x0008;
inline constexpr unsigned ROADF_NEWNUMBERING = 0x0010;
inline constexpr unsigned ROADF_ENCHEADERS = 0x0080;

// Header flags.
inline constexpr unsigned RHDF_SPLITBEFORE = 0x01;
inline constexpr unsigned RHDF_SPLITAFTER = 0x02;
inline constexpr unsigned RHDF_ENCRYPTED = 0x04;
inline constexpr unsigned RHDF_SOLID = 0x10;
inline constexpr unsigned RHDF_DIRECTORY = 0x20;

// Returns 1 to go on, -1 to stop. For UCM_PROCESSDATA p1 is the address of
// the bytes and p2 their count; for UCM_CHANGEVOLUMEW p1 is the wanted
// volume's wide name (a buffer of 1024 wide characters the callback may
// rewrite) and p2 the mode; for UCM_NEEDPASSWORDW p1 is a wide buffer of p2
// characters for the password.
using UNRARCALLBACK = int (*)(unsigned msg, intptr_t user_data, intptr_t p1, intptr_t p2);

struct RAROpenArchiveDataEx {
    char* ArcName;
    wchar_t* ArcNameW;
    unsigned OpenMode;
    unsigned OpenResult;
    char* CmtBuf;
    unsigned CmtBufSize;
    unsigned CmtSize;
    unsigned CmtState;
    unsigned Flags;
    UNRARCALLBACK Callback;
    intptr_t UserData;
    unsigned OpFlags;
    wchar_t* CmtBufW;
    unsigned Reserved[25];
};

struct RARHeaderDataEx {
    wchar_t ArcNameW[1024];
    wchar_t FileNameW[1024];
    unsigned Flags;
    unsigned PackSize;
    unsigned PackSizeHigh;
    unsigned UnpSize;
    unsigned UnpSizeHigh;
    unsigned HostOS;
    unsigned FileCRC;
    unsigned FileTime;  // DOS date << 16 | time
    unsigned UnpVer;
    unsigned Method;
    unsigned FileAttr;
    unsigned DictSize;  // KiB
    unsigned RedirType;
    wchar_t* RedirName;  // caller's buffer, or null
    unsigned RedirNameSize;  // in wide characters
    unsigned DirTarget;
    unsigned MtimeLow;
    unsigned MtimeHigh;
    unsigned Reserved[64];
};

using RarHandle = void*;

RarHandle RAROpenArchiveEx(RAROpenArchiveDataEx* data);
int RARReadHeaderEx(RarHandle handle, RARHeaderDataEx* header);
// Operation RAR_SKIP or RAR_TEST; the destination must be null.
int RARProcessFileW(RarHandle handle, int operation, wchar_t* dest_path, wchar_t* dest_name);
int RARCloseArchive(RarHandle handle);

// Ours: pulls the current file's decoded data (after RARReadHeaderEx, in
// extract mode, instead of RARProcessFileW). Returns the count, 0 at the
// end of the file (its checksum verified), or minus an ERAR code.
long long RARReadData(RarHandle handle, void* buffer, size_t size);
// Ours: the text of the last failure on this thread ("" when none).
const char* RARLastErrorText();

}  // namespace ombix::unrar
