#pragma once
// UTF-8 as the system reads and writes it: strict validation (no surrogates, no
// overlong forms, nothing above U+10FFFF), decoding with U+FFFD in place of each
// maximal invalid subpart, and the "?" form of text a stream cannot take.
#include <cstddef>
#include <string>
#include <string_view>

namespace core::utf8 {

// Length of the valid sequence starting at s[i], or 0 when the bytes there do not
// begin a valid sequence.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) noexcept;

// Length of the maximal subpart of an invalid sequence at s[i] (at least 1): the
// bytes that one U+FFFD replaces.
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) noexcept;

bool is_valid(std::string_view s) noexcept;

// Offset of the first invalid byte, or npos.
std::size_t first_invalid(std::string_view s) noexcept;

// The text with every maximal invalid subpart replaced by U+FFFD.
std::string decode_replace(std::string_view s);

// Throws UnicodeDecodeError ("'utf-8' codec can't decode byte 0xff in position 0:
// invalid start byte") when s is not valid UTF-8.
void check_strict(std::string_view s);

// Every character outside ASCII (and every invalid byte) replaced by `repl`.
std::string replace_non_ascii(std::string_view s, char repl = '?');

// Appends the UTF-8 form of code point cp.
void append_code_point(std::string& out, char32_t cp);

}  // namespace core::utf8
