/*
 * Writes what a record tells of a file: its facts and digest now and before, the other path, and
 * the process that wrote it. AppendNative puts it all in one string, while AppendEcs spreads it
 * over three, one for each object of the record it belongs in. Each piece brings its own leading
 * comma, so one that is absent is simply skipped, but the caller's text must already hold a field.
 * Both forms take user and group names from m_names.
 */
#include "watch/FileRecord.h"

#include <cstring>

#include "report/TextForms.h"

namespace vulfix_scan {

namespace {

bool Is(const char* pszReason, const char* pszName) {
  return pszReason != nullptr && std::strcmp(pszReason, pszName) == 0;
}

// ,"sha256":HEX or ,"unhashed":WHY, where --hash asked for the file's digest.
std::string DigestFields(const FileState& file) {
  // Stays empty when there is neither a digest nor a reason; otherwise it begins with a comma.
  // AppendFactsJson needs just that, as it puts the text unchanged before its closing brace.
  std::string strOut;
  if (!file.strSha256.empty()) {
    strOut += ',';
    AppendJsonField(strOut, "sha256", file.strSha256);
  } else if (file.pszUnhashed != nullptr) {
    strOut += ',';
    AppendJsonField(strOut, "unhashed", file.pszUnhashed);
  }
  return strOut;
}

// Shared by both forms, so that they give the same reason for the same writer.
const char* UnknownReason(const Writer& writer) {
  return writer.pszUnknown != nullptr ? writer.pszUnknown : "ended";
}

}  // namespace

// The event is tested before bNew, which counts only for events other than "clear" and "change". A
// clear for "renamed", or with no reason at all, is a "deletion"; with a reason not listed here it
// is a "change", even when bNew is true.
const char* EcsFileType(const char* pszEvent, const FileNote& note, bool bNew) {
  if (std::strcmp(pszEvent, "clear") == 0) {
    const char* const pszReason = note.pszReason;
    return pszReason == nullptr || Is(pszReason, "deleted") || Is(pszReason, "renamed") ||
                   Is(pszReason, "while stopped")
               ? "deletion"
               : "change";
  }
  if (std::strcmp(pszEvent, "change") == 0) {
    return "change";
  }
  return bNew ? "creation" : "change";
}

void CFileForms::AppendNative(std::string& out, const FileNote& note, const char* pszOtherKey) {
  if (note.pszReason != nullptr) {
    out += ',';
    AppendJsonField(out, "reason", note.pszReason);
  }
  if (note.pszFound != nullptr) {
    out += ',';
    AppendJsonField(out, "found", note.pszFound);
  }
  if (note.pOtherPath != nullptr) {
    out += ',';
    AppendJsonField(out, pszOtherKey, *note.pOtherPath);
  }
  // Without bKnown the facts are still their defaults, and the record would tell of a file of size
  // 0 and inode 0.
  if (note.pFile != nullptr && note.pFile->bKnown) {
    AppendFactsJson(out, note.pFile->facts, m_names, DigestFields(*note.pFile));
  }
  if (note.pBefore != nullptr && note.pBefore->bKnown) {
    AppendFactsJson(out, note.pBefore->facts, m_names, DigestFields(*note.pBefore), "before");
  }
  if (note.pWriter != nullptr && note.pWriter->nPid > 0) {
    AppendWriter(out, *note.pWriter);
  }
}

void CFileForms::AppendEcs(const FileNote& note, const char* pszOtherKey, std::string& strFile,
                           std::string& strTop, std::string& strVulfix) {
  // The reason is the record's event.action.
  if (note.pszFound != nullptr) {
    strVulfix += ',';
    AppendJsonField(strVulfix, "found", note.pszFound);
  }
  if (note.pOtherPath != nullptr) {
    strVulfix += ',';
    AppendJsonField(strVulfix, pszOtherKey, *note.pOtherPath);
  }
  if (note.pFile != nullptr && note.pFile->bKnown) {
    AppendFactsEcs(strFile, note.pFile->facts, m_names);
    if (!note.pFile->strSha256.empty()) {
      strFile += ",\"hash\":{";
      AppendJsonField(strFile, "sha256", note.pFile->strSha256);
      strFile += '}';
    } else if (note.pFile->pszUnhashed != nullptr) {
      strVulfix += ',';
      AppendJsonField(strVulfix, "unhashed", note.pFile->pszUnhashed);
    }
    // AppendFactsEcs leaves the link count out, so it is told here.
    strVulfix += ",\"links\":" + std::to_string(note.pFile->facts.nLinks);
  }
  if (note.pBefore != nullptr && note.pBefore->bKnown) {
    // The earlier facts keep the native layout even in this form: bare numbers and times to the
    // nanosecond, unlike those in strFile.
    AppendFactsJson(strVulfix, note.pBefore->facts, m_names, DigestFields(*note.pBefore), "before");
  }
  const Writer* const pWriter = note.pWriter;
  // The writer comes last because this returns: a field added below would be missing from records
  // without one.
  if (pWriter == nullptr || pWriter->nPid <= 0) {
    return;
  }
  strTop += ",\"process\":{\"pid\":" + std::to_string(pWriter->nPid);
  if (!pWriter->bKnown) {
    strTop += '}';
    // This path returns, so strVulfix gets either this "process" object or the one with the login
    // below, never the same key twice.
    strVulfix += ",\"process\":{\"known\":false,";
    AppendJsonField(strVulfix, "reason", UnknownReason(*pWriter));
    strVulfix += '}';
    return;
  }
  strTop += ',';
  AppendJsonField(strTop, "executable", pWriter->strExe);
  strTop += "},\"user\":{\"id\":\"" + std::to_string(pWriter->nUid) + '"';
  if (const std::string* pUser = m_names.User(pWriter->nUid)) {
    strTop += ',';
    AppendJsonField(strTop, "name", *pUser);
  }
  strTop += ",\"group\":{\"id\":\"" + std::to_string(pWriter->nGid) + '"';
  if (const std::string* pGroup = m_names.Group(pWriter->nGid)) {
    strTop += ',';
    AppendJsonField(strTop, "name", *pGroup);
  }
  // Closes the group and then the user it is nested in; the process was closed where the user
  // began.
  strTop += "}}";
  std::string strLogin;
  AppendLogin(strLogin, *pWriter);
  if (!strLogin.empty()) {
    // AppendLogin starts with a comma whichever of its fields comes first, and substr(1) drops it:
    // ,"login_uid":1000,"session":3 becomes {"login_uid":1000,"session":3}. With both unset, no
    // empty object is written.
    strVulfix += ",\"process\":{" + strLogin.substr(1) + '}';
  }
}

void CFileForms::AppendWriter(std::string& out, const Writer& writer) {
  out += ",\"process\":{\"pid\":" + std::to_string(writer.nPid);
  if (writer.bKnown) {
    out += ",\"uid\":" + std::to_string(writer.nUid);
    if (const std::string* pUser = m_names.User(writer.nUid)) {
      out += ',';
      AppendJsonField(out, "user", *pUser);
    }
    out += ",\"gid\":" + std::to_string(writer.nGid);
    if (const std::string* pGroup = m_names.Group(writer.nGid)) {
      out += ',';
      AppendJsonField(out, "group", *pGroup);
    }
    AppendLogin(out, writer);
    out += ',';
    AppendJsonField(out, "exe", writer.strExe);
  } else {
    out += ",\"known\":false,";
    AppendJsonField(out, "reason", UnknownReason(writer));
  }
  out += '}';
}

void CFileForms::AppendLogin(std::string& out, const Writer& writer) {
  // Tested before the cast to unsigned, so that kUnset is never looked up as a user's number. The
  // session is tested on its own and may be told without a login.
  if (writer.nLoginUid != Writer::kUnset) {
    out += ",\"login_uid\":" + std::to_string(writer.nLoginUid);
    if (const std::string* pLogin = m_names.User(static_cast<unsigned>(writer.nLoginUid))) {
      out += ',';
      AppendJsonField(out, "login_user", *pLogin);
    }
  }
  if (writer.nSession != Writer::kUnset) {
    out += ",\"session\":" + std::to_string(writer.nSession);
  }
}

}  // namespace vulfix_scan
