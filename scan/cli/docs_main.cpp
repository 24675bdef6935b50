// vulfix-scan-docs: writes the manual page or a shell completion of vulfix-scan, made from its
// option table, to the file named last. Run by the build, one file a command.
//   vulfix-scan-docs man VERSION FILE | bash FILE | zsh FILE | fish FILE | feed FILE
// ("feed": the rows of the feed guide's table of fields, which its test compares; FILE "-" is
// standard output.)
#include <cstdio>
#include <string>

#include "cli/Docs.h"

int main(int argc, char** argv) {
  const std::string strWhat = argc > 1 ? argv[1] : "";
  const int nWanted = strWhat == "man" ? 4 : 3;
  std::string strOut;
  if (argc != nWanted) {
    strOut.clear();
  } else if (strWhat == "man") {
    strOut = vulfix_scan::ManPage(argv[2]);
  } else if (strWhat == "bash") {
    strOut = vulfix_scan::BashCompletion();
  } else if (strWhat == "zsh") {
    strOut = vulfix_scan::ZshCompletion();
  } else if (strWhat == "fish") {
    strOut = vulfix_scan::FishCompletion();
  } else if (strWhat == "feed") {
    strOut = vulfix_scan::FeedFieldRows();
  }
  if (strOut.empty()) {
    std::fputs(
        "usage: vulfix-scan-docs man VERSION FILE | bash FILE | zsh FILE | fish FILE | feed FILE\n",
        stderr);
    return 2;
  }
  const std::string strFile = argv[argc - 1];
  std::FILE* pFile = strFile == "-" ? stdout : std::fopen(strFile.c_str(), "wb");
  if (pFile == nullptr) {
    std::perror(argv[argc - 1]);
    return 1;
  }
  const bool bWritten = std::fwrite(strOut.data(), 1, strOut.size(), pFile) == strOut.size();
  return std::fclose(pFile) == 0 && bWritten ? 0 : 1;
}
