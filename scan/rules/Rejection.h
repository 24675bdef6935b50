// Why the parse routine rejected a rule document, and where in it, said as vulfix-scan says it.
#ifndef MORVILVULFIX_SCAN_RULES_REJECTION_H_
#define MORVILVULFIX_SCAN_RULES_REJECTION_H_

#include <cstddef>
#include <string>

#include "RuleDocument.h"

namespace vulfix_scan {

// Where and why a document was rejected: lines and columns counted from 1 in bytes (0 for a
// document too long to read, which has no place), and RapidJSON's English message for a syntax
// error.
struct Rejection {
  std::size_t nLine = 0;
  std::size_t nColumn = 0;
  std::string strMessage;
};
Rejection PlaceRejection(const std::string& strText, const vulfix::ParseOutcome& outcome);

// "line L, column C: MESSAGE", or the message alone where there is no place.
std::string DescribeRejection(const Rejection& rejection);
std::string DescribeRejection(const std::string& strText, const vulfix::ParseOutcome& outcome);

// Why the plug-in rejected `strText`: DescribeRejection() of the parse routine's verdict, or
// "rejected by the plug-in" when the routine accepts it.
std::string WhyRejected(const std::string& strText);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RULES_REJECTION_H_
