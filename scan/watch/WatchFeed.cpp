#include "watch/WatchFeed.h"

#include <algorithm>

#include "report/Messages.h"
#include "report/Output.h"
#include "report/RecordWriter.h"
#include "rules/Digest.h"

namespace vulfix_scan {

const char* JournalMessageId(const std::string& strEvent) {
  static const struct {
    const char* pszEvent;
    const char* pszId;
  } kIds[] = {
      {"start", "e2f77fc8a1e94cb59bffb2e0e22baa48"},
      {"match", "91492268b6c14f85bd5f00516045b68a"},
      {"clear", "37870d62d1f54fe7809e3447ca3f76d9"},
      {"sync", "e94dd9a9475945d1be6d644b4272b72a"},
      {"snapshot", "f8f77cdfee5b46218e791b42c8d5d5e6"},
      {"toolong", "0340ea996995597ee3e6ed5138566f61"},
      {"stop", "95d0d2ce52f32b047b0efd162e3702fe"},
  };
  for (const auto& id : kIds) {
    if (strEvent == id.pszEvent) {
      return id.pszId;
    }
  }
  return nullptr;
}

std::string LiveSetDigest(const CMatchSet& matches) {
  const RecordForm text;  // a scan's defaults: text records, a newline after each
  CSha256 digest;
  std::string strRecord;
  matches.ForEach([&](const std::string& strPath, const std::string& strRule) {
    strRecord.clear();
    AppendRecord(strRecord, text, strPath, &strRule, Mark{});
    digest.Update(strRecord);
  });
  return digest.Hex();
}

CWatchFeed::CWatchFeed(const Options& options, CPrinter& printer)
    : m_printer(printer),
      m_bJson(options.eFormat == OutputFormat::kJson),
      m_bEcs(options.eJsonForm == JsonForm::kEcs),
      m_strStateDirectory(StateDirectory(options.strStateDirectory)) {
  m_identity.strInstance = NewInstance();
  m_identity.strMachine = MachineId();
  m_identity.strHost = HostName();
}

void CWatchFeed::Open(std::string& out, const char* pszEvent, unsigned long long nSeq) {
  out += "{\"event\":\"";
  out += pszEvent;
  out += "\",\"seq\":";
  out += std::to_string(nSeq);
  out += ',';
  AppendJsonField(out, "time", UtcTimestamp());
  out += ',';
  AppendJsonField(out, "instance", m_identity.strInstance);
  out += ",\"generation\":";
  out += std::to_string(m_identity.nGeneration);
  out += ',';
  AppendJsonField(out, "host", m_identity.strHost);
  if (!m_identity.strMachine.empty()) {
    out += ',';
    AppendJsonField(out, "machine", m_identity.strMachine);
  }
}

void CWatchFeed::OpenEcs(std::string& out, EcsEvent event, unsigned long long nSeq) const {
  EcsSource source;
  source.strHostId = m_identity.strMachine;
  source.strHostName = m_identity.strHost;
  source.strInstance = m_identity.strInstance;
  source.pszDataset = "vulfix.feed";
  event.nSequence = static_cast<long long>(nSeq);
  OpenEcsRecord(out, source, event);
}

EcsEvent CWatchFeed::MatchEvent(const char* pszAction, bool bRule, bool bNew,
                                unsigned long long nSeq) const {
  if (bRule && m_bInSnapshot) {
    return {pszAction, "state", "file", "info", static_cast<long long>(nSeq)};
  }
  return {pszAction, "event", "file",
          !bRule ? "deletion"
          : bNew ? "creation"
                 : "change",
          static_cast<long long>(nSeq)};
}

void CWatchFeed::Write(const std::string& strMessage, const char* pszEvent, unsigned long long nSeq,
                       const EntryFields& fields, char cEnd) {
  FeedRecord record;
  record.message = strMessage;
  record.cEnd = cEnd;
  record.pszEvent = pszEvent;
  record.pszMessageId = JournalMessageId(pszEvent);
  record.nSeq = nSeq;
  record.instance = m_identity.strInstance;
  record.nGeneration = m_identity.nGeneration;
  record.pPath = fields.pPath;
  record.pRule = fields.pRule;
  record.pSha256 = fields.pSha256;
  record.pLive = fields.pLive;
  m_printer.WriteFeedRecord(record);  // its writer waits for room once it holds no lock
}

Status CWatchFeed::Start(std::size_t nRules, const std::string& strDocumentDigest,
                         const std::vector<std::string>& vecRoots, bool bSnapshot,
                         Status& uncounted) {
  Generation generation;
  if (Status taken = NextGeneration(m_strStateDirectory, generation); !taken.Ok()) {
    return taken;
  }
  m_identity.nGeneration = generation.nValue;
  m_identity.eGenerationFrom = generation.eFrom;
  uncounted = generation.uncounted.Ok()
                  ? Status()
                  : Status::Failure(generation.uncounted.Why() + "; it is the clock's, " +
                                        std::to_string(generation.nValue),
                                    generation.uncounted.Errno());
  if (!m_bJson) {
    return {};
  }
  const char* const pszFrom = GenerationFromName(generation.eFrom);
  m_strRulesDigest = strDocumentDigest;
  m_bInSnapshot = bSnapshot;
  std::string out;
  if (m_bEcs) {
    OpenEcs(out, {"start", "event", "process", "start"}, 0);
    out += ",\"rule\":{";
    AppendJsonField(out, "version", strDocumentDigest);
    out += "},\"vulfix\":{\"generation\":" + std::to_string(m_identity.nGeneration) + ',';
  } else {
    Open(out, "start", 0);
    out += ',';
  }
  AppendJsonField(out, "generation_from", pszFrom);
  out += ",\"rules\":" + std::to_string(nRules) + ',';
  AppendJsonField(out, "sha256", strDocumentDigest);
  // As every other field: where a root's name is not UTF-8, the list comes as "roots_base64",
  // every name in it encoded, so that a consumer reads one form or the other, never a mix.
  const bool bText = std::all_of(vecRoots.begin(), vecRoots.end(),
                                 [](const std::string& strRoot) { return IsValidUtf8(strRoot); });
  out += bText ? ",\"roots\":[" : ",\"roots_base64\":[";
  for (std::size_t n = 0; n < vecRoots.size(); ++n) {
    if (n > 0) {
      out += ',';
    }
    if (bText) {
      AppendJsonString(out, vecRoots[n]);
    } else {
      out += '"';
      AppendBase64(out, vecRoots[n]);
      out += '"';
    }
  }
  out += bSnapshot ? "],\"snapshot\":true}" : "],\"snapshot\":false}";
  if (m_bEcs) {
    out += '}';
  }
  EntryFields fields;
  fields.pSha256 = &strDocumentDigest;
  Write(out, "start", 0, fields);
  return {};
}

void CWatchFeed::Match(const std::string& strPath, const std::string& strRule,
                       const Writer* pWriter, bool bNew) {
  Record(strPath, &strRule, pWriter, bNew);
}

void CWatchFeed::Clear(const std::string& strPath) {
  Record(strPath, nullptr, nullptr);
}

void CWatchFeed::Record(const std::string& strPath, const std::string* pRule, const Writer* pWriter,
                        bool bNew) {
  const char* const pszEvent = pRule != nullptr ? "match" : "clear";
  EntryFields fields;
  fields.pPath = &strPath;
  fields.pRule = pRule;
  if (!m_bJson) {
    // PATH<TAB>RULE, or PATH<TAB>\withdrawn, as a scan writes it.
    Write(m_printer.FeedText(strPath, pRule), pszEvent, ++m_nSeq, fields, m_printer.RecordEnd());
    return;
  }
  std::string out;
  const unsigned long long nSeq = ++m_nSeq;
  if (m_bEcs) {
    RecordEcs(out, strPath, pRule, pWriter, nSeq, bNew);
  } else {
    Open(out, pszEvent, nSeq);
    out += ',';
    AppendJsonField(out, "path", strPath);
    if (pRule != nullptr) {
      out += ',';
      AppendJsonField(out, "rule", *pRule);
    }
    AppendWriter(out, pWriter);
    out += '}';
  }
  if (pRule != nullptr && out.size() > m_printer.LongestRecord()) {
    const std::string strRuleDigest = Sha256Hex(*pRule);
    out.clear();
    TooLong(out, strPath, *pRule, strRuleDigest, nSeq, bNew);
    EntryFields tooLong;
    tooLong.pPath = &strPath;
    tooLong.pSha256 = &strRuleDigest;
    Write(out, "toolong", nSeq, tooLong);
    return;
  }
  Write(out, pszEvent, nSeq, fields);
}

void CWatchFeed::AppendWriter(std::string& out, const Writer* pWriter) {
  if (pWriter == nullptr || pWriter->nPid <= 0) {
    return;
  }
  out += ",\"process\":{\"pid\":" + std::to_string(pWriter->nPid);
  if (pWriter->bKnown) {
    out += ",\"uid\":" + std::to_string(pWriter->nUid);
    if (const std::string* pUser = m_names.User(pWriter->nUid)) {
      out += ',';
      AppendJsonField(out, "user", *pUser);
    }
    out += ",\"gid\":" + std::to_string(pWriter->nGid);
    if (const std::string* pGroup = m_names.Group(pWriter->nGid)) {
      out += ',';
      AppendJsonField(out, "group", *pGroup);
    }
    AppendLogin(out, *pWriter);
    out += ',';
    AppendJsonField(out, "exe", pWriter->strExe);
  } else {
    out += ",\"known\":false,";
    AppendJsonField(out, "reason", pWriter->pszUnknown != nullptr ? pWriter->pszUnknown : "ended");
  }
  out += '}';
}

void CWatchFeed::AppendLogin(std::string& out, const Writer& writer) {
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

void CWatchFeed::TooLong(std::string& out, const std::string& strPath, const std::string& strRule,
                         const std::string& strRuleDigest, unsigned long long nSeq, bool bNew) {
  std::string strFields = ",";
  AppendJsonField(strFields, "rule_sha256", strRuleDigest);
  strFields += ",\"rule_size\":" + std::to_string(strRule.size());
  if (m_bEcs) {
    OpenEcs(out, MatchEvent("toolong", true, bNew, nSeq), nSeq);
    AppendEcsMatch(out, EcsAbsolutePath(strPath), nullptr, "",
                   ",\"generation\":" + std::to_string(m_identity.nGeneration) + strFields);
    out += '}';
    return;
  }
  Open(out, "toolong", nSeq);
  out += ',';
  AppendJsonField(out, "path", strPath);
  out += strFields + '}';
}

void CWatchFeed::RecordEcs(std::string& out, const std::string& strPath, const std::string* pRule,
                           const Writer* pWriter, unsigned long long nSeq, bool bNew) {
  OpenEcs(out, MatchEvent(pRule != nullptr ? "match" : "clear", pRule != nullptr, bNew, nSeq),
          nSeq);
  const bool bWriter = pWriter != nullptr && pWriter->nPid > 0;
  std::string strMore = ",\"generation\":" + std::to_string(m_identity.nGeneration);
  if (bWriter && pWriter->bKnown) {
    out += ",\"process\":{\"pid\":" + std::to_string(pWriter->nPid) + ',';
    AppendJsonField(out, "executable", pWriter->strExe);
    out += "},\"user\":{\"id\":\"" + std::to_string(pWriter->nUid) + '"';
    if (const std::string* pUser = m_names.User(pWriter->nUid)) {
      out += ',';
      AppendJsonField(out, "name", *pUser);
    }
    out += ",\"group\":{\"id\":\"" + std::to_string(pWriter->nGid) + '"';
    if (const std::string* pGroup = m_names.Group(pWriter->nGid)) {
      out += ',';
      AppendJsonField(out, "name", *pGroup);
    }
    out += "}}";
    std::string strLogin;
    AppendLogin(strLogin, *pWriter);
    if (!strLogin.empty()) {
      strMore += ",\"process\":{" + strLogin.substr(1) + '}';
    }
  } else if (bWriter) {
    out += ",\"process\":{\"pid\":" + std::to_string(pWriter->nPid) + '}';
    strMore += ",\"process\":{\"known\":false,";
    AppendJsonField(strMore, "reason",
                    pWriter->pszUnknown != nullptr ? pWriter->pszUnknown : "ended");
    strMore += '}';
  }
  AppendEcsMatch(out, EcsAbsolutePath(strPath), pRule, pRule != nullptr ? m_strRulesDigest : "",
                 strMore);
  out += '}';
}

void CWatchFeed::Sync(const CMatchSet& matches) {
  if (!m_bJson) {
    return;
  }
  std::string out;
  const unsigned long long nSeq = ++m_nSeq;
  const std::size_t nLive = matches.Size();
  const std::string strDigest = LiveSetDigest(matches);
  m_bInSnapshot = false;
  m_bSynced = true;
  if (m_bEcs) {
    OpenEcs(out, {"sync", "state", "file", "info"}, nSeq);
    out += ",\"vulfix\":{\"generation\":" + std::to_string(m_identity.nGeneration) + ',';
  } else {
    Open(out, "sync", nSeq);
    out += ',';
  }
  out += "\"live\":" + std::to_string(nLive) + ',';
  AppendJsonField(out, "sha256", strDigest);
  out += m_bEcs ? "}}" : "}";
  EntryFields fields;
  fields.pLive = &nLive;
  fields.pSha256 = &strDigest;
  Write(out, "sync", nSeq, fields);
}

void CWatchFeed::Snapshot(const CMatchSet& matches, const char* pszCause) {
  if (!m_bJson) {
    return;
  }
  std::string out;
  const unsigned long long nSeq = ++m_nSeq;
  const std::size_t nLive = matches.Size();
  if (m_bEcs) {
    OpenEcs(out, {"snapshot", "event", "file", "info"}, nSeq);
    out += ",\"rule\":{";
    AppendJsonField(out, "version", m_strRulesDigest);
    out += "},\"vulfix\":{\"generation\":" + std::to_string(m_identity.nGeneration) + ',';
  } else {
    Open(out, "snapshot", nSeq);
    out += ',';
  }
  AppendJsonField(out, "cause", pszCause);
  out += ",\"live\":" + std::to_string(nLive) + ',';
  AppendJsonField(out, "sha256", m_strRulesDigest);
  out += m_bEcs ? "}}" : "}";
  EntryFields fields;
  fields.pLive = &nLive;
  fields.pSha256 = &m_strRulesDigest;
  Write(out, "snapshot", nSeq, fields);
  m_bInSnapshot = true;
  matches.ForEach([this](const std::string& strPath, const std::string& strRule) {
    Record(strPath, &strRule, nullptr);
  });
  Sync(matches);
}

void CWatchFeed::Stop(const char* pszReason, std::size_t nLive) {
  if (!m_bJson) {
    return;
  }
  std::string out;
  const unsigned long long nSeq = ++m_nSeq;
  if (m_bEcs) {
    OpenEcs(out, {"stop", "event", "process", "end"}, nSeq);
    out += ",\"vulfix\":{\"generation\":" + std::to_string(m_identity.nGeneration) + ',';
  } else {
    Open(out, "stop", nSeq);
    out += ',';
  }
  AppendJsonField(out, "reason", pszReason);
  out += ",\"live\":" + std::to_string(nLive);
  out += m_bEcs ? "}}" : "}";
  EntryFields fields;
  fields.pLive = &nLive;
  Write(out, "stop", nSeq, fields);
}

}  // namespace vulfix_scan
