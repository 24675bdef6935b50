#include <ovkhost/OvkHost.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace ovk {

namespace {

// How long a waiter spins before it sleeps, and how long a releaser that sees waiters leaves them
// before it may take the mutex again, chosen by the contention benchmark: with eight matchers
// and a reloader, a shorter spin sends waiters to sleep and the wake-up lands in the p99.9 tail,
// and no yield lets a releaser take the mutex straight back. Bounded by time, not by a count of
// pause instructions, whose cost differs about tenfold between processor families.
constexpr std::chrono::microseconds kSpinBeforeSleep{100};
constexpr std::chrono::microseconds kPauseAfterRelease{4};
// Pauses between two looks at the clock; a look costs about as much as a few pauses.
constexpr unsigned kPausesPerLook = 8;

// Spins until `done()` is true or `budget` has passed; returns `done()`'s last answer.
template <class Done>
bool SpinFor(std::chrono::nanoseconds budget, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (unsigned n = 0; n < kPausesPerLook; ++n) {
      __builtin_ia32_pause();
      if (done()) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

// The host's state of an ovk object, kept in the storage that the object's header reserves (its
// layout contract). Refuses to compile when the state outgrows that storage.
template <class Owner, class State>
struct StateIn {
  static_assert(sizeof(State) <= Owner::kStorageSize, "the host state outgrows the ovk storage");
  static_assert(alignof(State) <= Owner::kStorageAlign,
                "the host state needs a stricter alignment than the ovk storage has");

  template <class... Args>
  static void Build(unsigned char* pStorage, Args&&... args) {
    ::new (static_cast<void*>(pStorage)) State(std::forward<Args>(args)...);
  }
  static State& Get(unsigned char* pStorage) {
    return *std::launder(reinterpret_cast<State*>(pStorage));
  }
  static void Destroy(unsigned char* pStorage) { Get(pStorage).~State(); }
};

struct MutexState {
  pthread_mutex_t mutex;
  std::atomic<unsigned> nWaiting{0};  // threads inside lock() that did not get it at once
};
using Mutex = StateIn<CMutexUtil, MutexState>;

struct LockState {
  CMutexUtil* pMutex;
};
using Lock = StateIn<CMutexLockUtil, LockState>;

// All that fileName() needs: the name itself, inside the object's own storage when it fits, so
// that taking a file name costs no allocation beyond the string it returns.
class CFileInfoState {
 public:
  explicit CFileInfoState(std::string_view name) : m_nLength(name.size()) {
    if (name.size() <= sizeof m_szInline) {
      name.copy(m_szInline, name.size());
    } else {
      m_pLong = new std::string(name);
    }
  }
  ~CFileInfoState() {
    if (m_nLength > sizeof m_szInline) {
      delete m_pLong;
    }
  }
  CFileInfoState(const CFileInfoState&) = delete;
  CFileInfoState& operator=(const CFileInfoState&) = delete;

  std::string Name() const {
    return m_nLength <= sizeof m_szInline ? std::string(m_szInline, m_nLength) : *m_pLong;
  }

 private:
  std::size_t m_nLength;
  union {
    char m_szInline[CFileInfo::kStorageSize - 2 * sizeof(std::size_t)];
    std::string* m_pLong;
  };
};
using FileInfo = StateIn<CFileInfo, CFileInfoState>;

}  // namespace

// A futex mutex that a waiter first tries for a while before it sleeps, since the plug-in holds
// it for about a microsecond, far less than a sleep and a wake-up cost. A releaser that sees
// waiters pauses before its next call may take the mutex straight back, which would otherwise
// starve them.
CMutexUtil::CMutexUtil() {
  Mutex::Build(m_storage);
  pthread_mutex_init(&Mutex::Get(m_storage).mutex, nullptr);
}

CMutexUtil::~CMutexUtil() {
  pthread_mutex_destroy(&Mutex::Get(m_storage).mutex);
  Mutex::Destroy(m_storage);
}

void CMutexUtil::lock() {
  MutexState& state = Mutex::Get(m_storage);
  if (pthread_mutex_trylock(&state.mutex) == 0) {
    return;
  }
  state.nWaiting.fetch_add(1, std::memory_order_relaxed);
  const bool bLocked =
      SpinFor(kSpinBeforeSleep, [&] { return pthread_mutex_trylock(&state.mutex) == 0; });
  if (!bLocked) {
    pthread_mutex_lock(&state.mutex);  // sleeps until a release wakes it
  }
  state.nWaiting.fetch_sub(1, std::memory_order_relaxed);
}

void CMutexUtil::unlock() {
  MutexState& state = Mutex::Get(m_storage);
  pthread_mutex_unlock(&state.mutex);
  if (state.nWaiting.load(std::memory_order_relaxed) != 0) {
    // Leave a waiter the time to take it, rather than taking it straight back on the next call.
    SpinFor(kPauseAfterRelease, [] { return false; });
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

namespace {

// The text after the last '/', or all of it; memrchr() looks at many bytes at a time.
std::string_view FileNameOf(const std::string& strPath) {
  const std::string_view path(strPath);
  const void* pSlash = memrchr(path.data(), '/', path.size());
  return pSlash == nullptr
             ? path
             : path.substr(
                   static_cast<std::size_t>(static_cast<const char*>(pSlash) - path.data()) + 1);
}

}  // namespace

CFileInfo::CFileInfo(const std::string& strPath) {
  FileInfo::Build(m_storage, FileNameOf(strPath));
}
CFileInfo::~CFileInfo() {
  FileInfo::Destroy(m_storage);
}

std::string CFileInfo::fileName() {
  return FileInfo::Get(m_storage).Name();
}

// Byte-wise containment. Most keys a path is tested against are longer than the path, or do not
// hold the path's bytes at all, so the length is compared first and the search looks for the
// needle's first byte with memchr() before it compares the rest.
bool CStringUtil::stringContains(const std::string& strHaystack, const std::string& strNeedle) {
  const std::size_t nNeedle = strNeedle.size();
  if (nNeedle == 0) {
    return true;
  }
  if (nNeedle > strHaystack.size()) {
    return false;
  }
  const char* pAt = strHaystack.data();
  const char* const pLast = pAt + (strHaystack.size() - nNeedle);  // the last possible start
  const char* const pNeedle = strNeedle.data();
  for (;;) {
    pAt = static_cast<const char*>(
        std::memchr(pAt, pNeedle[0], static_cast<std::size_t>(pLast - pAt) + 1));
    if (pAt == nullptr) {
      return false;
    }
    if (std::memcmp(pAt + 1, pNeedle + 1, nNeedle - 1) == 0) {
      return true;
    }
    if (pAt == pLast) {
      return false;
    }
    ++pAt;
  }
}

}  // namespace ovk
