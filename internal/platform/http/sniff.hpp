// Content-type detection for answers whose handler set none: the signature
// table of the WHATWG MIME sniffing standard, reduced to what a JSON API can
// plausibly emit, with the standard's text-versus-binary rule as the fallback.
#pragma once

#include <string_view>

namespace kestrova::http {

// Looks at no more than the first 512 bytes; always returns a valid type,
// "application/octet-stream" when nothing more specific fits.
std::string_view DetectContentType(std::string_view data);

}  // namespace kestrova::http
