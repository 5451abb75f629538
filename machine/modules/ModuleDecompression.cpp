// A compressed module is compressed whole after it is signed, so its
// signature is only seen at the end of the decompressed content. Each format
// is decompressed as a stream into a window twice the tail's size, keeping
// only the last part. zlib is linked; liblzma and libzstd are loaded the
// first time a module needs one, so that a report on a machine with plain
// modules (or at a lower level) loads neither.
#include <RGSupport/KernelModules.h>
#include <RGSupport/Log.h>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "../LoadedLibrary.h"

#include <algorithm>
#include <cstring>

namespace rg {

namespace {

// The decoders' own memory: an xz dictionary or a zstd window past this is no module's.
constexpr std::uint64_t kMaxDecoderMemory = 64u << 20;
constexpr int kMaxZstdWindowLog = 26;

struct Lzma {
    decltype(&::lzma_stream_decoder) streamDecoder = nullptr;
    decltype(&::lzma_code) code = nullptr;
    decltype(&::lzma_end) end = nullptr;

    static const Lzma* load() {
        static const Lzma* loaded = []() -> const Lzma* {
            static Lzma api;
            void* library = ::dlopen("liblzma.so.5", RTLD_NOW | RTLD_LOCAL);
            if (bindSymbol(library, api.streamDecoder, "lzma_stream_decoder") &&
                bindSymbol(library, api.code, "lzma_code") && bindSymbol(library, api.end, "lzma_end"))
                return &api;
            logMessage("liblzma.so.5 cannot be loaded: the signatures of .ko.xz module files are not read");
            return nullptr;
        }();
        return loaded;
    }
};

struct Zstd {
    decltype(&::ZSTD_createDCtx) create = nullptr;
    decltype(&::ZSTD_freeDCtx) free = nullptr;
    decltype(&::ZSTD_DCtx_setParameter) setParameter = nullptr;
    decltype(&::ZSTD_decompressStream) decompress = nullptr;
    decltype(&::ZSTD_isError) isError = nullptr;

    static const Zstd* load() {
        static const Zstd* loaded = []() -> const Zstd* {
            static Zstd api;
            void* library = ::dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
            if (bindSymbol(library, api.create, "ZSTD_createDCtx") && bindSymbol(library, api.free, "ZSTD_freeDCtx") &&
                bindSymbol(library, api.setParameter, "ZSTD_DCtx_setParameter") &&
                bindSymbol(library, api.decompress, "ZSTD_decompressStream") && bindSymbol(library, api.isError, "ZSTD_isError"))
                return &api;
            logMessage("libzstd.so.1 cannot be loaded: the signatures of .ko.zst module files are not read");
            return nullptr;
        }();
        return loaded;
    }
};

// The last bytes written: a window of twice the tail, whose second half is
// moved to the front when it fills, so each byte is copied at most once more.
class Tail {
public:
    Tail(std::size_t tailBytes, std::uint64_t maxOutput)
        : tail_(std::max<std::size_t>(tailBytes, 1)), maxOutput_(maxOutput), window_(2 * tail_, '\0') {}

    // Room for the decoder to write into.
    unsigned char* space() {
        if (used_ == window_.size()) {
            std::memmove(window_.data(), window_.data() + used_ - tail_, tail_);
            used_ = tail_;
        }
        return reinterpret_cast<unsigned char*>(window_.data() + used_);
    }
    std::size_t spaceSize() const { return used_ == window_.size() ? tail_ : window_.size() - used_; }
    // Counts what the decoder wrote; false once the output passes the limit.
    bool wrote(std::size_t bytes) {
        used_ += bytes;
        total_ += bytes;
        return total_ <= maxOutput_;
    }
    std::string take() {
        const std::size_t keep = std::min(used_, tail_);
        return window_.substr(used_ - keep, keep);
    }

private:
    std::size_t tail_;
    std::uint64_t maxOutput_;
    std::string window_;
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;
};

std::optional<std::string> xzEnd(std::string_view in, Tail& tail) {
    const Lzma* api = Lzma::load();
    if (!api) return std::nullopt;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (api->streamDecoder(&stream, kMaxDecoderMemory, 0) != LZMA_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    stream.avail_in = in.size();
    std::optional<std::string> result;
    for (;;) {
        stream.next_out = tail.space();
        stream.avail_out = tail.spaceSize();
        const std::size_t room = stream.avail_out;
        const lzma_ret status = api->code(&stream, LZMA_FINISH);
        if (!tail.wrote(room - stream.avail_out)) break;
        if (status == LZMA_STREAM_END) {
            result = tail.take();
            break;
        }
        if (status != LZMA_OK) break;  // corrupt, cut short, or past the memory limit
    }
    api->end(&stream);
    return result;
}

std::optional<std::string> zstdEnd(std::string_view in, Tail& tail) {
    const Zstd* api = Zstd::load();
    if (!api) return std::nullopt;
    ZSTD_DCtx* context = api->create();
    if (!context) return std::nullopt;
    std::optional<std::string> result;
    if (!api->isError(api->setParameter(context, ZSTD_d_windowLogMax, kMaxZstdWindowLog))) {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        for (;;) {
            ZSTD_outBuffer output{tail.space(), tail.spaceSize(), 0};
            const std::size_t status = api->decompress(context, &output, &input);
            if (api->isError(status) || !tail.wrote(output.pos)) break;
            // 0: a frame is complete. A module is one frame; whatever follows it is not read.
            if (status == 0) {
                result = tail.take();
                break;
            }
            if (input.pos == input.size && output.pos < output.size) break;  // cut short
        }
    }
    api->free(context);
    return result;
}

std::optional<std::string> gzipEnd(std::string_view in, Tail& tail) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::optional<std::string> result;
    // zlib counts in unsigned int: feed a larger input in pieces.
    std::size_t offset = 0;
    for (;;) {
        if (stream.avail_in == 0 && offset < in.size()) {
            const std::size_t piece = std::min<std::size_t>(in.size() - offset, 1u << 30);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + offset));
            stream.avail_in = static_cast<uInt>(piece);
            offset += piece;
        }
        stream.next_out = tail.space();
        stream.avail_out = static_cast<uInt>(tail.spaceSize());
        const uInt room = stream.avail_out;
        const int status = inflate(&stream, Z_NO_FLUSH);
        if (!tail.wrote(room - stream.avail_out)) break;
        if (status == Z_STREAM_END) {
            result = tail.take();
            break;
        }
        if (status != Z_OK) break;  // corrupt, or Z_BUF_ERROR: cut short
    }
    inflateEnd(&stream);
    return result;
}

}  // namespace

std::optional<ModuleCompression> moduleCompression(std::string_view fileName) {
    const std::size_t ko = fileName.rfind(".ko");
    if (ko == std::string_view::npos) return std::nullopt;
    const std::string_view suffix = fileName.substr(ko + 3);
    if (suffix.empty()) return ModuleCompression::none;
    if (suffix == ".xz") return ModuleCompression::xz;
    if (suffix == ".zst") return ModuleCompression::zstd;
    if (suffix == ".gz") return ModuleCompression::gzip;
    return std::nullopt;
}

std::optional<std::string> decompressedEnd(std::string_view compressed, ModuleCompression compression,
                                           std::size_t tailBytes, std::uint64_t maxOutput) {
    Tail tail(tailBytes, maxOutput);
    switch (compression) {
    case ModuleCompression::xz:
        return xzEnd(compressed, tail);
    case ModuleCompression::zstd:
        return zstdEnd(compressed, tail);
    case ModuleCompression::gzip:
        return gzipEnd(compressed, tail);
    case ModuleCompression::none:
        break;
    }
    return std::string(compressed.substr(compressed.size() - std::min(compressed.size(), tailBytes)));
}

}  // namespace rg
