// Which of two scanners that share the plug-in asks it first. The plug-in answers one question at
// a time, and its lock lets a thread that keeps asking go before one that waits, many times over:
// a walk's matching thread that asks back to back would hold up the watch's loop, which answers
// one event at a time, for many of the walk's questions. Here the loop's questions (the urgent
// ones) come first: a background question is not begun while an urgent turn lasts, for up to
// kMostBackgroundWait, so that an urgent question waits for one background question at most,
// and a loop that never rests cannot starve the walk: it gets a question in at least that often.
//
// Thread-safe. Cost: an atomic add and subtract per urgent question; an atomic load per
// background one, and a wait only while an urgent one is under way.
#ifndef MORVILVULFIX_SCAN_PLUGINTURNS_H_
#define MORVILVULFIX_SCAN_PLUGINTURNS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vulfix_scan {

class CPluginTurns {
 public:
  // Around each urgent question.
  void UrgentBegins() { m_nUrgent.fetch_add(1, std::memory_order_acq_rel); }
  void UrgentEnds() {
    if (m_nUrgent.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      { std::lock_guard<std::mutex> lock(m_mutex); }  // a background waiter between look and wait
      m_noUrgent.notify_all();
    }
  }
  // An urgent turn for as long as it lives: the loop holds one while it answers a round of events,
  // so that the walk waits once for the round, not once for each of its questions.
  class CUrgent {
   public:
    explicit CUrgent(CPluginTurns& turns) : m_turns(turns) { m_turns.UrgentBegins(); }
    ~CUrgent() { m_turns.UrgentEnds(); }
    CUrgent(const CUrgent&) = delete;
    CUrgent& operator=(const CUrgent&) = delete;

   private:
    CPluginTurns& m_turns;
  };

  static constexpr std::chrono::milliseconds kMostBackgroundWait{5};

  // Before each background question: waits while an urgent turn lasts, up to
  // kMostBackgroundWait.
  void BeforeBackground() {
    if (m_nUrgent.load(std::memory_order_acquire) == 0) {
      return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_noUrgent.wait_for(lock, kMostBackgroundWait,
                        [this] { return m_nUrgent.load(std::memory_order_acquire) == 0; });
  }

 private:
  std::atomic<int> m_nUrgent{0};
  std::mutex m_mutex;
  std::condition_variable m_noUrgent;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_PLUGINTURNS_H_
