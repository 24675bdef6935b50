#include "walk/ParallelWalk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Fatal.h"
#include "ThreadSafety.h"
#include "walk/WalkStart.h"

namespace vulfix_scan {

namespace {

// Several walks on as many threads, each with a queue of its own: a walk hands over a
// subdirectory it is about to enter while some thread is idle, to its own queue, and an idle
// thread takes the oldest one from another thread's queue (the nearest the root, so likely the
// largest). No thread waits on one shared queue.
class CParallelWalk final {
 public:
  CParallelWalk(const WalkOptions& options, IWalkVisitor& visitor, unsigned nThreads)
      : m_options(options), m_visitor(visitor), m_vecQueues(nThreads) {}

  bool Run(const std::string& strRoot) {
    WalkStart start;
    start.strPath = strRoot;
    start.nRootLength = strRoot.size();
    Push(0, std::move(start));
    std::vector<std::thread> vecThreads;
    if (!RunNotingFatal([&] { vecThreads.reserve(m_vecQueues.size()); })) {
      return false;
    }
    for (unsigned n = 0; n < m_vecQueues.size(); ++n) {
      if (!RunNotingFatal([&] { vecThreads.emplace_back([this, n] { Work(n); }); })) {
        Stop();  // those that started end, and are joined
        break;
      }
    }
    for (std::thread& thread : vecThreads) {
      thread.join();
    }
    return !m_bStopped.load();
  }

  bool WantsWork() const {
    return m_nIdle.load(std::memory_order_relaxed) > 0 &&
           m_nQueued.load(std::memory_order_relaxed) < m_vecQueues.size();
  }

  // What each thread may hold, so that all of them together hold about what one walk does.
  unsigned DescriptorsPerThread() const {
    return std::max(4u, kMaxWalkDescriptors / static_cast<unsigned>(m_vecQueues.size()));
  }

 private:
  void Stop() {
    m_bStopped.store(true);
    CMutexLock lock(m_waitMutex);
    m_wake.notify_all();
  }

  struct Queue {
    CMutex mutex;
    std::deque<WalkStart> deque VULFIX_GUARDED_BY(mutex);
  };

  void Push(unsigned nQueue, WalkStart start) {
    m_nPending.fetch_add(1);
    {
      CMutexLock lock(m_vecQueues[nQueue].mutex);
      m_vecQueues[nQueue].deque.push_back(std::move(start));
    }
    m_nQueued.fetch_add(1);
    CMutexLock lock(m_waitMutex);
    m_wake.notify_one();
  }

  // The newest start from the thread's own queue, else the oldest from another's.
  bool Take(unsigned nSelf, WalkStart& start) {
    for (unsigned i = 0; i < m_vecQueues.size(); ++i) {
      const unsigned n = (nSelf + i) % static_cast<unsigned>(m_vecQueues.size());
      Queue& queue = m_vecQueues[n];
      CMutexLock lock(queue.mutex);
      if (queue.deque.empty()) {
        continue;
      }
      if (i == 0) {
        start = std::move(queue.deque.back());
        queue.deque.pop_back();
      } else {
        start = std::move(queue.deque.front());
        queue.deque.pop_front();
      }
      m_nQueued.fetch_sub(1);
      return true;
    }
    return false;
  }

  // One thread's side of the walk: it hands what it splits off to its own queue.
  class CThreadSplitter final : public ISplitter {
   public:
    CThreadSplitter(CParallelWalk& walk, unsigned nSelf) : m_walk(walk), m_nSelf(nSelf) {}
    bool WantsWork() override { return m_walk.WantsWork(); }
    void Hand(WalkStart start) override { m_walk.Push(m_nSelf, std::move(start)); }

   private:
    CParallelWalk& m_walk;
    const unsigned m_nSelf;
  };

  // The thread `nSelf`: its visitor, its listing buffer and its splitter are its own.
  void Work(unsigned nSelf) {
    std::unique_ptr<IThreadVisitor> pOwnVisitor;
    std::unique_ptr<ListingBuffer> pBuffer;
    if (!RunNotingFatal([&] {
          pOwnVisitor = m_visitor.NewThread();
          pBuffer = std::make_unique<ListingBuffer>();
        })) {
      Stop();
      return;
    }
    IWalkVisitor& visitor = pOwnVisitor != nullptr ? *pOwnVisitor : m_visitor;
    CThreadSplitter splitter(*this, nSelf);
    for (;;) {
      WalkStart start;
      if (!m_bStopped.load() && Take(nSelf, start)) {
        bool bGoOn = false;
        RunNotingFatal([&] {
          bGoOn = WalkFrom(std::move(start), m_options, visitor, &splitter, DescriptorsPerThread(),
                           pBuffer.get());
        });
        if (!bGoOn) {
          m_bStopped.store(true);
        }
        if (m_nPending.fetch_sub(1) == 1 || m_bStopped.load()) {
          CMutexLock lock(m_waitMutex);
          m_wake.notify_all();
        }
        continue;
      }
      CMutexLock lock(m_waitMutex);
      m_nIdle.fetch_add(1);
      while (m_nQueued.load() == 0 && m_nPending.load() != 0 && !m_bStopped.load()) {
        lock.Wait(m_wake);
      }
      m_nIdle.fetch_sub(1);
      if (m_nPending.load() == 0 || m_bStopped.load()) {
        return;
      }
    }
  }

  const WalkOptions& m_options;
  IWalkVisitor& m_visitor;
  std::vector<Queue> m_vecQueues;
  std::atomic<unsigned> m_nIdle{0};
  std::atomic<std::size_t> m_nQueued{0};
  std::atomic<long> m_nPending{0};  // starts queued or being walked
  std::atomic<bool> m_bStopped{false};
  CMutex m_waitMutex;              // guards no member: the waits for m_wake, on the atomics above
  std::condition_variable m_wake;  // with m_waitMutex: work queued, all done, or stopped
};

}  // namespace

bool WalkInParallel(const std::string& strRoot, const WalkOptions& options, IWalkVisitor& visitor) {
  CParallelWalk walk(options, visitor, options.nThreads);
  return walk.Run(strRoot);
}

}  // namespace vulfix_scan
