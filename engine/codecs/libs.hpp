// The codec libraries, loaded on first use (engine/base/dynlib.hpp): a run
// maps only the libraries of the codecs it meets. Each function is called
// under its own name through its library's table, e.g.
// `codec::lzma().lzma_code(&s, LZMA_RUN)`. The tables are thread-safe; the
// functions keep their libraries' own contracts.
#pragma once

#include <brotli/decode.h>
#include <bzlib.h>
#include <divsufsort.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <lz4.h>
#include <lzma.h>

#include "engine/base/dynlib.hpp"

namespace ombix::codec {

#define OMBIX_LZMA_FUNCTIONS(X)                                                                          \
    X(lzma_alone_decoder) X(lzma_code) X(lzma_crc64) X(lzma_easy_encoder) X(lzma_end)                    \
    X(lzma_lzma_preset) X(lzma_properties_decode) X(lzma_raw_decoder) X(lzma_stream_decoder)             \
    X(lzma_stream_decoder_mt) X(lzma_stream_encoder_mt)
OMBIX_DYNLIB(Lzma, lzma, "liblzma.so.5", OMBIX_LZMA_FUNCTIONS)

#define OMBIX_BZ2_FUNCTIONS(X)                                                                           \
    X(BZ2_bzCompress) X(BZ2_bzCompressEnd) X(BZ2_bzCompressInit) X(BZ2_bzDecompress)                     \
    X(BZ2_bzDecompressEnd) X(BZ2_bzDecompressInit)
OMBIX_DYNLIB(Bz2, bz2, "libbz2.so.1.0", OMBIX_BZ2_FUNCTIONS)

// The suffix sort of our bzip2 encoder.
#define OMBIX_DIVSUFSORT_FUNCTIONS(X) X(divsufsort)
OMBIX_DYNLIB(Divsufsort, divsuf, "libdivsufsort.so.3", OMBIX_DIVSUFSORT_FUNCTIONS)

#define OMBIX_LZ4_FUNCTIONS(X) X(LZ4_decompress_safe) X(LZ4_decompress_safe_usingDict)
OMBIX_DYNLIB(Lz4, lz4, "liblz4.so.1", OMBIX_LZ4_FUNCTIONS)

#define OMBIX_BROTLI_FUNCTIONS(X) \
    X(BrotliDecoderCreateInstance) X(BrotliDecoderDecompressStream) X(BrotliDecoderDestroyInstance)
OMBIX_DYNLIB(Brotli, brotli, "libbrotlidec.so.1", OMBIX_BROTLI_FUNCTIONS)

#define OMBIX_ISAL_FUNCTIONS(X) X(isal_inflate) X(isal_inflate_init) X(isal_inflate_reset) X(isal_inflate_set_dict)
OMBIX_DYNLIB(Isal, isal, "libisal.so.2", OMBIX_ISAL_FUNCTIONS)

#define OMBIX_LIBDEFLATE_FUNCTIONS(X)                                                                    \
    X(libdeflate_alloc_compressor) X(libdeflate_crc32) X(libdeflate_deflate_compress)                     \
    X(libdeflate_deflate_compress_bound) X(libdeflate_free_compressor)
OMBIX_DYNLIB(Libdeflate, libdeflate, "libdeflate.so.0", OMBIX_LIBDEFLATE_FUNCTIONS)

}  // namespace ombix::codec
