// A failure on any thread that ends the whole run: memory that runs out, or a thread that cannot
// start. The first one is kept for the process; every loop that asks CScanner::Stopping() winds
// down, the threads are joined, and main() says why and exits 2. Whole records written before it
// stay whole.
#ifndef MORVILVULFIX_SCAN_FATAL_H_
#define MORVILVULFIX_SCAN_FATAL_H_

#include <cerrno>
#include <new>
#include <system_error>

namespace vulfix_scan {

// Keeps `nError` (an errno value: ENOMEM, EAGAIN, ...) unless a failure was kept before.
void NoteFatal(int nError);
// The failure kept, or 0.
int FatalError();
// What main() says of it: "out of memory", or the errno's text.
const char* FatalText(int nError);

// Runs `body`; a std::bad_alloc or std::system_error it throws is kept as the run's failure
// instead of leaving the thread. Returns false when it threw.
template <class Body>
bool RunNotingFatal(Body&& body) {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
    NoteFatal(ENOMEM);
  } catch (const std::system_error& error) {
    NoteFatal(error.code().value() != 0 ? error.code().value() : EAGAIN);
  }
  return false;
}

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_FATAL_H_
