/*
 * Rebuilds the state of one host from its feed, a JSON line at a time. Take unwraps a line, be it
 * a bare record or a journal entry carrying one, and TakeRecord applies it to the HostView the
 * feed refers to, so lines must come in the order they were written. A start begins a new run,
 * matches and clears edit the live set, and a sync is checked against that set through LiveDigest.
 * Finish is called once, after the last line, since it appends to the source's name.
 */
#include "report/HostView.h"

#include <rapidjson/document.h>

#include <string>
#include <utility>

#include "report/RecordWriter.h"
#include "rules/Digest.h"

namespace vulfix_scan {

namespace {

// Standard base64 with its padding; false for anything else.
bool Base64Decode(std::string_view text, std::string& strOut) {
  strOut.clear();
  unsigned nBits = 0;
  int nHave = 0;
  std::size_t nPadding = 0;
  for (const char c : text) {
    int nValue = -1;
    if (c >= 'A' && c <= 'Z') {
      nValue = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      nValue = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      nValue = c - '0' + 52;
    } else if (c == '+') {
      nValue = 62;
    } else if (c == '/') {
      nValue = 63;
    } else if (c == '=') {
      ++nPadding;
      continue;
    }
    if (nValue < 0 || nPadding > 0) {
      return false;
    }
    // Each character adds 6 bits, and a byte leaves as soon as 8 are held. For "TWE=", T (19) and
    // W (22) make 1238, whose top 8 of 12 bits are 77, 'M'; E (4) brings the 4 bits left to 10 and
    // gives 97, 'a'. The last 2 bits are dropped. Older bits shifted out of the unsigned value do
    // no harm.
    nBits = (nBits << 6) | static_cast<unsigned>(nValue);
    nHave += 6;
    if (nHave >= 8) {
      nHave -= 8;
      strOut += static_cast<char>((nBits >> nHave) & 0xFF);
    }
  }
  // Padding is required: "TWE" fails on its length of 3, where "TWE=" passes.
  return text.size() % 4 == 0 && nPadding <= 2;
}

std::string StringOf(const rapidjson::Value& value) {
  // Built from the stated length, so a NUL inside the string does not end it early.
  return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

// The field `pszName` of `record` as its raw bytes: NAME, or NAME_base64 decoded; false when
// it has neither.
bool RawField(const rapidjson::Value& record, const char* pszName, std::string& strOut) {
  strOut.clear();
  const auto named = record.FindMember(pszName);
  // The plain field wins when both are there; one that is not a string is passed over for the
  // base64 form.
  if (named != record.MemberEnd() && named->value.IsString()) {
    strOut = StringOf(named->value);
    return true;
  }
  const std::string strBase64 = std::string(pszName) + "_base64";
  const auto encoded = record.FindMember(strBase64.c_str());
  return encoded != record.MemberEnd() && encoded->value.IsString() &&
         Base64Decode(StringOf(encoded->value), strOut);
}

unsigned long long NumberOf(const rapidjson::Value& record, const char* pszName) {
  const auto found = record.FindMember(pszName);
  // A negative or fractional number reads as 0, just as a missing field does.
  return found != record.MemberEnd() && found->value.IsUint64() ? found->value.GetUint64() : 0;
}

std::string TextOf(const rapidjson::Value& record, const char* pszName) {
  const auto found = record.FindMember(pszName);
  return found != record.MemberEnd() ? StringOf(found->value) : std::string();
}

// Who a record's "process" names, in words.
std::string WhoOf(const rapidjson::Value& record) {
  const auto found = record.FindMember("process");
  if (found == record.MemberEnd() || !found->value.IsObject()) {
    return {};
  }
  const rapidjson::Value& process = found->value;
  const std::string strPid = "pid " + std::to_string(NumberOf(process, "pid"));
  const auto known = process.FindMember("known");
  // Only an explicit false takes this short form; a process without "known" is described in full.
  if (known != process.MemberEnd() && known->value.IsBool() && !known->value.GetBool()) {
    return "not known (" + TextOf(process, "reason") + "), " + strPid;
  }
  const std::string strUser = TextOf(process, "user");
  // User "www" with uid 33 gives "www (uid 33)"; without a user name it is "uid 33". The group
  // likewise falls back from its name to its gid.
  std::string strWho = (strUser.empty() ? "uid " : strUser + " (uid ") +
                       std::to_string(NumberOf(process, "uid")) + (strUser.empty() ? "" : ")");
  const std::string strGroup = TextOf(process, "group");
  strWho += ", group " + (strGroup.empty() ? std::to_string(NumberOf(process, "gid")) : strGroup);
  if (process.HasMember("login_uid")) {
    const std::string strLogin = TextOf(process, "login_user");
    strWho +=
        ", logged in as " +
        (strLogin.empty() ? "uid " + std::to_string(NumberOf(process, "login_uid")) : strLogin);
    if (process.HasMember("session")) {
      strWho += " (session " + std::to_string(NumberOf(process, "session")) + ")";
    }
  }
  return strWho + ", " + TextOf(process, "exe") + ", " + strPid;
}

}  // namespace

std::string LiveDigest(const std::map<std::string, std::string>& live) {
  const RecordForm text;
  CSha256 digest;
  std::string strRecord;
  // The map yields paths in byte order, so the digest depends on what is live and not on the order
  // in which matches arrived.
  for (const auto& [strPath, strRule] : live) {
    strRecord.clear();
    AppendRecord(strRecord, text, strPath, &strRule, Mark{});
    digest.Update(strRecord);
  }
  return digest.Hex();
}

void CHostFeed::Take(std::string_view line) {
  // Line ends go first so that a blank line is ignored below instead of being counted as unread.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.empty()) {
    return;
  }
  rapidjson::Document entry;
  if (entry.Parse(line.data(), line.size()).HasParseError() || !entry.IsObject()) {
    ++m_view.nUnread;
    return;
  }
  if (entry.HasMember("log")) {
    return;  // a line of the watch's log, never a record
  }
  const auto message = entry.FindMember("MESSAGE");
  if (message == entry.MemberEnd()) {
    TakeRecord(std::string(line));
    return;
  }
  std::string strMessage;
  if (message->value.IsString()) {
    strMessage = StringOf(message->value);
  } else if (message->value.IsArray()) {  // an entry that is not text: its bytes
    // Elements that are not unsigned numbers become a zero byte, which keeps the later bytes in
    // their places.
    for (const rapidjson::Value& byte : message->value.GetArray()) {
      strMessage += static_cast<char>(byte.IsUint() ? byte.GetUint() : 0);
    }
  }
  if (strMessage.empty() || strMessage[0] != '{') {
    ++m_view.nUnread;  // a text record: the native JSON is what the page reads
    return;
  }
  TakeRecord(strMessage);
}

void CHostFeed::TakeRecord(const std::string& strRecord) {
  rapidjson::Document record;
  // Each HasMember must come before its lookup by name, because RapidJSON's operator[] requires
  // that the member exists.
  if (record.Parse(strRecord.c_str(), strRecord.size()).HasParseError() || !record.IsObject() ||
      !record.HasMember("event") || !record["event"].IsString() || !record.HasMember("seq") ||
      !record["seq"].IsInt64()) {
    ++m_view.nUnread;
    return;
  }
  HostView& view = m_view;
  ++view.nRecords;
  const std::string strEvent = TextOf(record, "event");
  const long long nSeq = record["seq"].GetInt64();
  const std::string strTime = TextOf(record, "time");
  view.strLastRecord = strTime;
  if (strEvent == "start") {
    ++view.nStarts;
    view.strHost = TextOf(record, "host");
    view.strMachine = TextOf(record, "machine");
    view.strInstance = TextOf(record, "instance");
    view.nGeneration = NumberOf(record, "generation");
    view.strStarted = strTime;
    view.strRulesDigest = TextOf(record, "sha256");
    view.nRules = static_cast<std::size_t>(NumberOf(record, "rules"));
    view.vecRoots.clear();
    if (record.HasMember("roots") && record["roots"].IsArray()) {
      for (const rapidjson::Value& root : record["roots"].GetArray()) {
        view.vecRoots.push_back(StringOf(root));
      }
    } else if (record.HasMember("roots_base64") && record["roots_base64"].IsArray()) {
      std::string strRoot;
      for (const rapidjson::Value& root : record["roots_base64"].GetArray()) {
        view.vecRoots.push_back(Base64Decode(StringOf(root), strRoot) ? strRoot : "?");
      }
    }
    view.live.clear();
    view.bSync = false;
    view.strStopReason.clear();
    view.strStopTime.clear();
    view.nChanges = 0;
    view.vecStopped.clear();
    // The record after a start is expected to have seq 1. The start itself returns before the gap
    // check, so a new run whose numbering begins again is not taken for a loss.
    m_nLastSeq = 0;
    const auto snapshot = record.FindMember("snapshot");
    m_bState =
        snapshot != record.MemberEnd() && snapshot->value.IsBool() && snapshot->value.GetBool();
    return;
  }
  // A last seq of -1 means nothing was read before, so a feed that begins mid-run shows no gap at
  // its first record. After 7, a 10 adds one to nGaps, and so does a second 10; counting then goes
  // on from the seq just read.
  if (m_nLastSeq >= 0 && nSeq != m_nLastSeq + 1) {
    ++view.nGaps;
  }
  m_nLastSeq = nSeq;
  if (strEvent == "sync") {
    m_bState = false;
    view.bSync = true;
    view.bSyncNewer = false;
    view.nSyncLive = static_cast<std::size_t>(NumberOf(record, "live"));
    view.strSyncSha256 = TextOf(record, "sha256");
    view.strSyncTime = strTime;
    // The sizes are compared first, which spares hashing the whole live set when they already
    // differ.
    view.bSyncAgrees =
        view.nSyncLive == view.live.size() && view.strSyncSha256 == LiveDigest(view.live);
    return;
  }
  if (strEvent == "stop") {
    view.strStopReason = TextOf(record, "reason");
    view.strStopTime = strTime;
    return;
  }
  if (strEvent == "snapshot") {
    view.live.clear();  // its matches follow, then its sync
    m_bState = true;
    return;
  }
  if (strEvent != "match" && strEvent != "clear" && strEvent != "change" && strEvent != "toolong") {
    // Its seq was noted above, so passing it over does not show as a gap at the next record.
    return;  // a kind of record this page does not know: the live set is not its
  }
  if (strEvent != "change") {
    view.bSyncNewer = view.bSync;  // the live set changed since the sync
  }
  HostChange change;
  change.strTime = strTime;
  change.strEvent = strEvent;
  RawField(record, "path", change.strPath);
  if (strEvent == "match") {
    RawField(record, "rule", change.strRule);
    view.live[change.strPath] = change.strRule;
  } else if (strEvent == "toolong") {
    // The record is read for the rule's size and digest, not its text. Equal rules give the same
    // sentence, so their paths still fall under one rule on the page.
    change.strRule = "(a rule text of " + std::to_string(NumberOf(record, "rule_size")) +
                     " bytes, sha256 " + TextOf(record, "rule_sha256") + ")";
    view.live[change.strPath] = change.strRule;
  } else if (strEvent == "clear") {
    view.live.erase(change.strPath);
  } else {
    RawField(record, "rule", change.strRule);
    change.strReason = TextOf(record, "reason");
    change.strFound = TextOf(record, "found");
    RawField(record, "old_path", change.strOldPath);
    const auto file = record.FindMember("file");
    if (file != record.MemberEnd() && file->value.IsObject()) {
      change.strSha256 = TextOf(file->value, "sha256");
    }
  }
  // Must stay below the edits of the live set: a walk's matches have to enter it, but are not
  // counted or listed as changes.
  if (m_bState) {
    return;  // the live set as a walk found it, not a change
  }
  change.strWho = WhoOf(record);
  ++view.nChanges;
  // The copy has to be taken before the change is moved into the recent list. vecStopped has no
  // cap, while the 201st recent change pushes out the oldest.
  if (change.strReason == "while stopped") {
    view.vecStopped.push_back(change);
  }
  view.recent.push_front(std::move(change));
  if (view.recent.size() > HostView::kRecentChanges) {
    view.recent.pop_back();
  }
}

void CHostFeed::Finish() {
  m_view.strSource += m_view.nStarts == 0 ? " (no start record)" : "";
}

}  // namespace vulfix_scan
