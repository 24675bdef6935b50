// The rule document loaded again for the watch, on a thread of its own so that matching goes on
// meanwhile: read within the reader's bounds, handed to the plug-in, with the scanner's
// file-name filter kept right while the load runs.
#ifndef MORVILVULFIX_SCAN_WATCH_LOADER_H_
#define MORVILVULFIX_SCAN_WATCH_LOADER_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <morvilVulFix/IVulFixInterface.h>

#include "Scanner.h"
#include "Status.h"
#include "ThreadSafety.h"
#include "report/Printer.h"
#include "watch/Signals.h"

namespace vulfix_scan {

// Reads the rule document again into its first argument, and sets the second to the SHA-256
// (hex) of the whole document as `sha256sum` reads it (bytes after a NUL included, which the
// text leaves out). A failure's words name the document ("LABEL: WHY"), ready to be said as they
// stand. It must not wait long for a document that has nothing to read (a FIFO, a stalled
// stream), and must give up as soon as its third argument is set.
using RulesReader = std::function<Status(std::string&, std::string&, const std::atomic<bool>&)>;

// Started and finished by one thread (the watch's loop).
class CLoader {
 public:
  struct Result {
    // Ok when the plug-in took the document. Else why not: the read failed, the plug-in refused
    // the text, or memory ran out; the rules in force stay.
    Status status;
    // The failure is the read's: its words are the reader's, which name the document.
    bool bUnread = false;
    double dMilliseconds = 0;  // reading and loading
    std::size_t nRules = 0;    // when taken
    std::string strDigest;     // the document's SHA-256, in hex, once it was read
    // When the load began to read the document: CLOCK_MONOTONIC, in microseconds (the clock
    // another process that asked for the load reads too).
    long long nStartedUsec = 0;
    // Read with the digest Start() was given, and so not loaded: the rules in force are its own.
    bool bUnchanged = false;
    // Taken, but memory ran out making its filter, twice: every path is asked of the plug-in.
    bool bUnfiltered = false;
  };

  // `scanner`'s filter and `printer`'s colour index follow what the plug-in holds.
  CLoader(const RulesReader& read, IVulFixInterface& worker, CScanner& scanner, CPrinter& printer);
  // Gives up a read that waits, and waits for the thread.
  ~CLoader();

  CLoader(const CLoader&) = delete;
  CLoader& operator=(const CLoader&) = delete;

  // An eventfd that polls readable once a load is done; -1 if none could be made.
  int Fd() const { return m_nDone; }
  // Ok once that eventfd is made; else why it could not be: no load can be told done.
  const Status& Opened() const { return m_opened; }
  bool Running() const { return m_bRunning; }

  // Starts a load; none may be running. With `strUnlessDigest`, a document read with that digest
  // is not loaded (Result::bUnchanged).
  void Start(std::string strUnlessDigest = {});
  // After Fd() polled readable: the outcome of the load, its thread joined.
  std::unique_ptr<Result> Finish();
  // Start() and Finish() with the wait between: a SIGINT or SIGTERM `signals` reads meanwhile
  // gives the read up (the others it keeps for the loop).
  std::unique_ptr<Result> LoadNow(std::string strUnlessDigest, CSignals& signals);
  // A read under way that waits on a FIFO or a stalled stream ends now, and so do later ones.
  void GiveUp() { m_bGiveUp = true; }

 private:
  // Reads and loads the document; `pOld` is the filter in force before.
  void Load(Result& result, const std::shared_ptr<const CNameFilter>& pOld);

  const RulesReader m_read;
  IVulFixInterface& m_worker;
  CScanner& m_scanner;
  CPrinter& m_printer;
  const int m_nDone;
  const Status m_opened;
  std::atomic<bool> m_bGiveUp{false};
  bool m_bRunning = false;
  std::string m_strUnless;  // Start()'s digest, set before its thread starts
  std::thread m_thread;
  CMutex m_resultMutex;
  std::unique_ptr<Result> m_pResult VULFIX_GUARDED_BY(m_resultMutex);
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_LOADER_H_
