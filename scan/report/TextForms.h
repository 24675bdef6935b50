// The forms vulfix-scan writes text in: escaped text records, JSON strings and fields (base64
// for bytes that are not UTF-8).
#ifndef MORVILVULFIX_SCAN_REPORT_TEXTFORMS_H_
#define MORVILVULFIX_SCAN_REPORT_TEXTFORMS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vulfix_scan {

// Appends `text` with the bytes [nMark, nMark + nMarkLength) between the terminal's highlight
// escapes, each part escaped as AppendEscaped() does. With nMarkLength 0 nothing is highlighted.
void AppendEscapedMarked(std::string& out, std::string_view text, std::size_t nMark,
                         std::size_t nMarkLength);

// Appends `text` with every control byte (below 0x20, and 0x7F) and the backslash escaped:
// \t \n \r \\ by name, the others as \xHH. Other bytes, UTF-8 or not, pass through. The result
// never contains a tab, a newline or a NUL, so a record stays one line.
void AppendEscaped(std::string& out, std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Appends `text` as a JSON string literal, quotes included. `text` must be valid UTF-8. Escaped:
// the quote and the backslash, \n \r \t by name, every other C0 control, DEL and every C1
// control (U+0080 to U+009F) as \u00hh; every other character stands as its UTF-8 bytes.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the standard base64 encoding of `bytes` (with padding).
void AppendBase64(std::string& out, std::string_view bytes);

// Appends "name":"value" to a JSON object; a value whose bytes are not valid UTF-8 is carried
// losslessly as "name_base64":"BASE64" instead.
void AppendJsonField(std::string& out, std::string_view name, std::string_view value);

// Appends one JSON Lines record for a match, newline included:
//   {"path":"...","rule":"..."}
// A field whose bytes are not valid UTF-8 is carried losslessly as base64 under the name with
// "_base64" appended instead ("path_base64", "rule_base64").
void AppendJsonRecord(std::string& out, std::string_view path, std::string_view rule);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_TEXTFORMS_H_
