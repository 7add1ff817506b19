// UTF-8 as peers and files send it and as XML needs it: decoding one character
// of well-formed UTF-8, and the text that an XML writer may emit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes the character at s[i] and moves i past it. Well-formed means the
// shortest form, no UTF-16 surrogate and at most U+10FFFF; anything else
// (a stray continuation byte, a cut or overlong sequence) gives -1 and moves i
// by one byte.
int32_t UTF8_Decode(std::string_view s, size_t &i);

// True when all of s is well-formed UTF-8.
bool UTF8_Valid(std::string_view s);

// True for a character XML 1.0 allows: tab, line feed, carriage return,
// U+0020-U+D7FF, U+E000-U+FFFD and U+10000-U+10FFFF.
bool UTF8_XmlChar(int32_t c);

// True for a character that shows as itself: no control character (C0, DEL,
// C1), no format character (bidirectional overrides and marks, zero-width
// characters, the soft hyphen, the byte order mark), no line or paragraph
// separator, no non-character.
bool UTF8_Printable(int32_t c);

// s as XML 1.0 character data: each invalid sequence and each character XML
// does not allow becomes U+FFFD. Markup characters are left for the caller to
// escape.
std::string UTF8_XmlText(std::string_view s);
