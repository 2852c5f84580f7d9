// UTF-8 <-> UTF-16 for tests and for the layer's own paths.
//
// Malformed input never stops a conversion: each byte or unit that cannot
// be decoded becomes U+FFFD, as Windows' converters do by default.

#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

namespace standin {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A code point from 0x10000 up becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
// 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t c)
{
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// The code point's range picks one to four bytes; U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 =
// 0xA9.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

std::u16string Widen(const std::string& utf8)
{
    std::u16string out;
    // The output never has more units than the input has bytes, so this reserve is enough.
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        int extra = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        // Continuation bytes 0x80–0xBF and the leads 0xF8–0xFF match none of these tests and each
        // become one U+FFFD.
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07, minimum = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= n || (s[j] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (s[j] & 0x3F);
        }
        // Overlong forms, values past 0x10FFFF and UTF-8-encoded surrogates are refused; C0 80
        // decodes to 0, below the minimum 0x80, and yields a single U+FFFD.
        if (!ok || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(kReplacement);
            // When the sequence fails only on range, the whole sequence gives one U+FFFD and j is
            // already past it.
            i = j; // resumes at the byte that broke the sequence, if any
            continue;
        }
        AppendUtf16(out, c);
        i = j;
    }
    return out;
}

std::string Narrow(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = text[i];
        // A pair is joined only when a high surrogate is directly followed by a low one.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

namespace internal {

WCHAR FoldCase(WCHAR c)
{
    // Only ASCII and Latin-1 small letters are folded to capitals; every other unit comes back
    // unchanged.
    if (c >= u'a' && c <= u'z')
        return static_cast<WCHAR>(c - 0x20);
    // Latin-1 small letters (except the division sign and y with diaeresis,
    // whose capital lies outside the block).
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<WCHAR>(c - 0x20);
    return c;
}

} // namespace internal

} // namespace standin
