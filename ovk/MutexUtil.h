// Mutual exclusion, as the host's utility library supplies it.
//
// The plug-in holds a CMutexUtil by value and locks it only through CMutexLockUtil; it calls the
// two constructors and two destructors declared here and nothing else. Their definitions come
// from the host process (see ovkhost/ for this project's host-side implementation).
#ifndef OVK_MUTEXUTIL_H_
#define OVK_MUTEXUTIL_H_

#include <pthread.h>

#include <atomic>

namespace ovk {

// A non-recursive mutex: it excludes every other holder across threads, and a thread must not
// lock it twice.
class CMutexUtil {
 public:
  CMutexUtil();
  ~CMutexUtil();

  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;

  // Blocks until the calling thread holds the mutex.
  void lock();
  // Releases the mutex; the calling thread must hold it.
  void unlock();

 private:
  pthread_mutex_t m_mutex;
  std::atomic<unsigned> m_nWaiting{0};  // threads inside lock() that did not get it at once
};

// A scope lock. `pMutex` is guaranteed to be locked when this object is constructed, and is
// released when it is destroyed, including while an exception leaves the scope.
class CMutexLockUtil {
 public:
  explicit CMutexLockUtil(CMutexUtil* pMutex);
  ~CMutexLockUtil();

  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

 private:
  CMutexUtil* m_pMutex;
};

}  // namespace ovk

#endif  // OVK_MUTEXUTIL_H_
