// Where records go and how they are written there: a transport. A stream (standard output, a
// descriptor, a file: a pipe, a socket, a regular file or a terminal behind it) takes records as
// bytes one after the other; the journal takes each record as an entry of its own (Journal.h).
// Each sink frames a record as its transport carries it, and knows whether a write can be made
// now without waiting; COutput (Output.h) holds one, chosen once for its descriptor or for --feed
// (FeedTarget.h), and its one write loop asks nothing else of it.
#ifndef MORVILVULFIX_SCAN_REPORT_FEEDSINK_H_
#define MORVILVULFIX_SCAN_REPORT_FEEDSINK_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace vulfix_scan {

// One record of the watch's feed as a transport takes it: its text as the feed's form made it,
// and what a transport that keeps fields beside the text (the journal) keeps.
struct FeedRecord {
  std::string_view message;            // the record, without what ends it in a stream
  char cEnd = '\n';                    // what ends it in a stream: a newline, a NUL with -0
  const char* pszEvent = "";           // its kind: "start", "match", "clear", "sync", ...
  const char* pszMessageId = nullptr;  // the kind's fixed id, 32 hex digits (the journal's)
  unsigned long long nSeq = 0;
  std::string_view instance;
  unsigned long long nGeneration = 0;
  // Where the record has them: its path and rule (raw bytes), a digest, the count of live matches.
  const std::string* pPath = nullptr;
  const std::string* pRule = nullptr;
  const std::string* pSha256 = nullptr;
  const std::size_t* pLive = nullptr;
  const char* pszReason = nullptr;  // why a match, clear or change was written
};

// Writes `bytes` to `nFd` from its byte `nDone` on, as long as it takes, advancing `nDone` by what
// went in. Returns 0, or the errno value of the write that failed (EIO: one that wrote nothing).
int WriteFrom(int nFd, std::string_view bytes, std::size_t& nDone);

// COutput calls a sink from the thread that writes records and from its own writing thread, one
// at a time: Now(), Takes() and Wrote() with its queue's lock held, WriteAll() without it.
class IFeedSink {
 public:
  // What a write that must not wait did.
  enum class Now {
    kDone,   // all of it went, or the write failed (then the errno is set)
    kQueue,  // what is left must wait for the writing thread (a part may have gone)
  };
  // Called while a write waits for the transport to come back, with how long to pause; returns
  // false to give the write up.
  using Pause = std::function<bool(std::chrono::milliseconds)>;

  virtual ~IFeedSink() = default;

  // What the records are written to, for messages: "standard output", "fd:5", "the journal".
  virtual const std::string& Name() const = 0;
  // Why records queued at the end were not written, when they were not: a stream's reader that
  // stopped reading, by default.
  virtual std::string WhyUnwritten() const { return Name() + " is not being read"; }
  // The descriptor written, for a loop to poll for a reader gone (POLLERR, POLLHUP).
  virtual int Fd() const = 0;
  // Whether each record is a write of its own, made at its end (an entry of the journal); else
  // records are written in runs, as they fill a buffer.
  virtual bool RecordAWrite() const { return false; }
  // Whether the progress line shares the descriptor (a terminal): it is cleared before a write.
  virtual bool Terminal() const { return false; }
  // Whether a record may carry the terminal's highlight escapes (a stream may; an entry kept by
  // the journal is plain text).
  virtual bool Styled() const { return true; }
  // The longest record the transport's readers carry on, in bytes of its text; a longer match
  // goes as a "toolong" record.
  virtual std::size_t LongestRecord() const { return std::numeric_limits<std::size_t>::max(); }
  // Appends `record` to `out` as the transport frames it: a stream's is its text and its end.
  virtual void Frame(std::string& out, const FeedRecord& record) const;

  // From now on written through a queue and a thread of the output's own: what writes without
  // waiting is made ready (a pipe opened again for this process alone).
  virtual void WillQueue() {}
  // On the caller's thread, with nothing queued before them: writes as much of `strBytes` as can
  // go without waiting and takes it off them. A part of a record may go only where the rest is
  // sure to follow without a reader's help (a pipe with room for it). Sets `nError` on a failure.
  virtual Now WriteNow(std::string& strBytes, int& nError) = 0;
  // On the writing thread, before it begins a run of `nBytes`: whether the transport takes it
  // all now, so that a run begun is a run written, whatever its reader does next.
  virtual bool Takes(std::size_t nBytes) {
    (void)nBytes;
    return true;
  }
  // After the writing thread wrote `nBytes` (WriteAll()).
  virtual void Wrote(std::size_t nBytes) { (void)nBytes; }
  // Writes all of `strBytes`, waiting as long as it takes; `pause` paces a wait for a transport
  // that went away (may be empty: such a write fails at once). Returns 0, ECANCELED when `pause`
  // gave it up, or the errno value of the write that failed. A stream sink leaves whole records
  // only in a regular file.
  virtual int WriteAll(const std::string& strBytes, const Pause& pause) = 0;
};

// The stream sink of the descriptor `nFd`, as it is: a pipe, a socket, a regular file, a terminal
// or anything else that takes bytes. The descriptor stays the caller's. `strName` names it
// (IFeedSink::Name()); left empty, "standard output" or "fd:N" by the descriptor.
std::unique_ptr<IFeedSink> MakeStreamSink(int nFd, std::string strName = {});

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_FEEDSINK_H_
