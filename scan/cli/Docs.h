// The manual page and the shell completions of vulfix-scan, made from its option table.
#ifndef MORVILVULFIX_SCAN_CLI_DOCS_H_
#define MORVILVULFIX_SCAN_CLI_DOCS_H_

#include <string>

namespace vulfix_scan {

// The text of --help: the examples, the description and every option in full, by task; with
// `bBrief` (-h), the first sentence of each option's help only.
std::string UsageText(bool bBrief = false);

// vulfix-scan(1) in man(7) markup; `strVersion` goes in its header.
std::string ManPage(const std::string& strVersion);
// The feed's fields (cli/FeedFormat.h) as the rows of a Markdown table: | record | field | value |.
std::string FeedFieldRows();

// The completion script for bash (bash-completion), zsh (a #compdef file) and fish.
std::string BashCompletion();
std::string ZshCompletion();
std::string FishCompletion();

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_CLI_DOCS_H_
