/*
 * Hands out one plug-in worker for the whole process, opened through the loader on first use.
 */
#include "ProcessPlugin.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <ovkhost/PluginLoader.h>

namespace vulfix_testkit {

IVulFixInterface& ProcessWorker(const char* pszPath) {
  // A function-local static is initialized once even when threads race here; the others wait for
  // it.
  static ovkhost::CPluginLoader* s_pLoader = [pszPath] {
    auto* pLoader = new ovkhost::CPluginLoader;  // never closed: workers outlive every caller
    std::string strError;
    if (!pLoader->Open(pszPath, &strError)) {
      std::fprintf(stderr, "%s\n", strError.c_str());
      std::exit(2);
    }
    return pLoader;
  }();
  return *s_pLoader->GetInterface();
}

}  // namespace vulfix_testkit
