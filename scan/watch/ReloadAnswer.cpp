/*
 * Carries the outcome of a reload from the watch to the command that asked, as a file of
 * NAME=value lines in the state directory, one per PID. On the watch's side, Refused() makes an
 * answer at once, while Taken() keeps a load's figures until Loaded() makes the answer from them
 * after the walk; either way it waits in memory until Send() writes it. PID, process start and
 * boot together name the process, as a PID alone is used again. ReadReloadAnswer() checks the file
 * itself before it believes the text.
 */
#include "watch/ReloadAnswer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "report/Messages.h"
#include "watch/FeedIdentity.h"
#include "watch/StateFiles.h"
#include "watch/WatchLog.h"

namespace vulfix_scan {

namespace {

constexpr char kFile[] = "reload.";  // and the process's PID
// An answer is a few lines; what is larger is not one.
constexpr std::size_t kMaxAnswer = 16 * 1024;
// The message is the one field cut to a length, which keeps an answer far below the kMaxAnswer
// bytes the reader takes.
constexpr std::size_t kMaxMessage = 2000;

// `strText` on one line, at most kMaxMessage bytes.
std::string OneLine(const std::string& strText) {
  std::string strOut = strText.substr(0, kMaxMessage);
  // The reader splits at newlines: one left in a message would end it there, and what follows
  // could be read as another field.
  for (char& c : strOut) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return strOut;
}

// Digits only, with no sign or space. Eighteen of them always fit a long long, so atoll() cannot
// overflow; on false, n is left as it was.
bool ReadNumber(const std::string& strValue, long long& n) {
  if (strValue.empty() || strValue.size() > 18 ||
      strValue.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  n = std::atoll(strValue.c_str());
  return true;
}

}  // namespace

// Unmoved by a change of the wall clock. The cast comes before the product, so that it is made in
// 64 bits whatever the width of time_t: 12 s and 345678901 ns give 12345678.
long long MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Empty when it cannot be read. The newline at its end is dropped, as the value goes on a line of
// its own in the answer.
std::string BootId() {
  const int nFd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (nFd < 0) {
    return {};
  }
  char szId[64];
  const ssize_t nRead = read(nFd, szId, sizeof szId - 1);
  close(nFd);
  std::string strId(szId, nRead > 0 ? static_cast<std::size_t>(nRead) : 0);
  while (!strId.empty() && strId.back() == '\n') {
    strId.pop_back();
  }
  return strId;
}

// When the process started, in clock ticks since boot; 0 stands for not known, be it a process
// gone or a line that does not parse.
unsigned long long ProcessStart(long long nPid) {
  const std::string strFile = "/proc/" + std::to_string(nPid) + "/stat";
  const int nFd = open(strFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) {
    return 0;
  }
  // The name, the second field, may hold spaces and parentheses: the fields after it are counted
  // from its last ')'. The line is well under a page.
  char szStat[4096];
  const ssize_t nRead = read(nFd, szStat, sizeof szStat - 1);
  close(nFd);
  if (nRead <= 0) {
    return 0;
  }
  const std::string strStat(szStat, static_cast<std::size_t>(nRead));
  std::size_t nAt = strStat.rfind(')');
  // The 22nd field is the 20th after the name.
  for (int nField = 0; nAt != std::string::npos && nField < 20; ++nField) {
    // The first step finds the space before field 3, the twentieth the one before field 22. The
    // loop's test stops at npos, since npos + 1 would wrap to 0 and search from the start again.
    nAt = strStat.find(' ', nAt + 1);
  }
  if (nAt == std::string::npos) {
    return 0;
  }
  long long nStart = 0;
  const std::size_t nEnd = strStat.find(' ', nAt + 1);
  return ReadNumber(strStat.substr(nAt + 1, nEnd == std::string::npos ? nEnd : nEnd - nAt - 1),
                    nStart)
             ? static_cast<unsigned long long>(nStart)
             : 0;
}

std::string ReloadAnswerName(long long nPid) {
  return kFile + std::to_string(nPid);
}

namespace {

// Removes from the state directory `dir` the answers of processes that are gone: no process has
// their PID here. One whose PID a process has again is left; it names its process's start, which
// --reload tells apart.
void PruneAnswers(const CStateDirectory& dir) {
  // A descriptor of its own, as closedir() closes the one given to fdopendir(): that of `dir` must
  // stay open for the write that follows.
  const int nList = openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* const pList = nList >= 0 ? fdopendir(nList) : nullptr;
  if (pList == nullptr) {
    if (nList >= 0) {
      close(nList);
    }
    return;
  }
  const std::string strPrefix = kFile;
  for (const dirent* pEntry = readdir(pList); pEntry != nullptr; pEntry = readdir(pList)) {
    const std::string strName = pEntry->d_name;
    long long nPid = 0;
    // The name must be the very one its number makes: "reload.007" gives 7, hence "reload.7", and
    // is left alone. PID 0 is kept from kill(), which would take it for the caller's process
    // group. Only ESRCH means gone; EPERM comes from a process that exists.
    if (strName.compare(0, strPrefix.size(), strPrefix) == 0 &&
        ReadNumber(strName.substr(strPrefix.size()), nPid) && nPid > 0 &&
        ReloadAnswerName(nPid) == strName && kill(static_cast<pid_t>(nPid), 0) != 0 &&
        errno == ESRCH) {
      unlinkat(dir.Fd(), strName.c_str(), 0);  // its name only: no link is followed
    }
  }
  closedir(pList);
}

}  // namespace

Status WriteReloadAnswer(const std::string& strDirectory, const ReloadAnswer& answer, bool bPrune) {
  std::string strText = "PID=" + std::to_string(answer.nPid) +
                        "\nSTART=" + std::to_string(answer.nStart) + "\nBOOT=" + answer.strBoot +
                        "\nLOAD_USEC=" + std::to_string(answer.nLoadUsec) +
                        "\nRESULT=" + (answer.bLoaded ? "loaded" : "refused") + "\n";
  // An empty digest gets no line; the reader starts from a fresh answer, so it comes back empty.
  if (!answer.strDigest.empty()) {
    strText += "SHA256=" + answer.strDigest + "\n";
  }
  if (!answer.strKeptDigest.empty()) {
    strText += "KEPT_SHA256=" + answer.strKeptDigest + "\n";
  }
  strText += "MESSAGE=" + OneLine(answer.strMessage) + "\n";
  CStateDirectory dir;
  bool bRefused = false;
  if (Status opened = dir.Open(strDirectory, bRefused); !opened.Ok()) {
    return opened;
  }
  if (bPrune) {
    PruneAnswers(dir);
  }
  const std::string strName = ReloadAnswerName(answer.nPid);
  return dir.Replace(strName.c_str(), strText,
                     [&strName] { return RandomStateName(strName.c_str()); });
}

// `answer` is to be used only when this returns Ok: a text that lacks a needed field has filled
// some of the others by then. A symbolic link as the file's name is refused by the open.
Status ReadReloadAnswer(const std::string& strDirectory, long long nPid, uid_t nOwner,
                        ReloadAnswer& answer) {
  const std::string strFile = strDirectory + "/" + ReloadAnswerName(nPid);
  // Never blocking: a FIFO made there is opened, and found out, at once.
  const int nFd = open(strFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (nFd < 0) {
    return Status::FromErrno(errno, strFile);
  }
  struct stat info {};
  // Asked of the open descriptor, not the path, so what is checked is what is read. If fstat()
  // fails, the zeroed mode counts as not a plain file.
  if (fstat(nFd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != nOwner) {
    const bool bPlain = S_ISREG(info.st_mode);
    close(nFd);
    return Status::Failure(strFile +
                           (bPlain ? ": owned by uid " + std::to_string(info.st_uid) +
                                         ", not by the watch's user (uid " +
                                         std::to_string(nOwner) + ")"
                                   : std::string(": not a plain file")) +
                           ": not the watch's answer");
  }
  // One byte more than allowed: a file of 16384 bytes passes, while a larger one fills the 16385
  // and is refused below.
  std::string strText(kMaxAnswer + 1, '\0');
  const ssize_t nRead = read(nFd, strText.data(), strText.size());
  // Kept before close(), which may set errno anew.
  const int nError = errno;
  close(nFd);
  if (nRead < 0) {
    return Status::FromErrno(nError, strFile);
  }
  if (static_cast<std::size_t>(nRead) > kMaxAnswer) {
    return Status::Failure(strFile + ": not a reload's answer");
  }
  strText.resize(static_cast<std::size_t>(nRead));
  answer = ReloadAnswer{};
  bool bPid = false;
  bool bStart = false;
  bool bLoad = false;
  bool bResult = false;
  for (std::size_t nStart = 0; nStart < strText.size();) {
    std::size_t nEnd = strText.find('\n', nStart);
    if (nEnd == std::string::npos) {
      nEnd = strText.size();
    }
    const std::string strLine = strText.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    const std::size_t nEquals = strLine.find('=');
    // Split at the first '=', so a value may hold others: "MESSAGE=a=b" gives "a=b". A line
    // without one is all name, and unknown names are skipped.
    const std::string strName = strLine.substr(0, nEquals);
    const std::string strValue = nEquals == std::string::npos ? "" : strLine.substr(nEquals + 1);
    if (strName == "PID") {
      bPid = ReadNumber(strValue, answer.nPid);
    } else if (strName == "START") {
      long long nTicks = 0;
      bStart = ReadNumber(strValue, nTicks);
      answer.nStart = static_cast<unsigned long long>(nTicks);
    } else if (strName == "BOOT") {
      answer.strBoot = strValue;
    } else if (strName == "LOAD_USEC") {
      bLoad = ReadNumber(strValue, answer.nLoadUsec);
    } else if (strName == "RESULT") {
      bResult = strValue == "loaded" || strValue == "refused";
      answer.bLoaded = strValue == "loaded";
    } else if (strName == "SHA256") {
      answer.strDigest = strValue;
    } else if (strName == "KEPT_SHA256") {
      answer.strKeptDigest = strValue;
    } else if (strName == "MESSAGE") {
      answer.strMessage = strValue;
    }
  }
  // The boot, the digests and the message may be absent. Of a name given twice, the last line
  // counts.
  if (!bPid || !bStart || !bLoad || !bResult) {
    return Status::Failure(strFile + ": not a reload's answer");
  }
  return {};
}

CReloadAnswers::CReloadAnswers(const std::string& strGiven)
    : m_strDirectory(StateDirectory(strGiven)) {}

// With label L, cause W and kept rules K, a document that was read gives "L: W; K" in both log and
// answer. For one that was not, W goes out as an error first, the log line is "L: K", and the
// answer joins them as "W; L: K".
void CReloadAnswers::Refused(const std::string& strLabel, const CLoader::Result& result,
                             const std::string& strKeptAt, const std::string& strKeptDigest) {
  const std::string strKept = KeptRules(strKeptAt, strKeptDigest);
  if (result.bUnread) {
    Complain(result.status.Why());  // an error of its own, before the rules kept are told
  }
  const std::string strLine =
      strLabel + ": " + (result.bUnread ? std::string() : result.status.Why() + "; ") + strKept;
  std::vector<LogField> vecFields = {{"document", strLabel}};
  if (!result.strDigest.empty()) {
    vecFields.push_back({"sha256", result.strDigest});
  }
  vecFields.push_back({"kept_sha256", strKeptDigest});
  Log(LogLevel::kWarning, "reject", strLine, vecFields);
  ReloadAnswer answer;
  answer.strDigest = result.strDigest;
  answer.strKeptDigest = strKeptDigest;
  answer.strMessage = result.bUnread ? result.status.Why() + "; " + strLine : strLine;
  Answer(result.nStartedUsec, answer);
}

// Copied because the load's result is gone by the time its walk ends and Loaded() needs these.
void CReloadAnswers::Taken(const CLoader::Result& result) {
  m_nTakenUsec = result.nStartedUsec;
  m_nTakenRules = result.nRules;
  m_strTakenDigest = result.strDigest;
}

// Taken() must have come first. The message shows 12 digits of the digest; its own field holds
// them all.
void CReloadAnswers::Loaded(const std::string& strLabel, const std::string& strLoadedAt) {
  ReloadAnswer answer;
  answer.bLoaded = true;
  answer.strDigest = m_strTakenDigest;
  answer.strMessage = strLabel + ": loaded " + std::to_string(m_nTakenRules) +
                      (m_nTakenRules == 1 ? " rule" : " rules") + " at " + strLoadedAt +
                      ", sha256 " + m_strTakenDigest.substr(0, 12);
  Answer(m_nTakenUsec, answer);
}

// Writes nothing yet, and replaces an answer made but not sent. Without a state directory none is
// made, so Send() has nothing to do.
void CReloadAnswers::Answer(long long nLoadUsec, ReloadAnswer answer) {
  if (m_strDirectory.empty()) {
    return;
  }
  answer.nPid = getpid();
  answer.nStart = ProcessStart(answer.nPid);
  answer.strBoot = BootId();
  answer.nLoadUsec = nLoadUsec;
  m_made = std::move(answer);
  m_bMade = true;
}

void CReloadAnswers::Send() {
  if (!m_bMade) {
    return;
  }
  // Cleared before the write, so an answer that fails is not tried again. Old answers are pruned
  // at the first send only, whether or not its write succeeds.
  m_bMade = false;
  const bool bPrune = !std::exchange(m_bPruned, true);
  if (const Status written = WriteReloadAnswer(m_strDirectory, m_made, bPrune); !written.Ok()) {
    // Said once for the life of this object; later answers are still tried, silently if they fail.
    if (!m_bFailed) {
      Log(LogLevel::kWarning, "error",
          "cannot answer reloads: " + written.Why() +
              "; vulfix-scan --reload gets no answer from this watch");
    }
    m_bFailed = true;
  }
}

}  // namespace vulfix_scan
