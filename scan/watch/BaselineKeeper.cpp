/*
 * Carries the live set of one run over to the next through the state directory. Prepare() reads
 * the baseline into the start record and m_continued, and Started() then settles whether the run
 * goes on from it. Find() answers out of that map until EndContinuing() reports what is no longer
 * live and empties it. In the other direction Due() copies the live set into m_pDue, which is
 * taken out and handed to Write(), so that the disk work needs no lock.
 */
#include "watch/BaselineKeeper.h"

#include <utility>

#include "report/Messages.h"

namespace vulfix_scan {

const char* DifferenceFrom(const BaselineEntry& entry, const FileState& file) {
  // Facts missing on either side leave nothing to compare, so null means "not known to differ" as
  // well as "unchanged".
  if (!file.bKnown || entry.facts.nInode == 0) {
    return nullptr;
  }
  unsigned nChanges = FactChanges(entry.facts, file.facts);
  if (!entry.strSha256.empty() && !file.strSha256.empty() && entry.strSha256 != file.strSha256) {
    nChanges |= kFactContent;  // the same size and times, but not what it held
  }
  // Several bits may be set at once and the gravest names the change: a file both replaced and
  // given a new mode is "replaced".
  return (nChanges & kFactReplaced) != 0     ? "replaced"
         : (nChanges & kFactContent) != 0    ? "modified"
         : (nChanges & kFactAttributes) != 0 ? "attributes"
                                             : nullptr;
}

Status CBaselineKeeper::Prepare(const std::string& strMachine, FeedStart& start, bool bWalk) {
  if (!m_bEnabled) {
    return {};
  }
  Baseline baseline;
  bool bHave = false;
  // A failure returns before `start` is touched, so it names no run from here, and Started() then
  // removes the refused baseline.
  if (Status read = ReadBaseline(m_strDirectory, strMachine, start.vecRoots, baseline, bHave);
      !read.Ok()) {
    return read;
  }
  if (!bHave || !bWalk) {
    return {};
  }
  start.strContinues = baseline.strInstance;
  start.nContinuesGeneration = baseline.nGeneration;
  // The count and the digest must be taken before the loop below, which moves the entries out.
  start.nContinuesLive = baseline.vecEntries.size();
  // The digest a sync of that live set gave, made from its entries (in byte order already).
  const std::vector<BaselineEntry>& vecEntries = baseline.vecEntries;
  start.strContinuesSha256 = LiveSetDigest(
      [&vecEntries](const std::function<void(const std::string&, const std::string&)>& each) {
        for (const BaselineEntry& entry : vecEntries) {
          each(entry.strPath, entry.strRule);
        }
      });
  start.bSnapshot = false;
  for (BaselineEntry& entry : baseline.vecEntries) {
    // The path is copied first because the entry moves whole, its own strPath included. Entries
    // come in byte order, so the hint at the end makes each insertion constant time.
    std::string strPath = entry.strPath;
    m_continued.emplace_hint(m_continued.end(), std::move(strPath), std::move(entry));
  }
  return {};
}

Status CBaselineKeeper::Started(const FeedStart& start) {
  if (!m_bEnabled) {
    return {};
  }
  m_bContinuing = !start.strContinues.empty();
  if (m_bContinuing) {
    return {};
  }
  m_continued.clear();
  return RemoveBaseline(m_strDirectory);
}

const BaselineEntry* CBaselineKeeper::Find(const std::string& strPath) const {
  const auto it = m_continued.find(strPath);
  return it != m_continued.end() ? &it->second : nullptr;
}

void CBaselineKeeper::EndContinuing(const CMatchSet& matches,
                                    const std::function<void(const std::string&)>& gone) {
  // std::string compares as unsigned bytes, so the map's order is the byte order promised for
  // `gone`.
  for (const auto& [strPath, entry] : m_continued) {
    if (matches.File(strPath) == nullptr) {
      gone(strPath);
    }
  }
  // Pointers that Find() gave out are invalid after this.
  m_continued.clear();
  m_bContinuing = false;
}

void CBaselineKeeper::Due(const CMatchSet& matches, const FeedIdentity& identity,
                          const std::string& strRulesDigest,
                          const std::vector<std::string>& vecRoots) {
  if (!m_bEnabled) {
    return;
  }
  auto pBaseline = std::make_unique<Baseline>();
  pBaseline->strMachine = identity.strMachine;
  pBaseline->nGeneration = identity.nGeneration;
  pBaseline->strInstance = identity.strInstance;
  pBaseline->strWritten = UtcTimestamp();
  pBaseline->strRulesDigest = strRulesDigest;
  pBaseline->vecRoots = vecRoots;
  pBaseline->vecEntries.reserve(matches.Size());
  matches.ForEachFile(
      [&](const std::string& strPath, const std::string& strRule, const FileState& file) {
        BaselineEntry entry;
        entry.strPath = strPath;
        entry.strRule = strRule;
        // A file without known facts keeps the entry's defaults and an empty digest, but its path
        // and rule still count as live.
        if (file.bKnown) {
          entry.facts = file.facts;
          entry.strSha256 = file.strSha256;
        }
        pBaseline->vecEntries.push_back(std::move(entry));
      });
  // A baseline still waiting here is replaced, so the newest live set is the one written.
  m_pDue = std::move(pBaseline);
}

Status CBaselineKeeper::Write(const Baseline& baseline) const {
  const Status written = WriteBaseline(m_strDirectory, baseline);
  if (!written.Ok()) {
    // What is there is of an earlier sync, which a consumer no longer holds; a directory that
    // refuses this too refuses what would read it.
    [[maybe_unused]] const Status removed = RemoveBaseline(m_strDirectory);
  }
  return written;
}

}  // namespace vulfix_scan
