// Loading the plug-in the way a host does: dlopen, the two mangled entry points, dlclose.
#ifndef OVKHOST_PLUGINLOADER_H_
#define OVKHOST_PLUGINLOADER_H_

#include <morvilVulFix/IVulFixInterface.h>

#include <string>

namespace ovkhost {

// Owns one dlopen handle of the plug-in. Not copyable; movable. Not synchronised: use one loader
// from one thread at a time (the worker it hands out may be used from several).
class CPluginLoader {
 public:
  CPluginLoader() = default;
  // Closes the library if it is open (see Close()).
  ~CPluginLoader();

  CPluginLoader(CPluginLoader&& other) noexcept;
  CPluginLoader& operator=(CPluginLoader&& other) noexcept;
  CPluginLoader(const CPluginLoader&) = delete;
  CPluginLoader& operator=(const CPluginLoader&) = delete;

  // Loads the plug-in at `strPath` with every symbol bound now, and resolves both entry points.
  // Returns true on success. On failure returns false, leaves the loader closed and, if `pError`
  // is not null, stores a message naming the file and the reason. Closes any library opened
  // before.
  bool Open(const std::string& strPath, std::string* pError);

  bool IsOpen() const { return m_pHandle != nullptr; }

  // The entry points of the open library. Must not be called while the loader is closed.
  IVulFixInterface* GetInterface() const { return m_pfnGet(); }
  void ReleaseInterface() const { m_pfnRelease(); }

  // Releases the worker (if any) and unloads the library. Every interface pointer taken from it
  // becomes invalid. Does nothing when the loader is closed.
  void Close();

 private:
  void* m_pHandle = nullptr;
  PFN_GetVulFixInterface m_pfnGet = nullptr;
  PFN_ReleaseVulFixInterface m_pfnRelease = nullptr;
};

}  // namespace ovkhost

#endif  // OVKHOST_PLUGINLOADER_H_
