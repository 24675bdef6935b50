#include "watch/WatchFeed.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "report/Messages.h"
#include "report/Output.h"
#include "report/RecordWriter.h"
#include "rules/Digest.h"

namespace vulfix_scan {

namespace {

// 128 random bits in hex: a new one for every start of the watch.
std::string NewInstance() {
  unsigned char bytes[16] = {};
  std::size_t nHave = 0;
  while (nHave < sizeof bytes) {
    const ssize_t nGot = getrandom(bytes + nHave, sizeof bytes - nHave, 0);
    if (nGot <= 0) {
      break;
    }
    nHave += static_cast<std::size_t>(nGot);
  }
  if (nHave < sizeof bytes) {  // no entropy to be had: the time and the process, then
    const auto nNow = std::chrono::system_clock::now().time_since_epoch().count();
    std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "%llx%x",
                  static_cast<unsigned long long>(nNow), static_cast<unsigned>(getpid()));
  }
  std::string strHex;
  char szByte[3];
  for (const unsigned char nByte : bytes) {
    std::snprintf(szByte, sizeof szByte, "%02x", nByte);
    strHex += szByte;
  }
  return strHex;
}

}  // namespace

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
      m_strInstance(NewInstance()) {}

void CWatchFeed::Open(std::string& out, const char* pszEvent) {
  out += "{\"event\":\"";
  out += pszEvent;
  out += "\",\"seq\":";
  out += std::to_string(++m_nSeq);
  out += ',';
  AppendJsonField(out, "time", UtcTimestamp());
}

void CWatchFeed::Start(std::size_t nRules, const std::string& strDocumentDigest,
                       const std::vector<std::string>& vecRoots, bool bSnapshot) {
  if (!m_bJson) {
    return;
  }
  std::string out = "{\"event\":\"start\",";
  AppendJsonField(out, "instance", m_strInstance);
  out += ',';
  AppendJsonField(out, "time", UtcTimestamp());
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
  out += bSnapshot ? "],\"snapshot\":true}\n" : "],\"snapshot\":false}\n";
  m_printer.WriteRecord(out);
}

void CWatchFeed::Match(const std::string& strPath, const std::string& strRule,
                       const Writer* pWriter) {
  Record(strPath, &strRule, pWriter);
}

void CWatchFeed::Clear(const std::string& strPath) {
  Record(strPath, nullptr, nullptr);
}

void CWatchFeed::Record(const std::string& strPath, const std::string* pRule,
                        const Writer* pWriter) {
  if (!m_bJson && pRule != nullptr) {
    m_printer.OnMatch(strPath, *pRule);
    return;
  }
  if (!m_bJson) {
    m_printer.WriteClear(strPath);
    return;
  }
  std::string out;
  Open(out, pRule != nullptr ? "match" : "clear");
  out += ',';
  AppendJsonField(out, "path", strPath);
  if (pRule != nullptr) {
    out += ',';
    AppendJsonField(out, "rule", *pRule);
  }
  if (pWriter != nullptr && pWriter->nPid > 0) {
    out += ",\"process\":{\"pid\":" + std::to_string(pWriter->nPid);
    if (pWriter->bKnown) {
      out += ",\"uid\":" + std::to_string(pWriter->nUid) + ',';
      AppendJsonField(out, "exe", pWriter->strExe);
    } else {
      out += ",\"known\":false";
    }
    out += '}';
  }
  out += "}\n";
  m_printer.WriteRecord(out);
}

void CWatchFeed::Sync(const CMatchSet& matches) {
  if (!m_bJson) {
    return;
  }
  std::string out;
  Open(out, "sync");
  out += ",\"live\":" + std::to_string(matches.Size()) + ',';
  AppendJsonField(out, "sha256", LiveSetDigest(matches));
  out += "}\n";
  m_printer.WriteRecord(out);
}

}  // namespace vulfix_scan
