// How vulfix-scan writes a match: escaped text records and JSON Lines.
#ifndef MORVILVULFIX_SCAN_OUTPUT_H_
#define MORVILVULFIX_SCAN_OUTPUT_H_

#include <string>
#include <string_view>

namespace vulfix_scan {

// Appends `text` with every control byte (below 0x20, and 0x7F) and the backslash escaped:
// \t \n \r \\ by name, the others as \xHH. Other bytes, UTF-8 or not, pass through. The result
// never contains a tab, a newline or a NUL, so a record stays one line.
void AppendEscaped(std::string& out, std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Appends `text` as a JSON string literal, quotes included. `text` must be valid UTF-8.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the standard base64 encoding of `bytes` (with padding).
void AppendBase64(std::string& out, std::string_view bytes);

// Appends one JSON Lines record for a match, newline included:
//   {"path":"...","rule":"..."}
// A field whose bytes are not valid UTF-8 is carried losslessly as base64 under the name with
// "_base64" appended instead ("path_base64", "rule_base64").
void AppendJsonRecord(std::string& out, std::string_view path, std::string_view rule);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_OUTPUT_H_
