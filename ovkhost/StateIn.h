// How the host keeps the state of an ovk object in the storage that the object's header reserves
// (its layout contract). Internal to ovkhost/.
#ifndef MORVIL_OVKHOST_STATEIN_H_
#define MORVIL_OVKHOST_STATEIN_H_

#include <new>
#include <utility>

namespace ovk::host {

// `State` built in, and taken from, the storage of an `Owner`. Refuses to compile when the state
// outgrows that storage or needs a stricter alignment.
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

}  // namespace ovk::host

#endif  // MORVIL_OVKHOST_STATEIN_H_
