#pragma once

// The upload's packing: gzip and base64 of a page, the bounded inflate, the fit of a whole upload.
//
// Unless an operation says otherwise it may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "collector/failure.hpp"
#include "collector/json_fwd.hpp"

namespace collector {

inline constexpr std::size_t RAW_CAP = 8388608;
inline constexpr std::size_t UPLOAD_CAP = 20971520;

// A size limit of a page, a cut text or an upload; what() is the reason for the task result.
class TooBig : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "TooBig"; }
};

// UTF-8 of the text, gzip level 6 as one member, base64. Raises TooBig "응답이 너무 큼(<size>MB)"
// above RAW_CAP.
std::string pack(std::string_view text);

// Inflates a gzip- or zlib-wrapped deflate stream (told apart by its header) to at most `cap` + 1
// bytes. A stream that ends early or has trailing data gives what was decoded; nullopt when the
// bytes are not such a stream.
std::optional<std::string> bounded_inflate(std::string_view data, std::size_t cap);

// Encodes the upload body, dropping the longest read pages (the last of equals first) until it fits
// UPLOAD_CAP; changes only elements of body["results"].
std::string fit_upload(Json& body);

} // namespace collector
