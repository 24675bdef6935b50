// The plug-in's two exported entry points.
#include <morvilVulFix/IVulFixInterface.h>

#include "CVulFixWorker.h"

// NewInstance() runs only while GetInstance() gives null, so an existing worker is handed out
// again instead of being replaced.
IVulFixInterface* GetVulFixInterface() {
  using Singleton = CSingleton<CVulFixWorker>;
  if (Singleton::GetInstance() == nullptr) {
    return Singleton::NewInstance();
  }
  return Singleton::GetInstance();
}

void ReleaseVulFixInterface() {
  using Singleton = CSingleton<CVulFixWorker>;
  // Without an instance the call does nothing.
  if (Singleton::GetInstance() != nullptr) {
    Singleton::RemoveInstance();
  }
}
