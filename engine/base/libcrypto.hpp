// OpenSSL's libcrypto (hashes, AES, PBKDF2, HMAC), loaded on first use
// rather than linked. Most runs never decrypt or hash, and loading and
// relocating libcrypto cost every start of the engine and the application
// several milliseconds.
//
// `crypto::lib()` is thread-safe: the library is loaded once. When it cannot
// be loaded the process ends with status 127 and a line on standard error,
// as it would had the dynamic linker failed to find a linked library.
//
// OpenSSL is started without its exit-time clean-up. That clean-up frees the
// library's global state and deletes its per-thread keys while detached job
// threads may still be decrypting (the application quits as soon as a job
// reports its result): a later call on such a thread would use freed state,
// and the thread's own state could no longer be freed when it ends.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "engine/base/dynlib.hpp"

namespace ombix::crypto {

#define OMBIX_CRYPTO_FUNCTIONS(X)                                                                            \
    X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_md5) X(EVP_sha1) X(EVP_sha256) X(EVP_sha512)                   \
    X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)                                            \
    X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_set_padding)                               \
    X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate) X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate)                    \
    X(EVP_aes_128_ecb) X(EVP_aes_192_ecb) X(EVP_aes_256_ecb) X(EVP_aes_128_cbc) X(EVP_aes_256_cbc)          \
    X(OPENSSL_cleanse) X(PKCS5_PBKDF2_HMAC_SHA1) X(PKCS5_PBKDF2_HMAC) X(EVP_MD_CTX_copy_ex)                   \
    X(EVP_MAC_fetch) X(EVP_MAC_free) X(EVP_MAC_CTX_new) X(EVP_MAC_CTX_free) X(EVP_MAC_init) X(EVP_MAC_update) \
    X(EVP_MAC_final) X(OSSL_PARAM_construct_utf8_string) X(OPENSSL_init_crypto)

// The functions the engine uses, each under its OpenSSL name.
OMBIX_DYNLIB(Lib, loaded_lib, "libcrypto.so.3", OMBIX_CRYPTO_FUNCTIONS)

inline const Lib& lib() {
    static const Lib& started = []() -> const Lib& {
        const Lib& l = loaded_lib();
        // The first call into the library: later calls cannot undo an
        // exit handler once registered.
        l.OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        return l;
    }();
    return started;
}

}  // namespace ombix::crypto
