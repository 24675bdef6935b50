/*
 * Loads one plug-in library and holds it together with its two entry points as a single unit:
 * either all three members are set or all are null. Open() fills locals first and stores them only
 * after both symbols are found, so a failed call leaves the loader closed. Close() undoes it, and
 * the destructor, move assignment and Open() itself go through it before the handle is lost or
 * replaced.
 */
#include <ovkhost/PluginLoader.h>

#include <dlfcn.h>

#include <utility>

namespace ovkhost {

namespace {

std::string LastDlError() {
  const char* pszError = dlerror();
  return pszError != nullptr ? pszError : "unknown error";
}

}  // namespace

CPluginLoader::~CPluginLoader() {
  Close();
}

// The source is left with null members, so its own Close() does nothing and the library is
// unloaded once.
CPluginLoader::CPluginLoader(CPluginLoader&& other) noexcept
    : m_pHandle(std::exchange(other.m_pHandle, nullptr)),
      m_pfnGet(std::exchange(other.m_pfnGet, nullptr)),
      m_pfnRelease(std::exchange(other.m_pfnRelease, nullptr)) {}

CPluginLoader& CPluginLoader::operator=(CPluginLoader&& other) noexcept {
  if (this != &other) {
    Close();
    m_pHandle = std::exchange(other.m_pHandle, nullptr);
    m_pfnGet = std::exchange(other.m_pfnGet, nullptr);
    m_pfnRelease = std::exchange(other.m_pfnRelease, nullptr);
  }
  return *this;
}

bool CPluginLoader::Open(const std::string& strPath, std::string* pError) {
  Close();
  void* pHandle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (pHandle == nullptr) {
    if (pError != nullptr) {
      *pError = "cannot load " + strPath + ": " + LastDlError();
    }
    return false;
  }
  dlerror();
  void* pGet = dlsym(pHandle, kGetVulFixInterfaceSymbol);
  void* pRelease = dlsym(pHandle, kReleaseVulFixInterfaceSymbol);
  if (pGet == nullptr || pRelease == nullptr) {
    if (pError != nullptr) {
      *pError = strPath + ": not a vulnerability-fix plug-in: missing entry point " +
                (pGet == nullptr ? kGetVulFixInterfaceSymbol : kReleaseVulFixInterfaceSymbol);
    }
    // The handle is not in m_pHandle yet, so Close() would not unload it.
    dlclose(pHandle);
    return false;
  }
  m_pHandle = pHandle;
  m_pfnGet = reinterpret_cast<PFN_GetVulFixInterface>(pGet);
  m_pfnRelease = reinterpret_cast<PFN_ReleaseVulFixInterface>(pRelease);
  return true;
}

void CPluginLoader::Close() {
  if (m_pHandle == nullptr) {
    return;
  }
  // Must come before dlclose(): the function's code lives in the library being unloaded.
  m_pfnRelease();
  dlclose(m_pHandle);
  m_pHandle = nullptr;
  m_pfnGet = nullptr;
  m_pfnRelease = nullptr;
}

}  // namespace ovkhost
