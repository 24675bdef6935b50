/*
 * Turns the known state of a set of files into a text of lines closed by a SHA-256 digest, reads
 * such a text back strictly, and keeps it as one file in a state directory. EncodeBaseline() and
 * DecodeBaseline() must agree on each line, since decoding refuses a form that encoding would not
 * write. Writing and removing open the directory, take its lock, then change the file; the two
 * ways of reading take no lock here and share DecodeFrom(). A missing file is told apart from a
 * failure by an Ok status with bHave false. DifferencesNow() compares the decoded entries with
 * what lstat() says of the same paths.
 */
#include "watch/Baseline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>

#include "report/TextForms.h"
#include "rules/Digest.h"
#include "watch/StateFiles.h"

namespace vulfix_scan {

namespace {

// The number belongs to the compared first line, so a text written with another number is refused
// before its digest is looked at.
constexpr char kMagic[] = "vulfix-baseline 1";
// DecodeBaseline() counts these seven characters as a plain 7 when it finds the digest, so a
// change of length here must be made there too.
constexpr char kDigestLine[] = "sha256 ";
// How long the watch waits for another writer of the directory's files to let its lock go.
constexpr auto kLockPatience = std::chrono::milliseconds(5000);

std::string Escaped(std::string_view text) {
  std::string strOut;
  AppendEscaped(strOut, text);
  return strOut;
}

// Takes lower case only: 'b' gives 11, 'B' gives -1. Ids, digests and \x escapes with capitals are
// therefore refused.
int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Undoes AppendEscaped(); false unless `text` is exactly what it writes for what it gives.
bool Unescape(std::string_view text, std::string& strOut) {
  strOut.clear();
  for (std::size_t n = 0; n < text.size(); ++n) {
    if (text[n] != '\\') {
      strOut += text[n];
      continue;
    }
    // A backslash as the last character escapes nothing; the step past it also keeps the switch
    // below from reading beyond the end.
    if (++n >= text.size()) {
      return false;
    }
    switch (text[n]) {
      case '\\':
        strOut += '\\';
        break;
      case 't':
        strOut += '\t';
        break;
      case 'n':
        strOut += '\n';
        break;
      case 'r':
        strOut += '\r';
        break;
      case 'x': {
        // The one bounds check covers both digits, because the second is read only when the first
        // was valid. For \x1b the digits are 1 and 11, which give the byte 1 * 16 + 11 = 27.
        const int nHigh = n + 2 < text.size() ? HexDigit(text[n + 1]) : -1;
        const int nLow = nHigh >= 0 ? HexDigit(text[n + 2]) : -1;
        if (nLow < 0) {
          return false;
        }
        strOut += static_cast<char>(nHigh * 16 + nLow);
        n += 2;
        break;
      }
      default:
        return false;
    }
  }
  return Escaped(strOut) == text;  // one form only: none other is written
}

// A decimal number, digits only, no sign or leading zero but for 0 itself, within `nMax`.
bool Number(std::string_view text, unsigned long long nMax, unsigned long long& nValue) {
  // The greatest 64-bit value has 20 digits, so a longer text cannot fit. Refusing a leading zero
  // leaves one spelling for each number.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  nValue = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const unsigned nDigit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so that nValue cannot overflow even when nMax is the greatest
    // 64-bit value. With nMax 255, "256" arrives at its last digit with nValue 25, and (255 - 6) /
    // 10 is 24, so it is refused; for "255" the limit is 25 and it passes. The first test keeps
    // nMax - nDigit from wrapping when nMax is below 9.
    if (nDigit > nMax || nValue > (nMax - nDigit) / 10) {
      return false;
    }
    nValue = nValue * 10 + nDigit;
  }
  return true;
}

bool IsHex(std::string_view text, std::size_t nDigits) {
  return text.size() == nDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; });
}

// Pads the nanoseconds with zeros to nine digits, which ParseTime() insists on: 12 seconds and 5
// nanoseconds become "12.000000005".
std::string TimeText(const timespec& time) {
  char szText[48];
  std::snprintf(szText, sizeof szText, "%lld.%09ld", static_cast<long long>(time.tv_sec),
                static_cast<long>(time.tv_nsec));
  return szText;
}

bool ParseTime(std::string_view text, timespec& time) {
  const std::size_t nDot = text.find('.');
  unsigned long long nSeconds = 0;
  unsigned long long nNanoseconds = 0;
  // The seconds are held to the range of a signed 64-bit number, and the fraction to exactly nine
  // characters, so its digits are nanoseconds without any scaling.
  if (nDot == std::string_view::npos || text.size() - nDot - 1 != 9 ||
      !Number(text.substr(0, nDot), 0x7FFFFFFFFFFFFFFFull, nSeconds)) {
    return false;
  }
  const std::string_view fraction = text.substr(nDot + 1);
  if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Number() would refuse the leading zeros that a fraction may have, so the digits are added up
  // here; nine of them cannot overflow. `time` is set only once both parts are accepted.
  for (const char c : fraction) {
    nNanoseconds = nNanoseconds * 10 + static_cast<unsigned>(c - '0');
  }
  time.tv_sec = static_cast<time_t>(nSeconds);
  time.tv_nsec = static_cast<long>(nNanoseconds);
  return true;
}

// Splits `line` at its tabs.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> vecFields;
  for (std::size_t nAt = 0;;) {
    const std::size_t nTab = line.find('\t', nAt);
    // Without a further tab the length is npos, which takes the rest of the line. Empty fields are
    // kept: "a\t\tb" gives three, and an empty line gives one, so the count of fields is the count
    // of tabs plus one.
    vecFields.push_back(line.substr(nAt, nTab == std::string_view::npos ? nTab : nTab - nAt));
    if (nTab == std::string_view::npos) {
      return vecFields;
    }
    nAt = nTab + 1;
  }
}

// Takes the lines of a text one by one.
class CLines {
 public:
  // Keeps a view only, and the lines handed out are views too: the text must outlive them all.
  explicit CLines(std::string_view text) : m_text(text) {}
  // The next line, without its newline; false at the end, or at a last line without one.
  bool Next(std::string_view& line) {
    const std::size_t nEnd = m_text.find('\n', m_nAt);
    if (nEnd == std::string_view::npos) {
      return false;
    }
    line = m_text.substr(m_nAt, nEnd - m_nAt);
    m_nAt = nEnd + 1;
    ++m_nLine;
    return true;
  }
  // The value after `pszKey` and a space on the next line.
  bool Keyed(const char* pszKey, std::string_view& value) {
    // The line is used up even when its key does not match, so Line() then names the offending
    // line in the message. The value may be empty, which a caller that needs one checks for
    // itself.
    std::string_view line;
    const std::string_view key(pszKey);
    if (!Next(line) || line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != ' ') {
      return false;
    }
    value = line.substr(key.size() + 1);
    return true;
  }
  std::size_t Line() const { return m_nLine; }
  bool AtEnd() const { return m_nAt == m_text.size(); }

 private:
  std::string_view m_text;
  std::size_t m_nAt = 0;
  std::size_t m_nLine = 0;
};

}  // namespace

// Expects the entries already sorted by path without duplicates, and ids and digests in the form
// DecodeBaseline() checks; nothing here sorts or tests them, and a text that breaks this is
// refused when read back.
std::string EncodeBaseline(const Baseline& baseline) {
  // Files often share a rule, so each distinct rule text is written once and files refer to it by
  // number, in order of first appearance: rules A, B, A give the texts A, B and the numbers 0, 1,
  // 0. The views point into `baseline`, which must stay unchanged until the text is built.
  std::map<std::string_view, std::size_t> texts;
  std::vector<std::string_view> vecTexts;
  for (const BaselineEntry& entry : baseline.vecEntries) {
    if (texts.emplace(entry.strRule, vecTexts.size()).second) {
      vecTexts.push_back(entry.strRule);
    }
  }
  std::string out = std::string(kMagic) + "\n";
  out += "machine " + (baseline.strMachine.empty() ? std::string("-") : baseline.strMachine) + '\n';
  out += "generation " + std::to_string(baseline.nGeneration) + '\n';
  out += "instance " + baseline.strInstance + '\n';
  out += "written " + baseline.strWritten + '\n';
  out += "rules " + baseline.strRulesDigest + '\n';
  out += "roots " + std::to_string(baseline.vecRoots.size()) + '\n';
  for (const std::string& strRoot : baseline.vecRoots) {
    out += "root " + Escaped(strRoot) + '\n';
  }
  out += "texts " + std::to_string(vecTexts.size()) + '\n';
  for (const std::string_view text : vecTexts) {
    out += "text " + Escaped(text) + '\n';
  }
  out += "files " + std::to_string(baseline.vecEntries.size()) + '\n';
  char szMode[16];
  for (const BaselineEntry& entry : baseline.vecEntries) {
    const FileFacts& facts = entry.facts;
    AppendEscaped(out, entry.strPath);
    std::snprintf(szMode, sizeof szMode, "%o", static_cast<unsigned>(facts.nMode));
    out += '\t' + std::to_string(texts[entry.strRule]) + '\t' + szMode + '\t' +
           std::to_string(facts.nDevice) + '\t' + std::to_string(facts.nInode) + '\t' +
           std::to_string(facts.nLinks) + '\t' + std::to_string(facts.nUid) + '\t' +
           std::to_string(facts.nGid) + '\t' + std::to_string(facts.nSize) + '\t' +
           TimeText(facts.mtime) + '\t' + TimeText(facts.ctime) + '\t' +
           (entry.strSha256.empty() ? std::string("-") : entry.strSha256) + '\n';
  }
  // The right side is worked out before anything is appended, so the digest covers all lines above
  // it, the last newline included, but not its own line.
  out += kDigestLine + Sha256Hex(out) + '\n';
  return out;
}

Status DecodeBaseline(std::string_view text, Baseline& baseline) {
  baseline = Baseline();
  // Filled on the side and moved into `baseline` only after the last check, so a caller gets
  // either the whole baseline or an empty one.
  Baseline read;
  const auto refused = [&baseline](const std::string& strWhy) {
    baseline = Baseline();
    return Status::Failure(strWhy);
  };
  // The digest first: a file cut short or changed anywhere is refused before any of it is read.
  const std::size_t nDigest = text.rfind(std::string("\n") + kDigestLine);
  // sizeof counts the terminating null of kMagic, which here stands for the newline: 17 characters
  // and one more, so the first line must match in full.
  if (text.compare(0, sizeof kMagic, std::string(kMagic) + "\n") != 0) {
    return refused("not a baseline of this version (its first line is not \"" +
                   std::string(kMagic) + "\")");
  }
  // After the newline that was found come the key's 7 characters, 64 hex digits and a final
  // newline, and nothing else. As the last match is taken, a digest line followed by more text
  // fails this length test.
  if (nDigest == std::string_view::npos || text.size() != nDigest + 1 + 7 + 64 + 1 ||
      text.back() != '\n') {
    return refused("cut short: no digest at its end");
  }
  const std::string_view body = text.substr(0, nDigest + 1);
  if (text.substr(nDigest + 1 + 7, 64) != Sha256Hex(body)) {
    return refused("its digest is not that of what it holds: changed or damaged");
  }
  CLines lines(body);
  std::string_view line;
  std::string_view value;
  unsigned long long nCount = 0;
  const auto at = [&lines](const char* pszWhat) {
    return "line " + std::to_string(lines.Line()) + ": " + pszWhat;
  };
  lines.Next(line);  // the first, checked above
  if (!lines.Keyed("machine", value) || (value != "-" && !IsHex(value, 32))) {
    return refused(at("not a machine id"));
  }
  read.strMachine = value == "-" ? std::string() : std::string(value);
  if (!lines.Keyed("generation", value) || !Number(value, ~0ull, read.nGeneration)) {
    return refused(at("not a generation"));
  }
  if (!lines.Keyed("instance", value) || !IsHex(value, 32)) {
    return refused(at("not a run's instance"));
  }
  read.strInstance = std::string(value);
  if (!lines.Keyed("written", value) || value.empty()) {
    return refused(at("not a time of writing"));
  }
  read.strWritten = std::string(value);
  if (!lines.Keyed("rules", value) || !IsHex(value, 64)) {
    return refused(at("not a document's digest"));
  }
  read.strRulesDigest = std::string(value);
  std::string strField;
  // No count can exceed the bytes of the body, since each item takes at least one. That limit also
  // bounds the reserve() made for the files below.
  if (!lines.Keyed("roots", value) || !Number(value, body.size(), nCount)) {
    return refused(at("not a count of roots"));
  }
  for (unsigned long long n = 0; n < nCount; ++n) {
    if (!lines.Keyed("root", value) || !Unescape(value, strField)) {
      return refused(at("not a root"));
    }
    read.vecRoots.push_back(strField);
  }
  std::vector<std::string> vecTexts;
  if (!lines.Keyed("texts", value) || !Number(value, body.size(), nCount)) {
    return refused(at("not a count of rule texts"));
  }
  for (unsigned long long n = 0; n < nCount; ++n) {
    // An empty text is "text " and nothing more: Keyed() wants a value, so it is read here.
    if (!lines.Next(line) || line.compare(0, 5, "text ") != 0 ||
        !Unescape(line.substr(5), strField)) {
      return refused(at("not a rule text"));
    }
    vecTexts.push_back(strField);
  }
  if (!lines.Keyed("files", value) || !Number(value, body.size(), nCount)) {
    return refused(at("not a count of files"));
  }
  read.vecEntries.reserve(static_cast<std::size_t>(nCount));
  for (unsigned long long n = 0; n < nCount; ++n) {
    if (!lines.Next(line)) {
      return refused(at("fewer files than its count"));
    }
    const std::vector<std::string_view> vecFields = Fields(line);
    BaselineEntry entry;
    unsigned long long nText = 0;
    unsigned long long nMode = 0;
    unsigned long long nValue = 0;
    FileFacts& facts = entry.facts;
    // With no rule texts, size() - 1 wraps to the greatest value and Number() would accept any
    // index; the test for empty after it refuses the line. Otherwise the index is below the number
    // of texts, so the lookup further down stays in range.
    bool bOk = vecFields.size() == 12 && Unescape(vecFields[0], entry.strPath) &&
               !entry.strPath.empty() && Number(vecFields[1], vecTexts.size() - 1, nText) &&
               !vecTexts.empty();
    if (bOk) {
      // The mode in octal, as it was written.
      char* pszEnd = nullptr;
      const std::string strMode(vecFields[2]);
      // strtoull() also accepts leading blanks, signs and zeros, so the value is printed again and
      // compared: "644" comes back the same, while "0644" comes back as "644" and is refused.
      nMode = std::strtoull(strMode.c_str(), &pszEnd, 8);
      char szMode[16];
      std::snprintf(szMode, sizeof szMode, "%o", static_cast<unsigned>(nMode));
      bOk = !strMode.empty() && *pszEnd == '\0' && nMode <= 0xFFFFFFFFull && strMode == szMode;
    }
    bOk = bOk && Number(vecFields[3], ~0ull, facts.nDevice) &&
          Number(vecFields[4], ~0ull, facts.nInode) && Number(vecFields[5], ~0ull, facts.nLinks) &&
          Number(vecFields[6], 0xFFFFFFFFull, nValue);
    // May take a leftover value when a check has failed; that does no harm, as the entry is
    // dropped as soon as bOk is seen to be false.
    facts.nUid = static_cast<unsigned>(nValue);
    bOk = bOk && Number(vecFields[7], 0xFFFFFFFFull, nValue);
    facts.nGid = static_cast<unsigned>(nValue);
    bOk = bOk && Number(vecFields[8], 0x7FFFFFFFFFFFFFFFull, nValue);
    facts.nSize = static_cast<long long>(nValue);
    bOk = bOk && ParseTime(vecFields[9], facts.mtime) && ParseTime(vecFields[10], facts.ctime) &&
          (vecFields[11] == "-" || IsHex(vecFields[11], 64));
    if (!bOk) {
      return refused(at("not a file's line"));
    }
    // Strictly ascending order, so an equal path fails as well as a smaller one, and comparing
    // with the last entry alone is enough to find duplicates.
    if (!read.vecEntries.empty() && !(read.vecEntries.back().strPath < entry.strPath)) {
      return refused(at("a path out of order, or twice"));
    }
    facts.nMode = static_cast<mode_t>(nMode);
    entry.strRule = vecTexts[static_cast<std::size_t>(nText)];
    entry.strSha256 = vecFields[11] == "-" ? std::string() : std::string(vecFields[11]);
    read.vecEntries.push_back(std::move(entry));
  }
  if (!lines.AtEnd()) {
    return refused(at("more than its counts say"));
  }
  baseline = std::move(read);
  return {};
}

Status WriteBaseline(const std::string& strDirectory, const Baseline& baseline,
                     std::size_t nMaxBytes) {
  const std::string strText = EncodeBaseline(baseline);
  const std::string strFile = strDirectory + "/" + kBaselineFile;
  // Checked before the directory is opened, so a text that is too large leaves the file kept there
  // as it was. Readers pass a limit of their own, which must be no smaller for the file to be read
  // back.
  if (strText.size() > nMaxBytes) {
    return Status::Failure(strFile + ": the live set is too large to keep (" +
                           std::to_string(strText.size()) + " bytes, more than " +
                           std::to_string(nMaxBytes) + ")");
  }
  CStateDirectory dir;
  bool bRefused = false;
  if (Status opened = dir.Open(strDirectory, bRefused); !opened.Ok()) {
    return opened;
  }
  if (Status locked = dir.Lock(kLockPatience); !locked.Ok()) {
    return locked;
  }
  return dir.Replace(kBaselineFile, strText, [] { return RandomStateName(kBaselineFile); });
}

namespace {

// Reads and decodes the baseline of `dir`, open.
Status DecodeFrom(const CStateDirectory& dir, Baseline& baseline, bool& bHave,
                  std::size_t nMaxBytes) {
  std::string strText;
  bool bThere = false;
  // When there is no file, this returns the Ok status of the read and leaves bHave alone, so
  // callers must have set it to false beforehand.
  if (Status read = dir.Read(kBaselineFile, nMaxBytes, true, strText, bThere);
      !read.Ok() || !bThere) {
    return read;
  }
  if (Status decoded = DecodeBaseline(strText, baseline); !decoded.Ok()) {
    return decoded.Within(dir.Path() + "/" + kBaselineFile);
  }
  bHave = true;
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DifferencesNow(const Baseline& baseline) {
  std::vector<std::pair<std::string, std::string>> vecDiffers;
  for (const BaselineEntry& entry : baseline.vecEntries) {
    struct stat info {};
    // lstat() does not follow a link, so a link now standing at the path is compared itself, not
    // its target. Only these facts are compared; the contents are not read, nor is the stored
    // digest used.
    if (lstat(entry.strPath.c_str(), &info) != 0) {
      vecDiffers.emplace_back(entry.strPath, errno == ENOENT ? "gone" : ErrorText(errno));
      continue;
    }
    const unsigned nChanges = FactChanges(entry.facts, FactsOf(info));
    if (nChanges != kFactsSame) {
      // Several changes may be found at once, and only the weightiest is told: replaced before
      // modified, modified before attributes. Files with no change are left out, and the rest keep
      // the baseline's order.
      vecDiffers.emplace_back(entry.strPath, (nChanges & kFactReplaced) != 0  ? "replaced"
                                             : (nChanges & kFactContent) != 0 ? "modified"
                                                                              : "attributes");
    }
  }
  return vecDiffers;
}

Status RemoveBaseline(const std::string& strDirectory) {
  CStateDirectory dir;
  bool bRefused = false;
  if (Status opened = dir.Open(strDirectory, bRefused); !opened.Ok()) {
    return opened;
  }
  if (Status locked = dir.Lock(kLockPatience); !locked.Ok()) {
    return locked;
  }
  return dir.Remove(kBaselineFile);
}

// Gives the baseline whatever machine or roots it was written for; ReadBaseline() is the one that
// compares them.
Status LoadBaseline(const std::string& strDirectory, Baseline& baseline, bool& bHave,
                    std::size_t nMaxBytes) {
  baseline = Baseline();
  bHave = false;
  CStateDirectory dir;
  if (Status opened = dir.OpenToRead(strDirectory); !opened.Ok()) {
    return opened;
  }
  return DecodeFrom(dir, baseline, bHave, nMaxBytes);
}

Status ReadBaseline(const std::string& strDirectory, const std::string& strMachine,
                    const std::vector<std::string>& vecRoots, Baseline& baseline, bool& bHave,
                    std::size_t nMaxBytes) {
  baseline = Baseline();
  bHave = false;
  CStateDirectory dir;
  bool bRefused = false;
  if (Status opened = dir.Open(strDirectory, bRefused); !opened.Ok()) {
    return opened;
  }
  // Decoded into a local, with a flag of its own, so that a baseline refused by the checks below
  // leaves the caller's empty and bHave false.
  Baseline kept;
  bool bThere = false;
  if (Status decoded = DecodeFrom(dir, kept, bThere, nMaxBytes); !decoded.Ok() || !bThere) {
    return decoded;
  }
  const std::string strFile = strDirectory + "/" + kBaselineFile;
  // An empty id on either side means the machines cannot be compared, and the baseline is then
  // accepted.
  if (!kept.strMachine.empty() && !strMachine.empty() && kept.strMachine != strMachine) {
    return Status::Failure(strFile + ": written on another machine (id " + kept.strMachine +
                           ", this one's is " + strMachine + "): a copied state directory");
  }
  // The order counts: a baseline written for /a and /b is refused when the roots are given as /b
  // and /a.
  if (kept.vecRoots != vecRoots) {
    std::string strRoots;
    for (const std::string& strRoot : kept.vecRoots) {
      strRoots += (strRoots.empty() ? "" : " ") + Escaped(strRoot);
    }
    return Status::Failure(strFile + ": written for other roots (" + strRoots + ")");
  }
  baseline = std::move(kept);
  bHave = true;
  return {};
}

}  // namespace vulfix_scan
