// The exit statuses of vulfix-scan, grep's.
#ifndef MORVILVULFIX_SCAN_EXITCODE_H_
#define MORVILVULFIX_SCAN_EXITCODE_H_

namespace vulfix_scan {

// A plain enumeration, so that main() returns it as it is.
enum ExitCode : int {
  kExitMatch = 0,    // a path matched; --check: the documents are valid (and clean with --strict)
  kExitNoMatch = 1,  // none did; --check --strict: something was reported
  kExitError = 2,    // usage, an unreadable or rejected document, a failed write, ...
  // --watch only: the rule document could not be read or loaded at the start. A configuration
  // to mend, not a fault that passes: a service manager is not to start it again (the units name
  // it in RestartPreventExitStatus=). 6 is what systemd calls NOTCONFIGURED.
  kExitNotConfigured = 6,
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_EXITCODE_H_
