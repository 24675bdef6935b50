/*
 * Turns the live set's matches, clears and changes into numbered records and hands them to one
 * printer. A record goes through Hold(), which writes it at once by Record() or copies it into
 * `m_held` while its file's digest is awaited or an earlier record blocks it; Hashed(),
 * GiveUpDigests() and Clear() settle tickets and let Release() write what is free. Numbers are
 * taken from `m_nSeq` at writing, not at queueing, so the output is in number order even where
 * records overtake one another. Syncs and snapshot heads are barriers in the same queue. Start()
 * comes first, since it sets the generation that records carry.
 */
#include "watch/WatchFeed.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "report/Messages.h"
#include "report/Output.h"
#include "report/RecordWriter.h"
#include "rules/Digest.h"

namespace vulfix_scan {

// A kind of record added to the feed needs a row here, or Write() passes the printer a null id for
// it.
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
      {"change", "5b0f1c6e83a44d7f9e2a6d41c7b3e958"},
  };
  for (const auto& id : kIds) {
    if (strEvent == id.pszEvent) {
      return id.pszId;
    }
  }
  return nullptr;
}

// Hashes the pairs one record at a time, so only one record's text is in memory. The order counts:
// /a then /b gives another digest than /b then /a, so two sides that compare digests must walk
// their pairs in the same order.
std::string LiveSetDigest(
    const std::function<void(const std::function<void(const std::string&, const std::string&)>&)>&
        forEach) {
  const RecordForm text;  // a scan's defaults: text records, a newline after each
  CSha256 digest;
  std::string strRecord;
  forEach([&](const std::string& strPath, const std::string& strRule) {
    strRecord.clear();
    AppendRecord(strRecord, text, strPath, &strRule, Mark{});
    digest.Update(strRecord);
  });
  return digest.Hex();
}

std::string LiveSetDigest(const CMatchSet& matches) {
  return LiveSetDigest(
      [&matches](const std::function<void(const std::string&, const std::string&)>& each) {
        matches.ForEach(each);
      });
}

CWatchFeed::CWatchFeed(const Options& options, CPrinter& printer)
    : m_printer(printer),
      m_bJson(options.eFormat == OutputFormat::kJson),
      m_bEcs(options.eJsonForm == JsonForm::kEcs),
      m_strStateDirectory(StateDirectory(options.strStateDirectory)) {
  // The generation is missing from the identity until Start() takes it.
  m_identity.strInstance = NewInstance();
  m_identity.strMachine = MachineId();
  m_identity.strHost = HostName();
}

// Leaves the object open and without a trailing comma: the caller adds a comma before its own
// fields, and the closing brace.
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

// `event` is a copy whose number is set here, so callers may leave the number out of their
// initializer.
void CWatchFeed::OpenEcs(std::string& out, EcsEvent event, unsigned long long nSeq) const {
  EcsSource source;
  source.strHostId = m_identity.strMachine;
  source.strHostName = m_identity.strHost;
  source.strInstance = m_identity.strInstance;
  source.pszDataset = "vulfix.feed";
  event.nSequence = static_cast<long long>(nSeq);
  OpenEcsRecord(out, source, event);
}

EcsEvent CWatchFeed::FileEvent(const char* pszEvent, const FileNote& note, bool bNew,
                               unsigned long long nSeq) const {
  const char* const pszAction = note.pszReason != nullptr ? note.pszReason : pszEvent;
  // A reason marks a real change even while a snapshot is going out. A snapshot's own match has
  // none, and comes out as kind "state", type "info", action "match"; a match that carries a
  // reason at that time stays an "event", with the reason as its action.
  if (m_bInSnapshot && note.pszReason == nullptr) {
    return {pszAction, "state", "file", "info", static_cast<long long>(nSeq)};
  }
  return {pszAction, "event", "file", EcsFileType(pszEvent, note, bNew),
          static_cast<long long>(nSeq)};
}

// Has no braces and no comma at either end, as its callers place it differently: first in a
// "vulfix" object, or after a comma in a list of members.
std::string CWatchFeed::EcsOwn(const char* pszEvent) const {
  return std::string("\"event\":\"") + pszEvent +
         "\",\"generation\":" + std::to_string(m_identity.nGeneration);
}

// The record takes over the pointers in `fields`, which aim at the caller's own strings and
// counts; these must stay alive through the call.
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
  record.pszReason = fields.pszReason;
  m_printer.WriteFeedRecord(record);  // its writer waits for room once it holds no lock
}

Status CWatchFeed::Start(FeedStart& start, Status& uncounted) {
  Generation generation;
  // Comes before anything is written or changed, so a refused state directory leaves neither a
  // record nor a new generation in the identity.
  if (Status taken = NextGeneration(m_strStateDirectory, generation); !taken.Ok()) {
    return taken;
  }
  m_identity.nGeneration = generation.nValue;
  m_identity.eGenerationFrom = generation.eFrom;
  // Not a failure of the start: the reason is extended with the generation used instead, for the
  // caller to report.
  uncounted = generation.uncounted.Ok()
                  ? Status()
                  : Status::Failure(generation.uncounted.Why() + "; it is the clock's, " +
                                        std::to_string(generation.nValue),
                                    generation.uncounted.Errno());
  // A consumer orders runs by generation, so the run continued must have a lower one. With 7
  // continued and 7 taken now, the link is dropped; the consumer then has nothing to build on, and
  // the snapshot is turned on in the caller's `start`.
  if (!start.strContinues.empty() && start.nContinuesGeneration >= generation.nValue) {
    start.notContinued = Status::Failure(
        "written by a run of generation " + std::to_string(start.nContinuesGeneration) +
        ", not before this one's (" + std::to_string(generation.nValue) +
        "): restored from elsewhere, or the generation's file was");
    start.strContinues.clear();
    start.bSnapshot = true;
  }
  // Set ahead of the return for text, so RulesDigest() answers for both forms of feed.
  m_strRulesDigest = start.strDocumentDigest;
  if (!m_bJson) {
    return {};
  }
  const char* const pszFrom = GenerationFromName(generation.eFrom);
  // Matches told between the start and the first sync then count as a snapshot's in FileEvent().
  m_bInSnapshot = start.bSnapshot;
  std::string out;
  if (m_bEcs) {
    // The start has the fixed number 0 and leaves `m_nSeq` alone, so the next record is number 1.
    OpenEcs(out, {"start", "event", "process", "start"}, 0);
    out += ",\"rule\":{";
    AppendJsonField(out, "version", start.strDocumentDigest);
    out += "},\"vulfix\":{" + EcsOwn("start") + ',';
  } else {
    Open(out, "start", 0);
    out += ',';
  }
  AppendJsonField(out, "generation_from", pszFrom);
  out += ",\"rules\":" + std::to_string(start.nRules) + ',';
  AppendJsonField(out, "sha256", start.strDocumentDigest);
  // As every other field: where a root's name is not UTF-8, the list comes as "roots_base64",
  // every name in it encoded, so that a consumer reads one form or the other, never a mix.
  const std::vector<std::string>& vecRoots = start.vecRoots;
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
  out += start.bSnapshot ? "],\"snapshot\":true" : "],\"snapshot\":false";
  out += start.bWriters ? ",\"writers\":true" : ",\"writers\":false";
  if (start.pszHash != nullptr) {
    out += ',';
    AppendJsonField(out, "hash", start.pszHash);
  }
  // Also empty when the link was dropped above: the three fields appear together or not at all.
  if (!start.strContinues.empty()) {
    out += ',';
    AppendJsonField(out, "continues", start.strContinues);
    out += ",\"continues_live\":" + std::to_string(start.nContinuesLive) + ',';
    AppendJsonField(out, "continues_sha256", start.strContinuesSha256);
  }
  // In ECS the "vulfix" object is still open inside the record, hence two braces.
  out += m_bEcs ? "}}" : "}";
  EntryFields fields;
  fields.pSha256 = &start.strDocumentDigest;
  Write(out, "start", 0, fields);
  return {};
}

void CWatchFeed::Match(const std::string& strPath, const std::string& strRule, const FileNote& note,
                       bool bNew) {
  Hold("match", strPath, &strRule, note, bNew);
}

void CWatchFeed::Clear(const std::string& strPath, const FileNote& note) {
  // What of the path waits for a digest goes without it: the clear must follow it at once, and
  // a digest of a file no longer matching tells nothing.
  bool bGaveUp = false;
  // Only this path's tickets are dropped; records of other paths go on waiting. If a barrier
  // stands before this path's records, they stay queued even without a ticket, and the clear below
  // joins the queue after them.
  for (Held& held : m_held) {
    if (!held.bBarrier && held.strPath == strPath && held.file.nHashTicket != 0) {
      held.file.nHashTicket = 0;
      held.file.pszUnhashed = "withdrawn";
      bGaveUp = true;
    }
  }
  if (bGaveUp) {
    Release();
  }
  Hold("clear", strPath, nullptr, note, false);
}

void CWatchFeed::Change(const std::string& strPath, const FileNote& note) {
  if (m_bJson) {  // the text feed is the live set alone
    Hold("change", strPath, nullptr, note, false);
  }
}

// A barrier blocks whatever path is asked about; any other held record blocks its own path alone.
bool CWatchFeed::MustWait(const std::string& strPath) const {
  return std::any_of(m_held.begin(), m_held.end(), [&strPath](const Held& held) {
    return held.bBarrier || held.strPath == strPath;
  });
}

// Only the ticket of the file's present state delays a record. One in `pBefore` does not, though
// its digest is still filled in if it arrives while the record is held.
void CWatchFeed::Hold(const char* pszEvent, const std::string& strPath, const std::string* pRule,
                      const FileNote& note, bool bNew) {
  const bool bPending = note.pFile != nullptr && note.pFile->nHashTicket != 0;
  // Say /a waits for ticket 5. A later record of /a is queued though it has no ticket, or the
  // consumer would see the two in the wrong order; one of /b is written at once, unless a barrier
  // is queued. A text feed never queues, so `m_held` stays empty there.
  if (!m_bJson || (!bPending && (m_held.empty() || !MustWait(strPath)))) {
    Record(pszEvent, strPath, pRule, note, bNew);
    return;
  }
  // The note points at things of the caller that may be gone by the time of writing, so they are
  // copied, with a flag beside each to tell an absent one from an empty one. The reason, found and
  // event texts are kept as bare pointers and must outlive the queue, as literals do.
  Held held;
  held.pszEvent = pszEvent;
  held.strPath = strPath;
  held.bRule = pRule != nullptr;
  if (pRule != nullptr) {
    held.strRule = *pRule;
  }
  held.bNew = bNew;
  held.pszReason = note.pszReason;
  held.pszFound = note.pszFound;
  held.bOther = note.pOtherPath != nullptr;
  if (note.pOtherPath != nullptr) {
    held.strOther = *note.pOtherPath;
  }
  held.bFile = note.pFile != nullptr;
  if (note.pFile != nullptr) {
    held.file = *note.pFile;
  }
  held.bBefore = note.pBefore != nullptr;
  if (note.pBefore != nullptr) {
    held.before = *note.pBefore;
  }
  held.bWriter = note.pWriter != nullptr;
  if (note.pWriter != nullptr) {
    held.writer = *note.pWriter;
  }
  m_held.push_back(std::move(held));
}

// Several held records may carry the same ticket, so the whole queue is searched. `nTicket` must
// not be 0, the mark of a state that waits for nothing: it would match those already settled and
// overwrite their digests.
void CWatchFeed::Hashed(unsigned long long nTicket, const std::string& strSha256,
                        const char* pszWhy) {
  const auto fill = [&](FileState& file) {
    if (file.nHashTicket == nTicket) {
      file.nHashTicket = 0;
      file.strSha256 = strSha256;
      file.pszUnhashed = strSha256.empty() ? pszWhy : nullptr;
    }
  };
  for (Held& held : m_held) {
    fill(held.file);
    fill(held.before);
  }
  Release();
}

// With no ticket left, nothing can block the queue's front, so the Release() at the end empties
// it, barriers included.
void CWatchFeed::GiveUpDigests(const char* pszWhy) {
  for (Held& held : m_held) {
    if (held.file.nHashTicket != 0) {
      held.file.nHashTicket = 0;
      held.file.pszUnhashed = pszWhy;
    }
    // An earlier state loses its ticket without a reason given.
    held.before.nHashTicket = 0;
  }
  Release();
}

// One pass from the oldest record on. With /a (ticket 5), /b, /a, sync, /c held, it writes /b,
// keeps both records of /a and stops at the sync. Once ticket 5 is settled, the next pass writes
// /a, /a, sync and /c in that order.
void CWatchFeed::Release() {
  std::set<std::string> waiting;  // paths with a record still held before
  for (auto it = m_held.begin(); it != m_held.end();) {
    if (it->bBarrier) {
      // A barrier goes only from the front of the queue. Passing it would put later records before
      // a sync whose count and digest do not include them.
      if (it != m_held.begin()) {
        return;  // it and all after it wait for what is before it
      }
      // Moved out first, as erase() destroys the element; the iterator it returns is the one to go
      // on with.
      const Held barrier = std::move(*it);
      it = m_held.erase(it);
      WriteHeld(barrier);
      continue;
    }
    if (it->file.nHashTicket == 0 && waiting.count(it->strPath) == 0) {
      const Held held = std::move(*it);
      it = m_held.erase(it);
      WriteHeld(held);
      continue;
    }
    // Later records of this path now stay too, even those whose own digest is ready.
    waiting.insert(it->strPath);
    ++it;
  }
}

void CWatchFeed::WriteHeld(const Held& held) {
  if (held.bBarrier) {
    // The only two barriers made are "sync" and "snapshot"; for the latter `pszReason` holds the
    // cause.
    if (std::strcmp(held.pszEvent, "sync") == 0) {
      WriteSync(held.nLive, held.strDigest);
    } else {
      WriteSnapshot(held.nLive, held.pszReason);
    }
    return;
  }
  // The flags turn back into null pointers here. The note points into `held`, which must outlive
  // the call to Record().
  FileNote note;
  note.pszReason = held.pszReason;
  note.pszFound = held.pszFound;
  note.pOtherPath = held.bOther ? &held.strOther : nullptr;
  // A digest waited for and given up on with nothing said (a snapshot's match) says nothing.
  note.pFile = held.bFile ? &held.file : nullptr;
  note.pBefore = held.bBefore ? &held.before : nullptr;
  note.pWriter = held.bWriter ? &held.writer : nullptr;
  Record(held.pszEvent, held.strPath, held.bRule ? &held.strRule : nullptr, note, held.bNew);
}

void CWatchFeed::Record(const char* pszEvent, const std::string& strPath, const std::string* pRule,
                        const FileNote& note, bool bNew) {
  EntryFields fields;
  fields.pPath = &strPath;
  fields.pRule = pRule;
  fields.pszReason = note.pszReason;
  // The text shows no number, yet one is counted and handed to the printer with the record.
  if (!m_bJson) {
    // PATH<TAB>RULE, or PATH<TAB>\withdrawn, as a scan writes it.
    Write(m_printer.FeedText(strPath, pRule), pszEvent, ++m_nSeq, fields, m_printer.RecordEnd());
    return;
  }
  const char* const pszOtherKey = std::strcmp(pszEvent, "clear") == 0 ? "new_path" : "old_path";
  std::string out;
  // Taken once, before the length is known, so that a "toolong" record can stand in under the same
  // number and the count has no gap.
  const unsigned long long nSeq = ++m_nSeq;
  if (m_bEcs) {
    RecordEcs(out, pszEvent, strPath, pRule, note, nSeq, bNew);
  } else {
    Open(out, pszEvent, nSeq);
    out += ',';
    AppendJsonField(out, "path", strPath);
    if (pRule != nullptr) {
      out += ',';
      AppendJsonField(out, "rule", *pRule);
    }
    m_forms.AppendNative(out, note, pszOtherKey);
    out += '}';
  }
  // The rule's text is what can be replaced, so only a record with a rule is measured. Its digest
  // and size go out instead, and the path stays.
  if (pRule != nullptr && out.size() > m_printer.LongestRecord()) {
    const std::string strRuleDigest = Sha256Hex(*pRule);
    out.clear();
    TooLong(out, strPath, *pRule, strRuleDigest, nSeq, note, bNew);
    // Made afresh without `pRule`, so the text that did not fit is not passed on beside the
    // message either.
    EntryFields tooLong;
    tooLong.pPath = &strPath;
    tooLong.pSha256 = &strRuleDigest;
    tooLong.pszReason = note.pszReason;
    Write(out, "toolong", nSeq, tooLong);
    return;
  }
  Write(out, pszEvent, nSeq, fields);
}

// `out` must come in empty. The rule's size is in bytes, and with the digest it lets a consumer
// who has the rules find the one meant.
void CWatchFeed::TooLong(std::string& out, const std::string& strPath, const std::string& strRule,
                         const std::string& strRuleDigest, unsigned long long nSeq,
                         const FileNote& note, bool bNew) {
  std::string strFields = ",";
  AppendJsonField(strFields, "rule_sha256", strRuleDigest);
  strFields += ",\"rule_size\":" + std::to_string(strRule.size());
  if (m_bEcs) {
    // The reason needs no field of its own here: FileEvent() makes it the action, as it does for
    // other records of a file.
    OpenEcs(out, FileEvent("toolong", note, bNew, nSeq), nSeq);
    AppendEcsMatch(out, EcsAbsolutePath(strPath), nullptr, "", "",
                   "," + EcsOwn("toolong") + strFields);
    out += '}';
    return;
  }
  Open(out, "toolong", nSeq);
  out += ',';
  AppendJsonField(out, "path", strPath);
  out += strFields;
  if (note.pszReason != nullptr) {
    out += ',';
    AppendJsonField(out, "reason", note.pszReason);
  }
  out += '}';
}

void CWatchFeed::RecordEcs(std::string& out, const char* pszEvent, const std::string& strPath,
                           const std::string* pRule, const FileNote& note, unsigned long long nSeq,
                           bool bNew) {
  OpenEcs(out, FileEvent(pszEvent, note, bNew, nSeq), nSeq);
  // AppendEcs() spreads what is known of the file over three strings, for three places in the
  // record: inside "file", at the top level, and inside "vulfix", whose members begin with a
  // comma.
  std::string strFile;
  std::string strTop;
  std::string strVulfix = "," + EcsOwn(pszEvent);
  // The other path absolute too, as file.path is.
  FileNote absolute = note;
  // Declared outside the block below because `absolute` points at it until AppendEcs() has run.
  std::string strOther;
  if (note.pOtherPath != nullptr) {
    strOther = EcsAbsolutePath(*note.pOtherPath);
    absolute.pOtherPath = &strOther;
  }
  m_forms.AppendEcs(absolute, std::strcmp(pszEvent, "clear") == 0 ? "new_path" : "old_path",
                    strFile, strTop, strVulfix);
  out += strTop;
  // The document's digest goes with a rule only; a clear or a change names no rule and gets an
  // empty version.
  AppendEcsMatch(out, EcsAbsolutePath(strPath), pRule, pRule != nullptr ? m_strRulesDigest : "",
                 strFile, strVulfix);
  out += '}';
}

void CWatchFeed::Sync(const CMatchSet& matches) {
  if (!m_bJson) {
    return;
  }
  // Set when the sync is asked for, even if its record is then queued behind others.
  m_bSynced = true;
  if (m_held.empty()) {
    WriteSync(matches.Size(), LiveSetDigest(matches));
    return;
  }
  // The set as it is now, which the records before it make once they are out.
  Held sync;
  sync.bBarrier = true;
  sync.pszEvent = "sync";
  sync.nLive = matches.Size();
  // Taken now, not at writing: the set may have changed by the time the queue lets the sync out,
  // and those changes are queued after it.
  sync.strDigest = LiveSetDigest(matches);
  m_held.push_back(std::move(sync));
}

void CWatchFeed::WriteSync(std::size_t nLive, const std::string& strDigest) {
  std::string out;
  const unsigned long long nSeq = ++m_nSeq;
  // Cleared as the sync is written, not as it is asked for, so matches held before it still go out
  // as a snapshot's.
  m_bInSnapshot = false;
  if (m_bEcs) {
    OpenEcs(out, {"sync", "state", "file", "info"}, nSeq);
    out += ",\"vulfix\":{" + EcsOwn("sync") + ',';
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

// The rules' digest is read at writing, so a snapshot that waited carries the one in force by
// then, while its count is that of the time it was asked for.
void CWatchFeed::WriteSnapshot(std::size_t nLive, const char* pszCause) {
  std::string out;
  const unsigned long long nSeq = ++m_nSeq;
  if (m_bEcs) {
    OpenEcs(out, {"snapshot", "event", "file", "info"}, nSeq);
    out += ",\"rule\":{";
    AppendJsonField(out, "version", m_strRulesDigest);
    out += "},\"vulfix\":{" + EcsOwn("snapshot") + ',';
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
  // The head itself is an "event"; the matches written after it are "state", until WriteSync()
  // ends that.
  m_bInSnapshot = true;
}

// With nothing held, and matches /a, /b (ticket 9) and /c, this writes the head, /a and /c, say as
// 41, 42 and 43, and queues /b and the sync. When ticket 9 is settled they follow as 44 and 45, so
// the sync still closes the whole set.
void CWatchFeed::Snapshot(const CMatchSet& matches, const char* pszCause) {
  if (!m_bJson) {
    return;
  }
  if (m_held.empty()) {
    WriteSnapshot(matches.Size(), pszCause);
  } else {
    // Something older waits, so the head queues as a barrier, and the matches and the sync below
    // line up behind it.
    Held head;
    head.bBarrier = true;
    head.pszEvent = "snapshot";
    head.pszReason = pszCause;
    head.nLive = matches.Size();
    m_held.push_back(std::move(head));
  }
  matches.ForEachFile(
      [this](const std::string& strPath, const std::string& strRule, const FileState& file) {
        // No reason is set, which is how FileEvent() knows the match as the snapshot's own.
        FileNote note;
        note.pFile = &file;  // as last looked at; where its digest is being made, it waits for it
        Hold("match", strPath, &strRule, note, false);
      });
  Sync(matches);
}

void CWatchFeed::Stop(const char* pszReason, std::size_t nLive) {
  if (!m_bJson) {
    return;
  }
  GiveUpDigests("stopped");  // the last record follows every other
  std::string out;
  // Taken after the queue has been emptied, whose records take numbers of their own; earlier, the
  // stop would have a lower number than records written before it.
  const unsigned long long nSeq = ++m_nSeq;
  if (m_bEcs) {
    OpenEcs(out, {"stop", "event", "process", "end"}, nSeq);
    out += ",\"vulfix\":{" + EcsOwn("stop") + ',';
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
