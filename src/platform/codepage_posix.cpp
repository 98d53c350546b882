#include <cerrno>
#include <iconv.h>
#include <memory>

#include "platform/platform.hpp"

namespace platform {

namespace {

struct IconvCloser
{
    void operator()(void* cd) const noexcept { ::iconv_close(static_cast<iconv_t>(cd)); }
};

} // namespace

std::string decode_cp949(std::string_view bytes)
{
    // glibc's CP949 is Windows' code page 949 (the Unified Hangul Code), not the narrower EUC-KR.
    iconv_t raw = ::iconv_open("UTF-8", "CP949");
    if (raw == reinterpret_cast<iconv_t>(-1))
        throw OsError("iconv_open(CP949)", errno);
    std::unique_ptr<void, IconvCloser> cd(raw);

    std::string result;
    std::string chunk(4096, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* out = chunk.data();
        std::size_t out_left = chunk.size();
        std::size_t done = ::iconv(raw, &in, &in_left, &out, &out_left);
        int failure = done == static_cast<std::size_t>(-1) ? errno : 0;
        result.append(chunk.data(), chunk.size() - out_left);
        if (failure == 0 || failure == E2BIG)
            continue;
        // EILSEQ or EINVAL (a lead byte cut off at the end): this byte starts no character.
        result += "\xEF\xBF\xBD";
        // glibc can fail having taken the last byte already; stepping on would read past the end.
        if (in_left == 0)
            break;
        ++in;
        --in_left;
        ::iconv(raw, nullptr, nullptr, nullptr, nullptr);
    }
    return result;
}

} // namespace platform
