// The smallest useful host: loads the plug-in, hands it a rule document and asks about paths.
//
//   vulfix-example-host RULES.json PATH...
//
// Prints "PATH<TAB>RULE" for every path a rule applies to.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <ovkhost/OvkHost.h>  // this executable supplies the ovk facilities to the plug-in
#include <ovkhost/PluginLoader.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: vulfix-example-host RULES.json PATH...\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "vulfix-example-host: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::ostringstream text;
  text << file.rdbuf();

  ovkhost::CPluginLoader plugin;
  std::string strError;
  if (!plugin.Open(VULFIX_PLUGIN_PATH, &strError)) {
    std::cerr << "vulfix-example-host: " << strError << "\n";
    return 2;
  }
  IVulFixInterface* pWorker = plugin.GetInterface();
  if (pWorker->LoadScanRule(text.str()) != 1) {
    std::cerr << "vulfix-example-host: " << argv[1] << ": not a valid rule document\n";
    return 2;
  }
  int nMatched = 0;
  for (int i = 2; i < argc; ++i) {
    std::string strRule;
    if (pWorker->IsRuleMatch(argv[i], strRule) == 1) {
      std::cout << argv[i] << '\t' << strRule << '\n';
      ++nMatched;
    }
  }
  return nMatched > 0 ? 0 : 1;  // the loader releases the worker and unloads the plug-in
}
