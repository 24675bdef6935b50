/*
 * Picks one plug-in file and opens it. The sources are tried in order: the caller's name, the
 * environment variable, then the places derived from the running executable. The first source that
 * yields a file decides: if that file fails to load, its error is returned and no later source is
 * tried, so a broken choice is not hidden by another copy.
 */
#include "PluginSearch.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace vulfix_scan {

namespace {

const char kPluginFile[] = "libmorvilVulFix.so";

std::vector<std::string> DefaultPluginCandidates() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return {kPluginFile};
  }
  const fs::path dir = self.parent_path();
  // The second path is tidied as text alone, without asking the file system, so any ".." in it is
  // folded away.
  return {(dir / kPluginFile).string(),
          (dir / MORVIL_PLUGIN_INSTALL_RELDIR / kPluginFile).lexically_normal().string()};
}

Status OpenNamed(const std::string& strFile, ovkhost::CPluginLoader& plugin) {
  std::string strError;
  return plugin.Open(strFile, &strError) ? Status() : Status::Failure(strError);
}

}  // namespace

Status OpenPlugin(const std::string& strPlugin, ovkhost::CPluginLoader& plugin) {
  if (!strPlugin.empty()) {
    return OpenNamed(strPlugin, plugin);
  }
  const char* pszFromEnvironment = std::getenv("VULFIX_PLUGIN");
  // A variable that is set but empty counts as unset.
  if (pszFromEnvironment != nullptr && *pszFromEnvironment != '\0') {
    return OpenNamed(pszFromEnvironment, plugin);
  }
  const std::vector<std::string> vecCandidates = DefaultPluginCandidates();
  for (const std::string& strCandidate : vecCandidates) {
    std::error_code error;
    // This overload reports trouble through `error` and returns false, so a path that cannot be
    // examined is passed over and does not throw.
    if (fs::exists(strCandidate, error)) {
      return OpenNamed(strCandidate, plugin);
    }
  }
  std::string strTried;
  for (const std::string& strCandidate : vecCandidates) {
    strTried += (strTried.empty() ? "" : ", ") + strCandidate;
  }
  return Status::Failure("cannot find the plug-in " + std::string(kPluginFile) + " (looked for " +
                         strTried + "); name it with --plugin=FILE or VULFIX_PLUGIN");
}

}  // namespace vulfix_scan
