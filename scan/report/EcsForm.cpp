/*
 * Builds one JSON record by appending text to a caller's string, so commas and closing braces are
 * shared between functions. OpenEcsRecord leaves the outer object open, AppendEcsMatch adds
 * members that each start with a comma, and the caller writes the last brace. AppendEcsScanRecord
 * runs that order for a scan, making the path absolute first. Nothing is kept between calls; the
 * host's name travels in the EcsSource.
 */
#include "report/EcsForm.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "report/Messages.h"
#include "report/TextForms.h"

namespace vulfix_scan {

namespace {

// The start of `strRule`'s first line, at most kEcsRuleName bytes, cut at a character's start.
std::string RuleName(const std::string& strRule) {
  std::size_t nEnd = std::min(strRule.find_first_of("\r\n"), strRule.size());
  if (nEnd > kEcsRuleName) {
    nEnd = kEcsRuleName;
    // UTF-8 continuation bytes have the form 10xxxxxx. If a two-byte character starts at byte 63,
    // the cut at 64 would split it, so the name ends after 63 bytes.
    while (nEnd > 0 && (static_cast<unsigned char>(strRule[nEnd]) & 0xC0) == 0x80) {
      --nEnd;  // inside a character: back to its first byte
    }
  }
  return strRule.substr(0, nEnd);
}

}  // namespace

EcsSource EcsScanSource() {
  EcsSource source;
  char szName[256] = "";
  // The buffer starts zeroed and its last byte is never offered, so a truncated name is still
  // terminated. On failure the host name stays empty.
  if (gethostname(szName, sizeof szName - 1) == 0) {
    source.strHostName = szName;
  }
  return source;
}

std::string EcsAbsolutePath(const std::string& strPath) {
  std::error_code error;
  std::filesystem::path path = strPath.empty() || strPath[0] != '/'
                                   ? std::filesystem::absolute(strPath, error)
                                   : std::filesystem::path(strPath);
  // With an error code, a working folder that cannot be found does not throw; the path then stays
  // relative.
  if (error) {
    path = strPath;
  }
  std::string strOut = path.lexically_normal().string();
  // Normalizing keeps a trailing slash: "/a/b/.." becomes "/a/", then "/a" here. The root keeps
  // its only slash.
  while (strOut.size() > 1 && strOut.back() == '/') {
    strOut.pop_back();
  }
  return strOut;
}

void OpenEcsRecord(std::string& out, const EcsSource& source, const EcsEvent& event) {
  out += '{';
  AppendJsonField(out, "@timestamp", UtcTimestamp());
  // The event's strings and the dataset go in unescaped, so they must hold nothing JSON would need
  // escaped.
  out += std::string(",\"ecs\":{\"version\":\"") + kEcsVersion + "\"},\"event\":{\"kind\":\"" +
         event.pszKind + "\",\"category\":[\"" + event.pszCategory + "\"],\"type\":[\"" +
         event.pszType + "\"],\"action\":\"" + event.pszAction + "\",";
  if (event.nSequence >= 0) {
    out += "\"sequence\":" + std::to_string(event.nSequence) + ',';
  }
  out += std::string("\"module\":\"") + kEcsModule + "\",\"dataset\":\"" + source.pszDataset +
         "\"},\"host\":{";
  if (!source.strHostId.empty()) {
    AppendJsonField(out, "id", source.strHostId);
    out += ',';
  }
  AppendJsonField(out, "name", source.strHostName);
  out += "},\"agent\":{\"type\":\"vulfix-scan\",\"version\":\"" MORVIL_VERSION "\"";
  if (!source.strInstance.empty()) {
    out += ',';
    AppendJsonField(out, "ephemeral_id", source.strInstance);
  }
  out += '}';
}

void AppendEcsMatch(std::string& out, const std::string& strPath, const std::string* pRule,
                    const std::string& strVersion, const std::string& strFile,
                    const std::string& strMore) {
  const bool bPathText = IsValidUtf8(strPath);
  if (bPathText) {
    const std::size_t nSlash = strPath.rfind('/');
    out += ",\"file\":{";
    AppendJsonField(out, "path", strPath);
    out += ',';
    AppendJsonField(out, "name",
                    nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1));
    if (nSlash != std::string::npos) {
      out += ',';
      AppendJsonField(out, "directory", nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash));
    }
    out += strFile + '}';
  } else if (!strFile.empty()) {
    // No path member precedes the extra ones here, so their leading comma is dropped.
    out += ",\"file\":{" + strFile.substr(1) + '}';
  }
  const bool bRuleText = pRule != nullptr && IsValidUtf8(*pRule);
  if (bRuleText || (pRule != nullptr && !strVersion.empty())) {
    out += ",\"rule\":{";
    if (bRuleText) {
      AppendJsonField(out, "name", RuleName(*pRule));
    }
    if (!strVersion.empty()) {
      out += bRuleText ? "," : "";
      AppendJsonField(out, "version", strVersion);
    }
    out += '}';
  }
  out += ",\"vulfix\":{";
  bool bFirst = true;
  if (pRule != nullptr) {
    AppendJsonField(out, "rule", *pRule);  // "rule_base64" when not UTF-8
    bFirst = false;
  }
  if (!bPathText) {
    out += bFirst ? "" : ",";
    AppendJsonField(out, "path", strPath);  // its bytes, as "path_base64"
    bFirst = false;
  }
  // The leading comma goes only when nothing was written before it; with no extra members either,
  // the object is empty.
  out += bFirst && !strMore.empty() ? strMore.substr(1) : strMore;
  out += '}';
}

void AppendEcsScanRecord(std::string& out, const EcsSource& source, const std::string& strPath,
                         const std::string& strRule) {
  OpenEcsRecord(out, source, {"match", "state", "file", "info"});
  AppendEcsMatch(out, EcsAbsolutePath(strPath), &strRule, "", "", "");
  out += "}\n";
}

}  // namespace vulfix_scan
