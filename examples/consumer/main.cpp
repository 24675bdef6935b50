// A host built against the installed package: loads the installed plug-in and asks it one
// question. Prints "match: RULE" and exits 0 when the plug-in answers as it should.
#include <iostream>
#include <string>

#include <morvilVulFix/IVulFixInterface.h>
#include <ovkhost/OvkHost.h>
#include <ovkhost/PluginLoader.h>

#ifndef VULFIX_PLUGIN_PATH
#error "VULFIX_PLUGIN_PATH names the plug-in to load"
#endif

int main() {
  ovkhost::CPluginLoader plugin;
  std::string strError;
  if (!plugin.Open(VULFIX_PLUGIN_PATH, &strError)) {
    std::cerr << strError << "\n";
    return 1;
  }
  IVulFixInterface* pWorker = plugin.GetInterface();
  if (pWorker->LoadScanRule(R"({"/etc/app.conf":"harden app.conf"})") != 1) {
    std::cerr << "the rule document was rejected\n";
    return 1;
  }
  std::string strRule;
  if (pWorker->IsRuleMatch("/chroot/etc/app.conf", strRule) != 1) {
    std::cerr << "no match\n";
    return 1;
  }
  std::cout << "match: " << strRule << "\n";
  return strRule == "harden app.conf" ? 0 : 1;
}
