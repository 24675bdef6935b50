// A process-wide single instance of T with a reference count.
//
// T derives from CSingleton<T> and passes its own `this` to the base constructor:
//
//   class CWorker : public IFoo, public CSingleton<CWorker> {
//    public:
//     CWorker() : CSingleton<CWorker>(this) {}
//   };
//
// Nothing here is locked and neither static is atomic: callers serialise every call.
#ifndef MORVILVULFIX_CSINGLETON_H_
#define MORVILVULFIX_CSINGLETON_H_

#include <cstdint>

template <class T>
class CSingleton {
 public:
  // Returns the instance, or null when there is none. Changes nothing.
  static T* GetInstance() { return m_pInstance; }

  // Builds the instance with `new` when there is none, then adds 1 to the count, and returns the
  // instance. If building throws, the exception reaches the caller, the allocation is released,
  // there is still no instance and the count is unchanged.
  static T* NewInstance() {
    if (m_pInstance == nullptr) {
      try {
        m_pInstance = new T;
      } catch (...) {
        // The base constructor had already recorded the object that failed to build.
        m_pInstance = nullptr;
        throw;
      }
    }
    ++m_nRef;
    return m_pInstance;
  }

  // Takes 1 from the count (never below 0); when it reaches 0, deletes the instance and leaves
  // none. Does nothing when there is no instance.
  static void RemoveInstance() {
    if (m_pInstance == nullptr) {
      return;
    }
    if (m_nRef != 0) {
      --m_nRef;
    }
    if (m_nRef == 0) {
      delete m_pInstance;
      m_pInstance = nullptr;
    }
  }

 protected:
  // Records `pSelf`, the object under construction, as the instance. Taking the derived pointer
  // from T keeps this well defined: the base never casts itself to a T that is not built yet.
  explicit CSingleton(T* pSelf) { m_pInstance = pSelf; }

  // Leaves the instance pointer and the count alone; RemoveInstance() clears them.
  virtual ~CSingleton() {}

  CSingleton(const CSingleton&) = delete;
  CSingleton& operator=(const CSingleton&) = delete;

 private:
  static T* m_pInstance;
  static std::int32_t m_nRef;
};

template <class T>
T* CSingleton<T>::m_pInstance = nullptr;

template <class T>
std::int32_t CSingleton<T>::m_nRef = 0;

#endif  // MORVILVULFIX_CSINGLETON_H_
