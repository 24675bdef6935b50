// What the watch's walks do with what they enter and find: a watch on each directory, and with
// each entry what the walk is for.
#ifndef MORVILVULFIX_SCAN_WATCH_WALKVISITOR_H_
#define MORVILVULFIX_SCAN_WATCH_WALKVISITOR_H_

#include <cstddef>
#include <memory>
#include <string>

#include "Scanner.h"
#include "walk/Walker.h"

namespace vulfix_scan {

// What the entries of a walk become.
enum class WalkPurpose {
  kScan,       // queried at once: the first walk, and the walk after an overflow
  kReconcile,  // queried at once, its directories watched already: the walk after a load
  kWatchOnly,  // only watched: the first walk with --no-initial-scan
  kAppeared,   // made or moved in under a watched directory: queried once settled
  kSettled,    // the one path whose events have settled: queried at once
};

// What a walk asks of the watch; from the walk's threads, at once.
class IWalkHost {
 public:
  // Whether the watch is to end, reading the signals that wait.
  virtual bool StopAsked() = 0;
  // The same, from what was read last.
  virtual bool StopSeen() const = 0;
  // The directory at `strPath`, open on `nFd`, `nDepth` below the root `nRoot`, is entered;
  // with `bWatch` it is to be watched, if the source needs a watch there.
  virtual void Entered(const std::string& strPath, int nFd, std::size_t nRoot, long long nDepth,
                       bool bWatch) = 0;
  // A file found by a walk of a directory made or moved in (kAppeared).
  virtual void Appeared(const std::string& strPath, unsigned char nType, std::size_t nRoot) = 0;
  // Entries the walk selected, whatever it is for: their paths, each followed by a NUL. A
  // thread's visitor tells them a few hundred at a time, and the rest as it ends.
  virtual void Found(const std::string& strPaths) = 0;
  // An entry the walk could not read, and why.
  virtual void Warn(const std::string& strPath, const Status& why) = 0;
  // An entry the walk could not read for want of descriptors or memory (`nErrno`: EMFILE,
  // ENFILE, ENOMEM): not the tree's doing, but a watch that no longer sees all it should.
  virtual void Starved(const std::string& strPath, int nErrno) = 0;

 protected:
  ~IWalkHost() = default;
};

// Sets a watch on each directory a walk enters, and does with its entries what the walk is for.
// In a walk on several threads each thread has one of its own (NewThread()), with its own way
// to query.
class CWalkVisitor final : public IThreadVisitor {
 public:
  // `pSink`, when set, is told of the matches the visitor's own queries find, instead of the
  // scanner's sink (see CScanner::CQuerier).
  CWalkVisitor(IWalkHost& host, CScanner& scanner, std::size_t nRoot, WalkPurpose ePurpose,
               IMatchSink* pSink = nullptr)
      : m_host(host),
        m_scanner(scanner),
        m_nRoot(nRoot),
        m_ePurpose(ePurpose),
        m_pSink(pSink),
        m_querier(scanner, pSink) {}

  // Tells the host what it found and has not told yet.
  ~CWalkVisitor() override;
  CWalkVisitor(const CWalkVisitor&) = delete;
  CWalkVisitor& operator=(const CWalkVisitor&) = delete;

  std::unique_ptr<IThreadVisitor> NewThread() override {
    return std::make_unique<CWalkVisitor>(m_host, m_scanner, m_nRoot, m_ePurpose, m_pSink);
  }
  bool OnEntry(const std::string& strPath, unsigned char nType) override;
  void OnError(const std::string& strPath, const Status& why) override;
  bool OnDirectory(const std::string& strPath, int nFd, long long nDepth) override;

 private:
  IWalkHost& m_host;
  CScanner& m_scanner;
  std::size_t m_nRoot;
  WalkPurpose m_ePurpose;
  IMatchSink* m_pSink;
  CScanner::CQuerier m_querier;
  unsigned m_nUntilLook = 0;  // entries visited, for when to read the signals
  std::string m_strFound;     // the paths found and not told yet, each followed by a NUL
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_WALKVISITOR_H_
