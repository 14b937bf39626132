// UTF-8 text from bytes that may not be valid UTF-8 (file names, offered names): every maximal invalid
// sequence becomes one U+FFFD. The decoding is the platform's one UTF-8 decoder, read lossily.
#pragma once

#include <string>
#include <string_view>

namespace brivel::transfer {

// Unicode scalar values of `bytes`, invalid sequences replaced by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

// UTF-8 of scalar values (surrogates and values above U+10FFFF become U+FFFD).
std::string encode_utf8(std::u32string_view text);

// `bytes` as valid UTF-8 text, invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace brivel::transfer
