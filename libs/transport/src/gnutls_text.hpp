// The TLS library's text for one of its error codes.
#pragma once

#include <string>

#include <gnutls/gnutls.h>

namespace brivel::transport {

inline std::string gnutls_text(int code) {
    const char* text = gnutls_strerror(code);
    return text ? std::string(text) : std::string("unknown TLS error");
}

}  // namespace brivel::transport
