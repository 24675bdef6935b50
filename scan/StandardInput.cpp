/*
 * Reads standard input in blocks of up to 64 KiB and cuts each at the separator, carrying an
 * unfinished text over to the next block. The callbacks run on the calling thread between reads,
 * so a slow one holds up the reading.
 */
#include "StandardInput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vulfix_scan {

Status ForEachStandardInputPath(char cSeparator,
                                const std::function<bool(const std::string&)>& each,
                                const std::function<bool()>& arrived,
                                const std::function<void(const std::string&)>& skipped,
                                unsigned long long& nSkippedLines) {
  nSkippedLines = 0;
  std::string strPending;
  unsigned long long nLine = 1;  // the one strPending belongs to
  bool bSkipping = false;        // the line is too long: its rest is read and let go
  const auto tooLong = [&] {
    ++nSkippedLines;
    skipped("(standard input): line " + std::to_string(nLine) + ": path longer than " +
            std::to_string(kMaxInputPathBytes >> 20) + " MiB, skipped");
  };
  char buffer[1 << 16];
  for (;;) {
    const ssize_t nRead = read(STDIN_FILENO, buffer, sizeof buffer);
    if (nRead < 0 && errno == EINTR) {
      continue;
    }
    if (nRead < 0) {
      // A text still unfinished in strPending is dropped here, not answered.
      return Status::FromErrno(errno, "(standard input): cannot read the paths");
    }
    if (nRead == 0) {
      break;
    }
    std::size_t nStart = 0;
    const auto nEnd = static_cast<std::size_t>(nRead);
    for (;;) {
      // After a separator in the block's last byte the length is 0: nothing is found, and the next
      // block is read.
      const void* pSeparator = std::memchr(buffer + nStart, cSeparator, nEnd - nStart);
      const std::size_t nStop =
          pSeparator != nullptr
              ? static_cast<std::size_t>(static_cast<const char*>(pSeparator) - buffer)
              : nEnd;
      if (!bSkipping) {
        // Checked before the append, so strPending never outgrows the limit; exactly 1048576 bytes
        // still pass.
        if (strPending.size() + (nStop - nStart) > kMaxInputPathBytes) {
          bSkipping = true;
          // Swapped, since clear() may keep the capacity while the line's rest goes by.
          std::string().swap(strPending);
          tooLong();
        } else {
          strPending.append(buffer + nStart, nStop - nStart);
        }
      }
      if (pSeparator == nullptr) {
        break;
      }
      nStart = nStop + 1;
      if (!bSkipping && !strPending.empty() && !each(strPending)) {
        return {};
      }
      strPending.clear();
      bSkipping = false;
      ++nLine;
    }
    if (!arrived()) {
      return {};
    }
  }
  if (!bSkipping && !strPending.empty()) {
    each(strPending);  // the last text, without a separator after it: stopping or not, it ends
  }
  return {};
}

}  // namespace vulfix_scan
