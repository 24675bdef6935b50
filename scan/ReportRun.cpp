#include "ReportRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ExitCode.h"
#include "RunEnd.h"
#include "report/HostPage.h"
#include "report/HostView.h"
#include "report/Messages.h"
#include "watch/Baseline.h"

namespace vulfix_scan {

namespace {

// The longest line read as a record: past the longest a watch writes (a rule text of megabytes,
// in base64 if need be); a longer one is passed over as no record.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// Feeds the lines of the file open on `nFd` to `feed`, each at most kMaxLine.
Status ReadFeed(int nFd, const std::string& strName, CHostFeed& feed, HostView& view) {
  std::string strPending;
  bool bSkipping = false;  // within a line too long to take
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(nFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Status::FromErrno(errno, strName);
    }
    if (n == 0) {
      break;
    }
    for (ssize_t nAt = 0; nAt < n;) {
      const char* pEnd = static_cast<const char*>(
          std::memchr(buffer + nAt, '\n', static_cast<std::size_t>(n - nAt)));
      const ssize_t nEnd = pEnd != nullptr ? pEnd - buffer : n;
      if (!bSkipping) {
        strPending.append(buffer + nAt, static_cast<std::size_t>(nEnd - nAt));
      }
      if (strPending.size() > kMaxLine) {
        strPending.clear();
        bSkipping = true;
      }
      if (pEnd != nullptr) {
        if (bSkipping) {
          ++view.nUnread;
        } else {
          feed.Take(strPending);
        }
        strPending.clear();
        bSkipping = false;
      }
      nAt = nEnd + 1;
    }
  }
  if (!strPending.empty()) {
    feed.Take(strPending);  // a last line without its newline: a record cut short, or whole
  }
  return {};
}

// The baseline of the state directory `strDirectory`, each of its files compared with what is
// at its path now.
void ReadBaselineOf(const std::string& strDirectory, BaselineView& view) {
  view.strDirectory = strDirectory;
  Baseline baseline;
  bool bHave = false;
  if (const Status loaded = LoadBaseline(strDirectory, baseline, bHave); !loaded.Ok()) {
    view.strRefused = loaded.Why();
    return;
  }
  if (!bHave) {
    view.strRefused = "no baseline kept there yet";
    return;
  }
  view.bRead = true;
  view.strWritten = baseline.strWritten;
  view.nGeneration = baseline.nGeneration;
  view.nFiles = baseline.vecEntries.size();
  for (const BaselineEntry& entry : baseline.vecEntries) {
    ++view.byRule[entry.strRule];
  }
  view.vecDiffers = DifferencesNow(baseline);
}

// How long a FIFO named as a source is waited for a writer.
constexpr int kFifoPatienceMs = 5000;

// Opens the feed `strSource` in `nFd`: a plain file, or a FIFO once a writer has come (waited
// for kFifoPatienceMs at most: opening one blocks until a writer comes, for good if none does);
// a device or a socket, which may never end (/dev/zero, /dev/urandom), is no feed.
Status OpenFeed(const std::string& strSource, int& nFd) {
  nFd = open(strSource.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (nFd < 0) {
    return Status::FromErrno(errno, strSource);
  }
  struct stat info {};
  Status status = fstat(nFd, &info) == 0 ? Status() : Status::FromErrno(errno, strSource);
  if (status.Ok() && !S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
    status = Status::Failure(strSource + ": " +
                             (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                              : S_ISSOCK(info.st_mode)                       ? "a socket"
                                                                             : "a directory") +
                             ", not a feed");
  } else if (status.Ok() && S_ISFIFO(info.st_mode)) {
    pollfd wait{nFd, POLLIN, 0};  // readable once a writer has written, or come and gone
    int nReady;
    while ((nReady = poll(&wait, 1, kFifoPatienceMs)) < 0 && errno == EINTR) {
    }
    if (nReady == 0) {
      status = Status::Failure(strSource + ": no writer opened the FIFO in " +
                                   std::to_string(kFifoPatienceMs / 1000) + " s",
                               ETIMEDOUT);
    }
  }
  // From now on each read waits for the writer, as a pipe on standard input does.
  if (status.Ok() && fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) & ~O_NONBLOCK) != 0) {
    status = Status::FromErrno(errno, strSource);
  }
  if (!status.Ok()) {
    close(nFd);
    nFd = -1;
  }
  return status;
}

}  // namespace

int RunReport(const Options& options, COutput& output) {
  HostView view;
  CHostFeed feed(view);
  for (const std::string& strSource : options.vecReportSources) {
    struct stat info {};
    if (strSource != "-" && stat(strSource.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      ReadBaselineOf(strSource, view.baseline);
      continue;
    }
    int nFd = STDIN_FILENO;
    if (strSource != "-") {
      if (const Status opened = OpenFeed(strSource, nFd); !opened.Ok()) {
        Complain(opened.Why());
        return kExitError;
      }
    }
    const Status read = ReadFeed(nFd, strSource == "-" ? "standard input" : strSource, feed, view);
    if (nFd != STDIN_FILENO) {
      close(nFd);
    }
    if (!read.Ok()) {
      Complain(read.Why());
      return kExitError;
    }
    view.strSource += (view.strSource.empty() ? "" : ", ") +
                      (strSource == "-" ? std::string("standard input") : strSource);
  }
  feed.Finish();
  output.Buffer() += HostPage(view);
  return Finish(output, kExitMatch);
}

}  // namespace vulfix_scan
