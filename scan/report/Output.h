// How vulfix-scan writes its records out: whole, through a buffer, to a sink (a stream, the
// journal), and for a watch through a queue of a thread's own.
#ifndef MORVILVULFIX_SCAN_REPORT_OUTPUT_H_
#define MORVILVULFIX_SCAN_REPORT_OUTPUT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "report/FeedSink.h"
#include "report/TextForms.h"  // the forms the records are written in

namespace vulfix_scan {

// Records written through a buffer to a sink (FeedSink.h). Every failed write is kept: once one
// fails nothing more is written, and Error() tells why. Whole records only, to the end: a write
// into a file that fails part-way takes back the part of a record it left, and a pipe is handed
// a record (from a thread's queue, below) only once it has room for all of it.
class COutput {
 public:
  // `bFlushEachRecord`: write out at the end of every record (a terminal, --line-buffered). A
  // sink that takes each record as a write of its own (the journal's) has every record written
  // out at its end.
  COutput(std::unique_ptr<IFeedSink> pSink, bool bFlushEachRecord);
  // The stream of the descriptor `nFd` (MakeStreamSink()), which stays the caller's.
  COutput(int nFd, bool bFlushEachRecord) : COutput(MakeStreamSink(nFd), bFlushEachRecord) {}
  ~COutput();

  COutput(const COutput&) = delete;
  COutput& operator=(const COutput&) = delete;

  // What the records are written to.
  const IFeedSink& Sink() const { return *m_pSink; }

  // The buffer to append a record to.
  std::string& Buffer() { return m_strBuffer; }
  // Ends a record: hands the buffer over (HandOver()) when records are flushed one by one, or
  // once it is large. Never waits for room in the queue. Returns false once a write has failed.
  bool EndRecord();
  // Hands over everything buffered: writes it, or with a queue (WriteFromThread()) writes what
  // goes without waiting and queues the rest, never waiting for room there: a caller may hold a
  // lock. Returns false once a write has failed.
  bool HandOver();
  // With a queue: waits while it holds more than its bound (see WriteFromThread()); call it with
  // no lock held. Returns false once a write has failed.
  bool AwaitRoom();
  // HandOver(), then AwaitRoom().
  bool Flush();

  bool Failed() const { return Error() != 0; }
  // Whether Flush() writes the buffer itself and keeps its room, rather than hand it to a thread
  // (WriteFromThread()).
  bool WritesDirectly() const { return m_pQueue == nullptr; }
  // The errno of the failed write, 0 if none. Not a Status: it is kept in an atomic that any
  // thread reads without a lock, and the caller names what failed ("write error: ...").
  int Error() const;
  // The descriptor written, for a loop to poll for a reader that has gone (POLLERR, POLLHUP).
  int Fd() const { return m_pSink->Fd(); }
  // Takes the output as failed with `nErrno` (a reader gone before a write found it out), unless
  // a write failed first: nothing more is written.
  void Fail(int nErrno);

  // From now on a write that could block is made by a thread of this output's own, through a
  // queue of at most `nMaxQueued` bytes, so that a reader that stops reading blocks that thread
  // and not the caller (a long-running watch); one that cannot (nothing queued, a pipe with room
  // for all of it) is made at once. A record handed over to a queue that is full is queued all the
  // same, beyond the bound, and whoever wrote it waits in AwaitRoom() once it holds no lock,
  // asking `stopAsked` every few milliseconds; once it returns true, the records queued beyond the
  // bound are dropped and counted (Dropped()), and so is everything after them. A record larger
  // than the whole queue still goes, once the queue holds nothing else. Call it before any other
  // thread writes; called again, it only takes the new `stopAsked`. A transport that goes away for
  // a while (a journal restarted) is waited for by that thread, which keeps the record it was
  // writing and those queued behind it meanwhile, and goes on with them in their order once it is
  // back (see CJournalSink).
  void WriteFromThread(std::size_t nMaxQueued, std::function<bool()> stopAsked);
  // Waits at most `limit`, and no longer than 15 ms once the reader takes nothing, for the queue
  // to be written out. What is not is dropped and counted (Dropped()), and the writing thread is
  // left to end with the process, beginning nothing more (only a record larger than a pipe can
  // be made to hold may leave it blocked on a reader that never reads again).
  void Drain(std::chrono::milliseconds limit);
  // With a queue: a descriptor that is readable once its transport came back after it went
  // away (a journal restarted), its first record since written; else -1. TakeBack() reads it:
  // whether the transport came back since it was last asked, once however many times.
  int BackFd() const;
  bool TakeBack();
  // The bytes of records given up since WriteFromThread() (see above), and how many records
  // they were: a record begun is written whole, so these are whole records. After a write that
  // failed, every record behind it is counted too.
  std::size_t Dropped() const;
  std::size_t DroppedRecords() const;

 private:
  struct Queue;
  // Hands the buffer to the queue's thread (see WriteFromThread()).
  bool Enqueue();

  // Shared with the writing thread, which may outlive this object (see Drain()).
  const std::shared_ptr<IFeedSink> m_pSink;
  const bool m_bFlushEachRecord;
  std::atomic<int> m_nError{0};  // set once, by the writer; read by any thread (Failed())
  std::string m_strBuffer;
  std::size_t m_nRecords = 0;       // ended in the buffer (EndRecord())
  std::shared_ptr<Queue> m_pQueue;  // shared with its thread, which may outlive this object
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_OUTPUT_H_
