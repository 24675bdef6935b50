// The watch's answer to a reload, for the command that asked for it (vulfix-scan --reload PID,
// a unit's ExecReload=): once a load is over, whether the document was loaded (its walk done, the
// new rules in force) or refused (the rules kept), in the file "reload.PID" of the state
// directory, PID the watch's process: watches that share a directory each answer in a file of
// their own, and the command reads only that of the process it asked. The service manager's
// socket only goes one way, and the state directory is where the watch keeps what outlives a
// moment; the command reads the answer there.
//
// The file is replaced whole, as the state directory's other files are (CStateDirectory: written
// into a file of a new name made with O_EXCL, never one found there, synced and renamed), in
// NAME=value lines as the service manager's protocol has them:
//   PID=N            the watch's process
//   START=N          when that process started, in clock ticks since the boot (ProcessStart())
//   BOOT=ID          the boot it runs in (/proc/sys/kernel/random/boot_id), when it can be read
//   LOAD_USEC=N      when the load began to read the document, CLOCK_MONOTONIC in microseconds
//   RESULT=R         loaded, or refused
//   SHA256=HEX       the document's digest, when it could be read
//   KEPT_SHA256=HEX  refused: the digest of the rules kept
//   MESSAGE=TEXT     one line, what the load line said
// A command that sent SIGHUP at a time T takes the first answer of its watch (PID, START, and
// BOOT where both can read it) whose LOAD_USEC is T or later: that load read the document as it
// stood once the command had asked. A PID alone names no process for long: the answer of an
// earlier process with the same PID (the boot before, where the state directory stays) is not
// this watch's. A unit's sandbox hides /proc/sys (ProcSubset=pid), so there BOOT is empty, and
// START, which /proc/PID/stat gives, is what tells the processes of one PID apart. A watch's
// first answer removes those of processes that are gone (no process of their PID here), so that
// the directory does not fill with the answers of every watch that ever ran.
#ifndef MORVILVULFIX_SCAN_WATCH_RELOADANSWER_H_
#define MORVILVULFIX_SCAN_WATCH_RELOADANSWER_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

#include "Status.h"
#include "watch/Loader.h"

namespace vulfix_scan {

struct ReloadAnswer {
  long long nPid = 0;
  unsigned long long nStart = 0;
  std::string strBoot;
  long long nLoadUsec = 0;
  bool bLoaded = false;
  std::string strDigest;
  std::string strKeptDigest;
  std::string strMessage;
};

// CLOCK_MONOTONIC now, in microseconds.
long long MonotonicMicroseconds();
// This boot's id, or "" when it cannot be read.
std::string BootId();
// When process `nPid` started, in clock ticks since the boot (the 22nd field of /proc/PID/stat),
// or 0 when it cannot be read.
unsigned long long ProcessStart(long long nPid);

// The name of the answer of process `nPid` in the state directory: "reload.PID".
std::string ReloadAnswerName(long long nPid);

// Writes `answer` as ReloadAnswerName(answer.nPid) in `strDirectory` (a state directory, checked
// as CStateDirectory::Open() checks it), replacing what was there: written to a file of a new
// name made there (never one found there: a FIFO left there would hold the watch's loop), then
// renamed over it. With `bPrune`, first removes the answers of processes that are gone.
Status WriteReloadAnswer(const std::string& strDirectory, const ReloadAnswer& answer,
                         bool bPrune = false);
// Reads the answer of process `nPid` in `strDirectory`; a failure when there is none, or it is
// not one. What only the watch can have written is read: a plain file, reached without following
// a link, owned by `nOwner` (the watch's user); another user's, who may write the directory, is
// no answer.
Status ReadReloadAnswer(const std::string& strDirectory, long long nPid, uid_t nOwner,
                        ReloadAnswer& answer);

// What the watch keeps to answer reloads with: nothing is written without a state directory.
// The loop's thread only.
class CReloadAnswers {
 public:
  // `strGiven`: --state-directory's value (see StateDirectory()).
  explicit CReloadAnswers(const std::string& strGiven);

  // Each of these makes an answer that Send() writes, once the service manager has been told.
  // The load `result` refused, the rules loaded at `strKeptAt` kept (`strKeptDigest`): its lines
  // (the read's error of its own, when it was the read that failed; then the rejection, with the
  // refused document's digest and the kept rules' under names of their own), and the answer.
  void Refused(const std::string& strLabel, const CLoader::Result& result,
               const std::string& strKeptAt, const std::string& strKeptDigest);
  // The load `result` was taken; Loaded() tells it once its walk is over and its rules are in
  // force (loaded at `strLoadedAt`).
  void Taken(const CLoader::Result& result);
  void Loaded(const std::string& strLabel, const std::string& strLoadedAt);
  // Writes the answer made, if any. A failure to is said once, as a warning.
  void Send();

 private:
  // Makes the answer to the load that began at `nLoadUsec`, its PID, BOOT and LOAD_USEC filled
  // in here.
  void Answer(long long nLoadUsec, ReloadAnswer answer);

  const std::string m_strDirectory;
  bool m_bFailed = false;
  bool m_bPruned = false;  // the answers of processes gone removed, at the first answer
  bool m_bMade = false;    // m_made waits for Send()
  ReloadAnswer m_made;
  // The load taken, until Loaded() tells it.
  long long m_nTakenUsec = 0;
  std::size_t m_nTakenRules = 0;
  std::string m_strTakenDigest;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_RELOADANSWER_H_
