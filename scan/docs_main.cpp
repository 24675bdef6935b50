// vulfix-scan-docs: writes the manual page or a shell completion of vulfix-scan, made from its
// option table, to standard output. Run by the build.
//   vulfix-scan-docs man VERSION | bash | zsh | fish
#include <cstdio>
#include <string>

#include "Docs.h"

int main(int argc, char** argv) {
  const std::string strWhat = argc > 1 ? argv[1] : "";
  std::string strOut;
  if (strWhat == "man" && argc > 2) {
    strOut = vulfix_scan::ManPage(argv[2]);
  } else if (strWhat == "bash") {
    strOut = vulfix_scan::BashCompletion();
  } else if (strWhat == "zsh") {
    strOut = vulfix_scan::ZshCompletion();
  } else if (strWhat == "fish") {
    strOut = vulfix_scan::FishCompletion();
  } else {
    std::fputs("usage: vulfix-scan-docs man VERSION | bash | zsh | fish\n", stderr);
    return 2;
  }
  const bool bWritten = std::fwrite(strOut.data(), 1, strOut.size(), stdout) == strOut.size();
  return bWritten && std::fflush(stdout) == 0 ? 0 : 1;
}
