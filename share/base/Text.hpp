#pragma once

#include <string>
#include <string_view>

// UTF-8 text helpers.
namespace text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool validUtf8(std::string_view s);

// The text of bytes read from outside as UTF-8: each maximal ill-formed part becomes one U+FFFD
// (the practice Unicode recommends), so the result is always well-formed and a stray byte never
// swallows the characters after it.
std::string decodeUtf8(std::string_view bytes);

// The first `count` code points of UTF-8 text (all of it when shorter).
std::string firstCharacters(std::string_view s, std::size_t count);

}  // namespace text
