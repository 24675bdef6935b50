// Which lock guards what, in clang's thread-safety attributes: the clang build checks them
// (-Wthread-safety, an error there); other compilers see nothing. A member marked
// VULFIX_GUARDED_BY(m) is read and written only with the CMutex m held; one marked
// VULFIX_GUARDED_BY(r), for a CThreadRole r, only by the thread that holds that role.
#ifndef MORVILVULFIX_SCAN_THREADSAFETY_H_
#define MORVILVULFIX_SCAN_THREADSAFETY_H_

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define VULFIX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VULFIX_THREAD_ATTRIBUTE(x)
#endif

#define VULFIX_CAPABILITY(x) VULFIX_THREAD_ATTRIBUTE(capability(x))
#define VULFIX_SCOPED_CAPABILITY VULFIX_THREAD_ATTRIBUTE(scoped_lockable)
#define VULFIX_GUARDED_BY(x) VULFIX_THREAD_ATTRIBUTE(guarded_by(x))
#define VULFIX_PT_GUARDED_BY(x) VULFIX_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define VULFIX_REQUIRES(...) VULFIX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define VULFIX_EXCLUDES(...) VULFIX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define VULFIX_ACQUIRE(...) VULFIX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define VULFIX_RELEASE(...) VULFIX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define VULFIX_ASSERT_CAPABILITY(x) VULFIX_THREAD_ATTRIBUTE(assert_capability(x))

namespace vulfix_scan {

// A mutex the analysis knows. Not recursive.
class VULFIX_CAPABILITY("mutex") CMutex {
 public:
  void Lock() VULFIX_ACQUIRE() { m_mutex.lock(); }
  void Unlock() VULFIX_RELEASE() { m_mutex.unlock(); }
  // Takes it if no one holds it; returns whether it did.
  bool TryLock() VULFIX_THREAD_ATTRIBUTE(try_acquire_capability(true)) {
    return m_mutex.try_lock();
  }
  // Tells the analysis that the caller holds it, where it cannot see so: a lambda called back
  // while the lock is held. Checks nothing.
  void AssertHeld() const VULFIX_ASSERT_CAPABILITY(this) {}

 private:
  friend class CMutexLock;
  std::mutex m_mutex;
};

// Holds a CMutex for its scope, and lets a condition variable wait with it: Wait() unlocks it
// while it sleeps and holds it again when it returns, so that for the analysis it stays held.
class VULFIX_SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex& mutex) VULFIX_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  ~CMutexLock() VULFIX_RELEASE() {}

  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

  // One wait on `condition`; the caller looks at what it waits for again, in a loop.
  void Wait(std::condition_variable& condition) { condition.wait(m_lock); }
  // The same, for at most `limit`.
  template <typename Rep, typename Period>
  void WaitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> limit) {
    condition.wait_for(m_lock, limit);
  }

 private:
  std::unique_lock<std::mutex> m_lock;
};

// A thread's role, as a capability the analysis knows: what only the thread in that role may
// touch (the watch's loop's state) is guarded by it, and what only it may call requires it. The
// thread takes the role for as long as it runs in it (CRoleTaken); code the analysis cannot
// follow there (a handler the loop calls back, a lambda) says that it runs in it (AssertHeld()),
// which a build with assertions checks.
class VULFIX_CAPABILITY("role") CThreadRole {
 public:
  void Take() VULFIX_ACQUIRE() { m_owner = std::this_thread::get_id(); }
  void Leave() VULFIX_RELEASE() { m_owner = std::thread::id(); }
  void AssertHeld() const VULFIX_ASSERT_CAPABILITY(this) {
    assert(m_owner == std::this_thread::get_id());
  }

 private:
  std::thread::id m_owner;  // written by the thread that takes it, read by it alone
};

// Holds a CThreadRole for its scope, on the thread that makes it.
class VULFIX_SCOPED_CAPABILITY CRoleTaken {
 public:
  explicit CRoleTaken(CThreadRole& role) VULFIX_ACQUIRE(role) : m_role(role) { m_role.Take(); }
  ~CRoleTaken() VULFIX_RELEASE() { m_role.Leave(); }

  CRoleTaken(const CRoleTaken&) = delete;
  CRoleTaken& operator=(const CRoleTaken&) = delete;

 private:
  CThreadRole& m_role;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_THREADSAFETY_H_
