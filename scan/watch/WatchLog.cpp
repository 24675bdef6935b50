/*
 * Words what the watch tells about itself and hands it to Log, as a level, a kind, a sentence and
 * named fields, or to Complain, as a sentence alone. Nothing is kept between calls: figures come
 * from the arguments and, for the state line and the limit, also from /proc as it reads at that
 * moment. StatusText and KeptRules return their text instead, and LogState opens its sentence with
 * the former, so both word the counts alike.
 */
#include "watch/WatchLog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ErrorText.h"
#include "report/Messages.h"

namespace vulfix_scan {

namespace {

// The number a file holds (a setting under /proc/sys), or 0.
unsigned long long ReadNumber(const char* pszPath) {
  // Zero stands for a file that cannot be opened or parsed as well as for a setting of 0;
  // LogLimitReached takes it as unknown.
  unsigned long long n = 0;
  if (FILE* pFile = std::fopen(pszPath, "r")) {
    if (std::fscanf(pFile, "%llu", &n) != 1) {
      n = 0;
    }
    std::fclose(pFile);
  }
  return n;
}

// Where /proc shows the sysctl setting `pszSetting` ("fs.inotify.max_user_watches").
std::string SettingFile(const char* pszSetting) {
  // "fs.inotify.max_user_watches" becomes /proc/sys/fs/inotify/max_user_watches; the prefix has no
  // dot, so replacing over the whole string leaves it alone.
  std::string strFile = std::string("/proc/sys/") + pszSetting;
  std::replace(strFile.begin(), strFile.end(), '.', '/');
  return strFile;
}

}  // namespace

bool LogStart(const char* pszSource, const Status& fellBack,
              const std::vector<SourceStart::Unwatched>& vecUnwatched) {
  for (const SourceStart::Unwatched& unwatched : vecUnwatched) {
    Complain(unwatched.strPath + ": cannot watch this file system with " + pszSource + ": " +
             unwatched.why.Why() + "; changes there go unseen");
  }
  Log(LogLevel::kInfo, "start",
      std::string("watching with ") + pszSource +
          (fellBack.Ok() ? "" : ", as fanotify is refused: " + fellBack.Why()),
      {{"source", pszSource}});
  // CWatcher turns true into an error exit code at the end, though the watch goes on.
  return !vecUnwatched.empty();
}

void LogMountTable(const Status& opened) {
  if (!opened.Ok()) {
    Log(LogLevel::kWarning, "mount",
        "cannot follow the mount table: " + opened.Why() +
            "; what is mounted or unmounted below a root from now on goes unseen");
  }
}

void LogSourceFailure(const char* pszSource, const Status& failed) {
  if (!failed.Ok()) {
    Log(LogLevel::kWarning, "source", std::string(pszSource) + ": " + failed.Why(),
        {{"source", pszSource}});
  }
}

void LogSnapshot(std::size_t nLive, const char* pszCause) {
  // Compares the text, not the pointer; any cause but "signal" is worded as the journal's return,
  // while the field carries the cause as given.
  const bool bSignal = std::strcmp(pszCause, "signal") == 0;
  Log(LogLevel::kInfo, "snapshot",
      "sending the " + std::to_string(nLive) + " live matches again (" +
          (bSignal ? "SIGUSR2" : "the journal came back") + ")",
      {{"live", std::to_string(nLive), true}, {"cause", pszCause}});
}

std::string StatusText(const WatchSizes& sizes) {
  const std::size_t nLive = sizes.nLive;
  const std::size_t nWatches = sizes.nWatches;
  // Only 1 is singular: counts of 1 and 0 give "1 match live, 0 watches (inotify)".
  return std::to_string(nLive) + (nLive == 1 ? " match" : " matches") + " live, " +
         std::to_string(nWatches) + (nWatches == 1 ? " watch (" : " watches (") + sizes.pszSource +
         ")";
}

void LogState(const WatchSizes& sizes, const WatchCounts& counts) {
  long nPages = 0;
  if (FILE* pStatm = std::fopen("/proc/self/statm", "r")) {
    long nSize = 0;
    // The second figure of statm is the resident size in pages; the first is read only to get past
    // it. Unless both parse, the RSS is told as 0.
    if (std::fscanf(pStatm, "%ld %ld", &nSize, &nPages) != 2) {
      nPages = 0;
    }
    std::fclose(pStatm);
  }
  const double dRssMb =
      static_cast<double>(nPages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  // Eight counters of up to 20 digits and some 130 characters of text fit, with room for the RSS.
  char szCounts[384];
  std::snprintf(szCounts, sizeof szCounts,
                "; %llu events, %llu paths answered, %llu overflows, %llu unresolved, %llu walks "
                "of everything, %llu reloads, %llu mounts walked, %llu notifications dropped; "
                "RSS %.1f MB",
                counts.nEvents, counts.nAnswered, counts.nOverflows, counts.nUnresolved,
                counts.nWalksOfEverything, counts.nReloads, counts.nMountWalks,
                counts.nNotifyDropped, dRssMb);
  char szRss[32];
  // Dividing and multiplying by a power of two loses nothing in a double: 2560 pages of 4096 bytes
  // are 10.0 MB above and 10485760 bytes here.
  std::snprintf(szRss, sizeof szRss, "%.0f", dRssMb * 1024.0 * 1024.0);
  const auto number = [](const char* pszName, unsigned long long n) {
    return LogField{pszName, std::to_string(n), true};
  };
  Log(LogLevel::kInfo, "state", "state: " + StatusText(sizes) + szCounts,
      {number("live", sizes.nLive),
       number("watches", sizes.nWatches),
       {"source", sizes.pszSource},
       number("events", counts.nEvents),
       number("answered", counts.nAnswered),
       number("overflows", counts.nOverflows),
       number("unresolved", counts.nUnresolved),
       number("walks", counts.nWalksOfEverything),
       number("reloads", counts.nReloads),
       number("mount_walks", counts.nMountWalks),
       number("notify_dropped", counts.nNotifyDropped),
       {"rss_bytes", szRss, true}});
}

void LogLoad(const LoadLine& load) {
  char szReached[128];
  // Each enumerator needs its case: szReached gets no other value and is printed below.
  switch (load.eReached) {
    case LoadLine::Reached::kWalk:
      std::snprintf(szReached, sizeof szReached, "walked in %.1f ms", load.dWalkMilliseconds);
      break;
    case LoadLine::Reached::kKnown:
      std::snprintf(szReached, sizeof szReached, "asked %zu known %s in %.1f ms", load.nAsked,
                    load.nAsked == 1 ? "path" : "paths", load.dWalkMilliseconds);
      break;
    case LoadLine::Reached::kSame:
      std::snprintf(szReached, sizeof szReached, "the document in force, asked nothing in %.1f ms",
                    load.dWalkMilliseconds);
      break;
  }
  // The label stays out of the buffer, so a long one cannot push the counts past its end; the
  // digest is cut to 12 characters here and goes whole into its field.
  char szLine[512];
  std::snprintf(szLine, sizeof szLine,
                "loaded %zu %s in %.1f ms at %s, sha256 %.12s; %s; matches: "
                "%zu added, %zu changed, %zu withdrawn, %zu in force",
                load.nRules, load.nRules == 1 ? "rule" : "rules", load.dMilliseconds,
                load.strLoadedAt.c_str(), load.strDigest.c_str(), szReached, load.nAdded,
                load.nChanged, load.nWithdrawn, load.nLive);
  char szLoad[32];
  char szWalk[32];
  std::snprintf(szLoad, sizeof szLoad, "%.1f", load.dMilliseconds);
  std::snprintf(szWalk, sizeof szWalk, "%.1f", load.dWalkMilliseconds);
  const auto number = [](const char* pszName, std::size_t n) {
    return LogField{pszName, std::to_string(n), true};
  };
  Log(LogLevel::kInfo, "load", load.strLabel + ": " + szLine,
      {{"document", load.strLabel},
       number("rules", load.nRules),
       {"sha256", load.strDigest},
       {"load_ms", szLoad, true},
       {"walk_ms", szWalk, true},
       {"reached", load.eReached == LoadLine::Reached::kWalk    ? "walk"
                   : load.eReached == LoadLine::Reached::kKnown ? "known"
                                                                : "same"},
       number("asked", load.nAsked),
       number("added", load.nAdded),
       number("changed", load.nChanged),
       number("withdrawn", load.nWithdrawn),
       number("live", load.nLive)});
}

std::string KeptRules(const std::string& strLoadedAt, const std::string& strDigest) {
  // A digest shorter than 12 characters comes whole, as substr from 0 does not throw.
  return "keeping the rules loaded at " + strLoadedAt + ", sha256 " + strDigest.substr(0, 12);
}

void LogLimitReached(std::size_t nRefused, std::size_t nWatched, const WatchLimit& limit) {
  if (nRefused == 0) {
    return;
  }
  // The limit is per user and per user namespace; the lowest on the way up is the one met.
  const char* pszSetting = limit.pszSetting;
  unsigned long long nLimit = ReadNumber(SettingFile(limit.pszSetting).c_str());
  const unsigned long long nHere = ReadNumber(SettingFile(limit.pszUserSetting).c_str());
  // The second setting wins when it is lower, or when the first could not be read: with 65536 and
  // 8192, the message names the second and 8192.
  if (nHere != 0 && (nLimit == 0 || nHere < nLimit)) {
    nLimit = nHere;
    pszSetting = limit.pszUserSetting;
  }
  const std::string strLimit = nLimit != 0 ? std::to_string(nLimit) : "unknown";
  // fanotify needs far fewer: a mark for each file system, unless a root is seen in part.
  const bool bInotify = std::strcmp(limit.pszSetting, kInotifyWatches.pszSetting) == 0;
  // With a limit of 8192, 8192 watched and 3 refused, this says "3 of 8195" and asks for at least
  // 8195. The sum starts from the limit, not from nWatched, because other processes of the user
  // count against it too. The limit's flag is cleared when its text is "unknown", which is no
  // number.
  Log(LogLevel::kError, "limit",
      std::to_string(nRefused) + " of " + std::to_string(nWatched + nRefused) +
          " directories are not watched: the limit of " + limit.pszCounted + " (" + pszSetting +
          " = " + strLimit +
          ", counted over every process of the user) is reached; raise it to at least " +
          (nLimit != 0 ? std::to_string(nLimit + nRefused) : "their number") + " and start again" +
          (bInotify ? ", or watch with fanotify (--watch-with=fanotify, as root)" : ""),
      {{"refused", std::to_string(nRefused), true},
       {"watched", std::to_string(nWatched), true},
       {"setting", pszSetting},
       {"limit", strLimit, nLimit != 0}});
}

void LogUnread(std::size_t nRecords, std::size_t nBytes, const std::string& strWhy) {
  // Zero is not checked for here: CWatcher calls this only when something was dropped.
  Log(LogLevel::kWarning, "output",
      std::to_string(nRecords) + (nRecords == 1 ? " record (" : " records (") +
          std::to_string(nBytes) + " bytes) not written: " + strWhy,
      {{"dropped_records", std::to_string(nRecords), true},
       {"dropped_bytes", std::to_string(nBytes), true}});
}

void LogStarved(std::size_t nStarved, int nErrno) {
  if (nStarved == 0) {
    return;
  }
  // More descriptors would not cure ENOMEM, so the hint is left out then.
  Complain(std::to_string(nStarved) + (nStarved == 1 ? " entry" : " entries") +
           " could not be read: " + ErrorText(nErrno) + "; what they hold went unwatched" +
           (nErrno == ENOMEM ? std::string()
                             : " (raise the limit of descriptors, ulimit -n or LimitNOFILE=)"));
}

}  // namespace vulfix_scan
