// Loaded with LD_PRELOAD into a program (vulfix-scan), a constructor of a library that takes as
// long as the test wants, as a library's static initialiser may: with MORVIL_HOLD_START_FD=N it
// writes one byte to the socket N as it begins, then waits for one back (or the socket's end),
// at most 60 s, before the program goes on. The descriptor is closed before it returns.
// Unset or malformed: it does nothing.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void HoldTheStart() {
  const char* pszFd = std::getenv("MORVIL_HOLD_START_FD");
  if (pszFd == nullptr || *pszFd < '0' || *pszFd > '9') {
    return;
  }
  const int nFd = std::atoi(pszFd);
  const char cBegun = 'b';
  if (write(nFd, &cBegun, 1) == 1) {
    pollfd reply{nFd, POLLIN, 0};
    if (poll(&reply, 1, 60000) == 1) {
      char cGo = 0;
      [[maybe_unused]] const ssize_t nRead = read(nFd, &cGo, 1);
    }
  }
  close(nFd);
}

}  // namespace
