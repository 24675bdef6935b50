// The host's CMutexUtil and CMutexLockUtil.
//
// A thread that finds the mutex held spins for about as long as it is usually held, then takes a
// ticket and queues. Queued threads are served in ticket order and sleep until their turn comes
// near; only the queue's head may take the mutex from the queue. A thread that has not queued may
// still take a free mutex before the head, which keeps a busy mutex busy: handing it to a sleeper
// would leave it idle for a wake-up, which costs many holds. It may do so kPassesBeforeTurn times
// for each head; the hold that passes the head for the last time ends by handing the mutex to the
// head. So a queued thread is passed by at most kPassesBeforeTurn later arrivals, all while it is
// the head.
//
// Queued threads sleep, except, when the processors allow it, the first few: a sleeping head is
// woken by a release that passed it as its turn comes within a wake-up, so that it runs when the
// mutex is handed over, and sleeps while its turn is further away than a sleep and a wake-up
// take. Spinning is for time shorter than a sleep: a thread that has not queued spins about as
// long as the mutex is usually held, the head only while its turn is near. Both the usual hold
// and the usual wake-up are measured.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <utility>

#include <ovk/MutexUtil.h>

#include "StateIn.h"

namespace ovk {

namespace {

// Chosen with the mutex benchmarks (8 matchers and a reloader on 6 processors, 14 matchers on 2,
// and the plug-in's own contention case on 15): fewer passes per head mean more hand-overs,
// which cost throughput (16 lost a quarter of it with 4 matchers on 15 processors); more lengthen
// every queued thread's wait, which is about the queue's length times the passes (32 brought the
// 6-processor case's p99.9 to 190 µs).
constexpr std::uint32_t kPassesBeforeTurn = 24;
// How many queued threads stay awake, the head among them: one for each kProcessorsPerAwake
// processors, at most kMostAwake, while the queue leaves processors to spare; else the head
// alone. With more than one, the next head spins as the mutex is handed on, and no turn waits
// for a wake-up. With 9 threads on 6 processors, two awake already cost the holder its processor
// now and then (p99.9 above 1 ms).
constexpr unsigned kProcessorsPerAwake = 3;
constexpr unsigned kMostAwake = 8;
constexpr std::int64_t kMostFollowNs = 1'000'000;  // then an awake waiter sleeps after all
constexpr std::uint32_t kFirstHoldGuessNs = 1'000;
constexpr std::uint32_t kFirstWakeGuessNs = 10'000;
constexpr std::uint16_t kSampleEvery = 16;  // one hold in this many is timed
// Bounds of a spin, whatever was measured; and of a head's sleep, after which it looks again (a
// holder that passed it and left does not wake it).
constexpr std::int64_t kMinSpinNs = 250;
constexpr std::int64_t kMaxSpinNs = 100'000;
constexpr std::int64_t kMinNapNs = 20'000;
constexpr std::int64_t kMaxNapNs = 1'000'000;
// Pauses between two looks at the clock; a look costs about as much as a few pauses.
constexpr unsigned kPausesPerLook = 8;

// What nWord holds. A holder writes the shared line as little as it can, so the kind of hold
// lives in the word its acquisition writes anyway.
constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kHeld = 1;          // by a thread that found nobody queued
constexpr std::uint32_t kHeldPassing = 2;   // by a thread that passed a queued head
constexpr std::uint32_t kHeldServed = 3;    // by a served head
constexpr std::uint32_t kHeldHeadDue = 4;   // by a thread that passed the head for the last time;
                                            // its release hands the mutex to the head
constexpr std::uint32_t kHandedToHead = 5;  // held for the head, which has not taken it yet

// The head's ticket and whether it may be asleep, in one word, so that a release that read an
// older head's ticket cannot change the flag of the next: the head clears the flag while it
// spins and sets it before it sleeps, a release that wakes it clears it, and the served head sets
// it for the next in line, who sleeps until a release wakes it.
constexpr std::uint64_t HeadState(std::uint32_t nTicket, bool bMaySleep) {
  return std::uint64_t{nTicket} << 32 | std::uint64_t{bMaySleep};
}

// nWord is the mutex. The fields up to nWokenAtNs are read by anyone and changed as their
// comments say; the rest belong to the holder.
struct MutexState {
  std::atomic<std::uint32_t> nWord{kFree};
  std::atomic<std::uint32_t> nNextTicket{0};  // taken by each thread that queues
  std::atomic<std::uint32_t> nHeadTicket{0};  // the head's, advanced by the head once served;
                                              // equal to nNextTicket while nobody is queued
  std::atomic<std::uint32_t> nSleepSeq{0};    // the futex queued threads sleep on, bumped
                                              // before each wake-up
  std::atomic<std::uint32_t> nPasses{0};      // holds that passed the head, set by holders
  std::atomic<std::uint32_t> nUsualHoldNs{kFirstHoldGuessNs};  // set by holders
  std::atomic<std::uint64_t> nHeadState{HeadState(0, true)};
  std::atomic<std::uint32_t> nUsualWakeNs{kFirstWakeGuessNs};  // set by woken heads
  std::atomic<std::int64_t> nWokenAtNs{0};                     // when the last wake-up was sent
  std::int64_t nHeldSinceNs = -1;  // when a timed hold began; -1: not timed
};
using Mutex = host::StateIn<CMutexUtil, MutexState>;

struct LockState {
  CMutexUtil* pMutex;
};
using Lock = host::StateIn<CMutexLockUtil, LockState>;

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Moves a usual duration an eighth of the way to a new measurement.
void Measured(std::atomic<std::uint32_t>& nUsualNs, std::int64_t nNs) {
  const std::uint32_t nUsual = nUsualNs.load(std::memory_order_relaxed);
  const auto nNew = static_cast<std::uint32_t>(std::clamp<std::int64_t>(nNs, 0, kMaxNapNs));
  nUsualNs.store(nUsual - nUsual / 8 + nNew / 8, std::memory_order_relaxed);
}

// Spins until `done()` is true or `nBudgetNs` has passed; returns `done()`'s last answer.
template <class Done>
bool SpinFor(std::int64_t nBudgetNs, Done done) {
  const std::int64_t nDeadline = NowNs() + nBudgetNs;
  for (;;) {
    for (unsigned n = 0; n < kPausesPerLook; ++n) {
      __builtin_ia32_pause();
      if (done()) {
        return true;
      }
    }
    if (NowNs() >= nDeadline) {
      return false;
    }
  }
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex is a plain 32-bit word");

std::uint32_t* FutexOf(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Queued threads sleep on one word, each with its ticket's bit, so that a wake-up reaches the
// thread meant (and, with more than 32 queued, those that share its bit, which look and sleep
// again).
std::uint32_t BitOf(std::uint32_t nTicket) {
  return 1u << (nTicket % 32);
}

// Sleeps until a wake-up for `nTicket`, a change of nSleepSeq from `nSeen`, or the monotonic
// clock's `nUntilNs` (none if negative); returns whether a wake-up ended it.
bool Sleep(MutexState& state, std::uint32_t nSeen, std::uint32_t nTicket, std::int64_t nUntilNs) {
  const timespec until{static_cast<time_t>(nUntilNs / 1'000'000'000),
                       static_cast<long>(nUntilNs % 1'000'000'000)};
  return syscall(SYS_futex, FutexOf(state.nSleepSeq), FUTEX_WAIT_BITSET_PRIVATE, nSeen,
                 nUntilNs < 0 ? nullptr : &until, nullptr, BitOf(nTicket)) == 0;
}

void Wake(MutexState& state, std::uint32_t nTicket) {
  state.nSleepSeq.fetch_add(1);
  syscall(SYS_futex, FutexOf(state.nSleepSeq), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr,
          BitOf(nTicket));
}

// Wakes the head, `nTicket`, unless it spins, another release has woken it already, or it is no
// longer the head.
void WakeHead(MutexState& state, std::uint32_t nTicket) {
  std::uint64_t nAsleep = HeadState(nTicket, true);
  if (state.nHeadState.compare_exchange_strong(nAsleep, HeadState(nTicket, false))) {
    state.nWokenAtNs.store(NowNs(), std::memory_order_relaxed);
    Wake(state, nTicket);
  }
}

// Takes a free mutex as a thread that has not queued: one that passes the head if any is queued.
bool TakeFree(MutexState& state, std::uint32_t nAs) {
  std::uint32_t nExpected = kFree;
  return state.nWord.load(std::memory_order_relaxed) == kFree &&
         state.nWord.compare_exchange_strong(nExpected, nAs, std::memory_order_acquire);
}

bool TakeFree(MutexState& state) {
  return TakeFree(state, state.nNextTicket.load(std::memory_order_relaxed) !=
                                 state.nHeadTicket.load(std::memory_order_relaxed)
                             ? kHeldPassing
                             : kHeld);
}

// The head's ways in: a free mutex, or one handed to it.
bool TakeAsHead(MutexState& state) {
  if (state.nWord.load(std::memory_order_acquire) == kHandedToHead) {
    state.nWord.store(kHeldServed, std::memory_order_relaxed);
    return true;
  }
  return TakeFree(state, kHeldServed);
}

// How long the head expects to wait: the passes left before its turn, and the current hold.
std::int64_t HeadWaitNs(const MutexState& state) {
  const std::uint32_t nPasses =
      std::min(state.nPasses.load(std::memory_order_relaxed), kPassesBeforeTurn);
  return std::int64_t{kPassesBeforeTurn - nPasses + 1} *
         state.nUsualHoldNs.load(std::memory_order_relaxed);
}

// How many of `nQueued` queued threads stay awake: none but the head when the queued threads and
// the holder could not all run at once with a processor to spare, where a spinning waiter takes
// a processor from the holder; else one for each kProcessorsPerAwake processors this thread may
// run on (looked up again now and then).
unsigned AwakeWaiters(std::uint32_t nQueued) {
  thread_local unsigned t_nProcessors = 1;
  thread_local unsigned t_nUntilLook = 0;
  if (t_nUntilLook-- == 0) {
    t_nUntilLook = 4096;
    cpu_set_t processors;
    t_nProcessors = sched_getaffinity(0, sizeof processors, &processors) == 0
                        ? static_cast<unsigned>(CPU_COUNT(&processors))
                        : 1;
  }
  return t_nProcessors < nQueued + 3
             ? 1
             : std::clamp(t_nProcessors / kProcessorsPerAwake, 1u, kMostAwake);
}

// Returns once the thread that queued with `nTicket` holds the mutex. Every look at the state
// follows the read of nSleepSeq that the sleep compares, so that a change made after the look
// ends the sleep.
void WaitForTurn(MutexState& state, std::uint32_t nTicket) {
  const unsigned nAwake = AwakeWaiters(state.nNextTicket.load() - state.nHeadTicket.load());
  std::int64_t nNapNs = 0;
  bool bFollowed = false;
  for (;;) {
    const std::uint32_t nSeen = state.nSleepSeq.load();
    const std::uint32_t nAhead = nTicket - state.nHeadTicket.load();
    if (nAhead != 0) {
      // One of the first few spins until it is the head, for a while; the others sleep.
      const bool bFollow = nAhead < nAwake && !std::exchange(bFollowed, true);
      if (!bFollow ||
          !SpinFor(kMostFollowNs, [&] { return state.nHeadTicket.load() == nTicket; })) {
        Sleep(state, nSeen, nTicket, -1);
      }
      continue;
    }
    state.nHeadState.store(HeadState(nTicket, false));
    const std::int64_t nWaitNs = HeadWaitNs(state);
    const std::int64_t nWakeNs = state.nUsualWakeNs.load(std::memory_order_relaxed);
    const bool bNear = nWaitNs <= nWakeNs + kMinNapNs;  // too near to sleep
    if (SpinFor(std::clamp<std::int64_t>(bNear ? nWaitNs : 0, kMinSpinNs, kMaxSpinNs),
                [&] { return TakeAsHead(state); })) {
      return;
    }
    // A release that read the flag before this store saw a head that spins, so the look after
    // the store must catch what that release did.
    state.nHeadState.store(HeadState(nTicket, true));
    const std::uint32_t nSeenAsleep = state.nSleepSeq.load();
    if (TakeAsHead(state)) {
      return;
    }
    // The release of a holder that did not pass the head wakes it; one that passed it may leave
    // without, so then the head sleeps only until its turn would come.
    std::int64_t nUntilNs = -1;
    if (state.nPasses.load() != 0) {
      nNapNs = nNapNs == 0 ? std::clamp<std::int64_t>(nWaitNs - nWakeNs, kMinNapNs, kMaxNapNs)
                           : std::min(2 * nNapNs, kMaxNapNs);
      nUntilNs = NowNs() + nNapNs;
    }
    if (Sleep(state, nSeenAsleep, nTicket, nUntilNs)) {
      Measured(state.nUsualWakeNs, NowNs() - state.nWokenAtNs.load(std::memory_order_relaxed));
    }
  }
}

}  // namespace

CMutexUtil::CMutexUtil() {
  Mutex::Build(m_storage);
}

CMutexUtil::~CMutexUtil() {
  Mutex::Destroy(m_storage);
}

void CMutexUtil::lock() {
  MutexState& state = Mutex::Get(m_storage);
  const auto spinNs = [&] {
    return std::clamp<std::int64_t>(state.nUsualHoldNs.load(std::memory_order_relaxed), kMinSpinNs,
                                    kMaxSpinNs);
  };
  if (TakeFree(state) || SpinFor(spinNs(), [&] { return TakeFree(state); })) {
    if (state.nWord.load(std::memory_order_relaxed) == kHeldPassing) {
      const std::uint32_t nPasses = state.nPasses.load(std::memory_order_relaxed) + 1;
      // Relaxed: a head that reads the count after the first pass's bump below sees it.
      state.nPasses.store(nPasses, std::memory_order_relaxed);
      if (nPasses == 1) {
        state.nSleepSeq.fetch_add(1);  // a head asleep without a deadline looks again
      }
      if (nPasses >= kPassesBeforeTurn) {
        state.nWord.store(kHeldHeadDue, std::memory_order_relaxed);
      }
    }
  } else {
    const std::uint32_t nTicket = state.nNextTicket.fetch_add(1);
    WaitForTurn(state, nTicket);
    state.nPasses.store(0, std::memory_order_relaxed);
    state.nHeadState.store(HeadState(nTicket + 1, true));
    state.nHeadTicket.store(nTicket + 1);
  }
  thread_local std::uint16_t t_nUntilSample = 1;  // per thread: the holds of every mutex count
  if (--t_nUntilSample == 0) {
    t_nUntilSample = kSampleEvery;
    state.nHeldSinceNs = NowNs();
  }
}

void CMutexUtil::unlock() {
  MutexState& state = Mutex::Get(m_storage);
  if (state.nHeldSinceNs >= 0) {
    Measured(state.nUsualHoldNs, NowNs() - state.nHeldSinceNs);
    state.nHeldSinceNs = -1;
  }
  const std::uint32_t nHeld = state.nWord.load(std::memory_order_relaxed);
  if (nHeld == kHeldHeadDue) {
    const std::uint32_t nHead = state.nHeadTicket.load();
    state.nWord.store(kHandedToHead);
    WakeHead(state, nHead);
    return;
  }
  // A release that passed the head leaves it asleep until its turn is a wake-up away: the
  // passing thread usually comes straight back, and a head that cannot have the mutex only
  // burns a processor. Any other release wakes it, since nobody else may come.
  const bool bWakeHead = nHeld != kHeldPassing ||
                         HeadWaitNs(state) <= state.nUsualWakeNs.load(std::memory_order_relaxed);
  state.nWord.store(kFree);
  if (bWakeHead) {
    const std::uint32_t nHead = state.nHeadTicket.load();
    const std::uint32_t nQueued = state.nNextTicket.load() - nHead;
    if (nQueued != 0) {
      WakeHead(state, nHead);
    }
    // A served head's release also wakes the thread that its turn brought among the awake.
    const unsigned nAwake = nHeld == kHeldServed ? AwakeWaiters(nQueued) : 1;
    if (nAwake > 1 && nQueued >= nAwake) {
      Wake(state, nHead + nAwake - 1);  // GCOVR_EXCL_LINE: needs six processors or more
    }
  }
}

CMutexLockUtil::CMutexLockUtil(CMutexUtil* pMutex) {
  pMutex->lock();
  Lock::Build(m_storage, LockState{pMutex});
}

CMutexLockUtil::~CMutexLockUtil() {
  Lock::Get(m_storage).pMutex->unlock();
  Lock::Destroy(m_storage);
}

}  // namespace ovk
