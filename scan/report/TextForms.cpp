/*
 * Turns arbitrary bytes into text that fits on one line, appending to the caller's string. Text
 * records go through AppendEscapedMarked() and AppendEscaped(). JSON records are built from
 * fields, and each field's value is tested by IsValidUtf8() to choose between a string literal and
 * base64. Nothing is kept between calls, but an allocation that fails can leave part of a record
 * in the string, which CPrinter::Write() takes back.
 */
#include "report/TextForms.h"

#include <cstdint>

namespace vulfix_scan {

namespace {

// Bold red on, then all attributes reset.
const char kMarkOn[] = "\033[1;31m";
const char kMarkOff[] = "\033[0m";

}  // namespace

void AppendEscapedMarked(std::string& out, std::string_view text, std::size_t nMark,
                         std::size_t nMarkLength) {
  // A mark that begins past the end is dropped. One that begins inside the text must also end
  // inside it, since the last substr() throws when its start is beyond the size.
  if (nMarkLength == 0 || nMark >= text.size()) {
    AppendEscaped(out, text);
    return;
  }
  // The offsets count unescaped bytes, so the text is cut first and escaped after: in a tab
  // followed by "key" the mark is at 1, though the tab is written as two characters. Escaping the
  // joined result would also destroy the highlight's own escapes.
  AppendEscaped(out, text.substr(0, nMark));
  out += kMarkOn;
  AppendEscaped(out, text.substr(nMark, nMarkLength));
  out += kMarkOff;
  AppendEscaped(out, text.substr(nMark + nMarkLength));
}

namespace {

const char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char byte) {
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t n = 0; n < text.size(); ++n) {
    const char c = text[n];
    const auto byte = static_cast<unsigned char>(c);
    // A C1 control (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) drives a terminal as the C0
    // ones do (U+009B begins a control sequence): both its bytes are escaped.
    if (byte == 0xC2 && n + 1 < text.size() &&
        (static_cast<unsigned char>(text[n + 1]) & 0xE0) == 0x80) {
      // U+009B, bytes C2 9B, becomes \xc2\x9b. U+00A0, bytes C2 A0, fails the mask and passes
      // through.
      out += "\\xc2\\x";
      AppendHexByte(out, static_cast<unsigned char>(text[++n]));
      continue;
    }
    // The unsigned value is compared because char may be signed, which would put bytes from 0x80
    // up below 0x20 and escape all of UTF-8.
    if (byte >= 0x20 && byte != 0x7F && c != '\\') {
      out += c;
      continue;
    }
    out += '\\';
    switch (c) {
      case '\t':
        out += 't';
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += 'x';
        AppendHexByte(out, byte);
    }
  }
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const pEnd = p + text.size();
  while (p < pEnd) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The lead byte gives the sequence's length, its payload bits and the smallest code point that
    // needs that length.
    std::size_t nLength;
    std::uint32_t nMin;
    std::uint32_t nCode;
    if ((lead & 0xE0) == 0xC0) {
      nLength = 2, nMin = 0x80, nCode = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      nLength = 3, nMin = 0x800, nCode = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      nLength = 4, nMin = 0x10000, nCode = lead & 0x07u;
    } else {
      // A continuation byte with no lead (0x80 to 0xBF), or 0xF8 and above.
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut short at the end is not
    // read past.
    if (static_cast<std::size_t>(pEnd - p) < nLength) {
      return false;
    }
    for (std::size_t i = 1; i < nLength; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        return false;
      }
      nCode = (nCode << 6) | (p[i] & 0x3Fu);
    }
    // C0 80 decodes to 0, below 0x80, so it is overlong; ED A0 80 gives the surrogate 0xD800; F4
    // 90 80 80 gives 0x110000, past the last code point.
    if (nCode < nMin || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) {
      return false;
    }
    p += nLength;
  }
  return true;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t n = 0; n < text.size(); ++n) {
    const char c = text[n];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          AppendHexByte(out, byte);
        } else if (byte == 0xC2 && n + 1 < text.size() &&
                   (static_cast<unsigned char>(text[n + 1]) & 0xE0) == 0x80) {
          // A C1 control, U+0080 to U+009F: readers that split lines on U+0085 (NEL) or take
          // U+009B for a terminal's control sequence see it escaped.
          out += "\\u00";
          AppendHexByte(out, static_cast<unsigned char>(text[++n]));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may remain, and are padded to four characters: "M" gives TQ== and "Ma" gives
  // TWE=.
  const std::size_t nLeft = bytes.size() - i;
  if (nLeft == 0) {
    return;
  }
  std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (nLeft == 2) {
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  }
  out += kAlphabet[n >> 18];
  out += kAlphabet[(n >> 12) & 63];
  out += nLeft == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  out += '=';
}

void AppendJsonField(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  // The name is written as it is, so it must need no JSON escaping. Its closing quote waits for
  // the branch, which may add the suffix first.
  out += name;
  if (IsValidUtf8(value)) {
    out += "\":";
    AppendJsonString(out, value);
  } else {
    out += "_base64\":\"";
    AppendBase64(out, value);
    out += '"';
  }
}

void AppendJsonRecord(std::string& out, std::string_view path, std::string_view rule) {
  out += '{';
  AppendJsonField(out, "path", path);
  out += ',';
  AppendJsonField(out, "rule", rule);
  out += "}\n";
}

}  // namespace vulfix_scan
