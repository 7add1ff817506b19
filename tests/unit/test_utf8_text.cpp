// UTF-8 decoding and the text XML writers may emit.
#include "utf8_text.h"

#include <gtest/gtest.h>

TEST(Utf8Text, DecodingAndXmlText)
{
    // Each byte or sequence that is not valid UTF-8, or not allowed in XML text, comes out as this
    // replacement sequence. The cases expect one per rejected byte, so the two-byte overlong input
    // yields two and the four-byte input past U+10FFFF yields four.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case
    {
        std::string in;
        bool valid;
        std::string xml;
    } cases[] = {
        {"plain", true, "plain"},
        {"Jos\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x93\xB7", true, "Jos\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x93\xB7"},
        {"tab\tline\nret\r", true, "tab\tline\nret\r"},
        {"a\x01" "b", true, "a" + fffd + "b"},          // C0 control: UTF-8, but not XML
        {"a\x1b[2J", true, "a" + fffd + "[2J"},
        {"x\xEF\xBF\xBE", true, "x" + fffd},            // U+FFFE
        {"x\xFF", false, "x" + fffd},
        {"\xC0\xAF", false, fffd + fffd},               // overlong '/'
        {"\xED\xA0\x80", false, fffd + fffd + fffd},    // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd}, // past U+10FFFF
        {"cut\xE2\x82", false, "cut" + fffd + fffd},
        {"\x80" "a", false, fffd + "a"},
        {"<&>", true, "<&>"}, // markup is the caller's to escape
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(UTF8_Valid(c.in), c.valid) << c.in;
        EXPECT_EQ(UTF8_XmlText(c.in), c.xml) << c.in;
        // Whatever the input, the XML text must itself pass UTF8_Valid.
        EXPECT_TRUE(UTF8_Valid(UTF8_XmlText(c.in))) << c.in;
    }
}

TEST(Utf8Text, PrintableCharacters)
{
    for (int32_t c : {0x41, 0xE9, 0x65E5, 0x1F4F7, 0x20})
        EXPECT_TRUE(UTF8_Printable(c)) << std::hex << c;
    // Code points arrive as int32_t, so the values 0x110000 and -1, which lie outside the Unicode
    // range, must also come back false.
    for (int32_t c : {0x0, 0x9, 0xA, 0x1B, 0x7F, 0x85, 0x9F, 0xAD, 0x200B, 0x200E, 0x202E, 0x2066, 0x2028, 0xFEFF,
                      0xFFFE, 0xFDD0, 0xD800, 0x110000, -1})
        EXPECT_FALSE(UTF8_Printable(c)) << std::hex << c;
}
