// What the matcher pool's processes say to each other over their sockets: messages of a 32-bit
// kind, then numbers and length-prefixed texts, in the host's byte order (the processes are forks
// of one program). Bounded everywhere: a reader is told how much it may take.
#ifndef MORVILVULFIX_SCAN_POOL_POOLWIRE_H_
#define MORVILVULFIX_SCAN_POOL_POOLWIRE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Status.h"

namespace vulfix_scan {

// The kinds of message.
enum class Wire : std::uint32_t {
  kAsk = 0x4B534156,      // parent to matcher: generation, count, count paths
  kAnswer = 0x534E4156,   // matcher to parent: generation, count, count answers (a flag, a rule)
  kSpawn = 0x4E575356,    // parent to the process that forks the matchers: a socket goes with it
  kSpawned = 0x44505356,  // its reply: the matcher's pid, or -errno
  kLoad = 0x44414C56,     // parent to it: generation, a rule document to load
  kLoaded = 0x44444C56,   // its reply, and its first word: generation, rules, state
};

// A message being made.
class CWireOut {
 public:
  explicit CWireOut(Wire eKind) { Number(static_cast<std::uint32_t>(eKind)); }
  void Number(std::uint32_t n) { Append(&n, sizeof n); }
  void Number64(std::uint64_t n) { Append(&n, sizeof n); }
  void Text(const std::string& str) {
    Number64(str.size());
    m_strBytes += str;
  }
  const std::string& Bytes() const { return m_strBytes; }

 private:
  void Append(const void* p, std::size_t n) { m_strBytes.append(static_cast<const char*>(p), n); }
  std::string m_strBytes;
};

// Reads a message from a stream socket, blocking (the matchers' side) or until a deadline (the
// parent's side, on a socket polled for it). Every read is bounded by what the caller allows.
class CWireIn {
 public:
  // `nFd`: the socket; `deadline`, when not max(), the latest moment any read may end.
  explicit CWireIn(int nFd, std::chrono::steady_clock::time_point deadline =
                                std::chrono::steady_clock::time_point::max())
      : m_nFd(nFd), m_deadline(deadline) {}

  // Reads a message's kind; false at the end of the stream before its first byte (the peer is
  // gone), or on any failure (then Failed() says why).
  bool Kind(Wire& eKind);
  bool Number(std::uint32_t& n) { return Read(&n, sizeof n); }
  bool Number64(std::uint64_t& n) { return Read(&n, sizeof n); }
  // A text of at most `nMost` bytes.
  bool Text(std::string& str, std::size_t nMost);
  const Status& Failed() const { return m_failed; }

 private:
  bool Read(void* p, std::size_t n);

  const int m_nFd;
  const std::chrono::steady_clock::time_point m_deadline;
  Status m_failed;
};

// Parses a whole kAnswer of `nPaths` answers in `strIn`, its rules at most `nMostRule` bytes each,
// into the generation of its rules and each path's rule (none: no match). False while it is not
// whole yet, and `bBad` when it is not such an answer at all. Looks at the lengths alone until it
// is whole, so that an answer read a piece at a time costs one copy of its rules.
bool ParseAnswer(const std::string& strIn, std::size_t nPaths, std::size_t nMostRule,
                 std::uint64_t& nGeneration, std::vector<std::optional<std::string>>& vecRules,
                 bool& bBad);

// Writes all of `strBytes` to the socket `nFd` (never raising SIGPIPE), blocking or, with a
// deadline, polling for room until it.
Status WriteAll(
    int nFd, const std::string& strBytes,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// A message of the control socket (SOCK_SEQPACKET) between the parent and the process that forks
// the matchers: one fixed record, and at most one descriptor with it.
struct ControlMessage {
  Wire eKind;
  std::int32_t nValue = 0;        // kSpawned: the pid, or -errno; kLoaded: its state
  std::uint64_t nGeneration = 0;  // kLoad, kLoaded
  std::uint64_t nRules = 0;       // kLoaded
};

// Sends `message`, with the descriptor `nPassed` unless it is -1 (never raising SIGPIPE).
Status SendControl(int nFd, const ControlMessage& message, int nPassed = -1);
// Receives one, and the descriptor that came with it into `nPassed` (-1: none), blocking unless
// `bWait` is false (then EAGAIN says none is there yet).
Status ReceiveControl(int nFd, ControlMessage& message, int& nPassed, bool bWait = true);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_POOL_POOLWIRE_H_
