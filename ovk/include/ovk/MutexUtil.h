// Mutual exclusion, as the host's utility library supplies it.
//
// The plug-in holds a CMutexUtil by value and locks it only through CMutexLockUtil; it calls the
// two constructors and two destructors declared here and nothing else. Their definitions come
// from the host process (ovkhost/ is this project's host-side implementation).
//
// Layout contract. The plug-in reserves the storage of these objects itself: a CMutexUtil inside
// its worker, a CMutexLockUtil in its own stack frames. The host's constructors then build their
// state in that storage, so its size and alignment are fixed here once, for every plug-in and
// every host, like the interface's virtual table:
//
//   CMutexUtil       64 bytes, aligned to 16
//   CMutexLockUtil   16 bytes, aligned to 8
//
// A host implementation keeps its state inside that storage (the sizes leave room to change it)
// and must prove at compile time that it fits. Changing a size or an alignment breaks every
// plug-in built before the change.
#ifndef OVK_MUTEXUTIL_H_
#define OVK_MUTEXUTIL_H_

#include <cstddef>

namespace ovk {

// A non-recursive mutex: it excludes every other holder across threads, and a thread must not
// lock it twice.
class CMutexUtil {
 public:
  static constexpr std::size_t kStorageSize = 64;
  static constexpr std::size_t kStorageAlign = 16;

  CMutexUtil();
  ~CMutexUtil();

  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;

  // Blocks until the calling thread holds the mutex.
  void lock();
  // Releases the mutex; the calling thread must hold it.
  void unlock();

 private:
  alignas(kStorageAlign) unsigned char m_storage[kStorageSize];  // the host's mutex state
};

// A scope lock. `pMutex` is guaranteed to be locked when this object is constructed, and is
// released when it is destroyed, including while an exception leaves the scope.
class CMutexLockUtil {
 public:
  static constexpr std::size_t kStorageSize = 16;
  static constexpr std::size_t kStorageAlign = 8;

  explicit CMutexLockUtil(CMutexUtil* pMutex);
  ~CMutexLockUtil();

  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

 private:
  alignas(kStorageAlign) unsigned char m_storage[kStorageSize];  // the host's guard state
};

}  // namespace ovk

#endif  // OVK_MUTEXUTIL_H_
