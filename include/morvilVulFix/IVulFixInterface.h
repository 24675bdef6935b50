// The host-facing interface of the libmorvilVulFix plug-in.
//
// A host loads libmorvilVulFix.so with dlopen, resolves the two entry points below by their
// mangled names (kGetVulFixInterfaceSymbol, kReleaseVulFixInterfaceSymbol) and calls the worker
// only through IVulFixInterface. Host and plug-in must be built against the same C++ standard
// library ABI: std::string crosses the boundary by reference, and std::bad_alloc may too.
//
// The host also supplies the four ovk facilities the plug-in imports (<ovk/...>); the plug-in's
// references to them are resolved from the host process at load time. Their object sizes are
// part of the binary contract (see each ovk header): a host bringing its own implementation must
// keep them.
#ifndef MORVILVULFIX_IVULFIXINTERFACE_H_
#define MORVILVULFIX_IVULFIXINTERFACE_H_

#include <string>

#if defined(MORVILVULFIX_BUILDING_PLUGIN)
#define MORVILVULFIX_EXPORT __attribute__((visibility("default")))
#else
#define MORVILVULFIX_EXPORT
#endif

// The worker as the host sees it. The order of the operations below is the order of the slots in
// the virtual table and is part of the binary contract: never reorder, insert or remove one.
//
// Every int result is 1 for success or a match and 0 for failure or no match. No operation throws
// an exception of the library's own; std::bad_alloc passes through when memory runs out.
//
// Threads: LoadScanRule, IsRuleMatch and FreeScanRule may be called from several threads at once;
// they serialise on one mutex inside the worker. The four IIS operations share no state.
class IVulFixInterface {
 public:
  // Inert in this library: returns 0 and leaves `bEnabled` as it was.
  virtual int scanIISFtp(bool& bEnabled) = 0;
  // Inert in this library: returns 0 and leaves `bEnabled` as it was.
  virtual int scanIISWebDAV(bool& bEnabled) = 0;
  // Inert in this library: returns 0 and changes nothing.
  virtual int setIISFtp(bool bEnabled) = 0;
  // Inert in this library: returns 0 and changes nothing.
  virtual int setIISWebDAV(bool bEnabled) = 0;

  // Replaces the rule store with the rules of `strRuleDocument`, a JSON object whose member names
  // are rule keys (path texts) and whose string values are rule texts, kept in document order
  // (a repeated name gives one rule per occurrence). Members with an empty name, an empty value
  // or a value that is not a string are skipped. Returns 1 when the document was taken, 0 when it
  // was rejected; a rejected document leaves the rules in force untouched. The text is copied;
  // the caller keeps ownership of its string.
  //
  // The verdict is RapidJSON's with its default flags (strict JSON: no comments, trailing commas,
  // single quotes, NaN or Infinity; nothing but whitespace after the root), with an object root
  // required and these particulars a host should know:
  //  - a NUL byte ends the text: whatever follows it is ignored, and a NUL inside the document
  //    is an early end (an error);
  //  - any of the byte-order-mark bytes EF, BB, BF standing before the root are skipped one by
  //    one, so a whole mark loads and so does a stray part of one ("\xEF\xBB{}");
  //  - names and values end at their first escaped NUL, so "\u0000x" counts as empty;
  //  - byte sequences that are not valid UTF-8 pass through; a lone low surrogate escape is
  //    encoded like any code point, while a high surrogate without its low partner is an error;
  //  - a number that overflows a double (1e400, a 400-digit integer) is an error, even where it
  //    is not a rule's value;
  //  - rejected as well: a root that is not an object, nesting deeper than 64 levels, a number
  //    longer than 200,000,000 characters, and a text longer than 4,294,967,295 bytes up to its
  //    first NUL (the parser's 32-bit lengths could not represent it).
  // Throws std::bad_alloc when memory runs out; the rules in force then stay as they were.
  virtual int LoadScanRule(const std::string& strRuleDocument) = 0;

  // Asks whether a loaded rule applies to `strPath`. The path passes when its file name is the
  // file name of some rule key; then the first rule, in document order, whose key occurs in the
  // path wins. Returns 1 and assigns a copy of that rule's text to `strRuleText`, or returns 0 and
  // leaves `strRuleText` untouched.
  virtual int IsRuleMatch(const std::string& strPath, std::string& strRuleText) = 0;

  // Empties the rule store. Until the next successful LoadScanRule, IsRuleMatch returns 0.
  virtual void FreeScanRule() = 0;

 protected:
  IVulFixInterface() = default;
  // Not virtual, and protected: the host never deletes the worker, it hands it back with
  // ReleaseVulFixInterface().
  ~IVulFixInterface() = default;
  IVulFixInterface(const IVulFixInterface&) = default;
  IVulFixInterface& operator=(const IVulFixInterface&) = default;
};

// Returns the process-wide worker, building it on the first call; later calls return the same
// pointer. The plug-in owns the worker; the host only borrows it until ReleaseVulFixInterface().
// Not synchronised: the host calls the two entry points from one thread at a time. Throws
// std::bad_alloc, and builds nothing, when memory runs out.
MORVILVULFIX_EXPORT IVulFixInterface* GetVulFixInterface();

// Destroys the worker together with its rules, however many times GetVulFixInterface() returned
// it; every interface pointer the host holds becomes invalid. Does nothing when there is no
// worker. Not synchronised, and no worker operation may be running or start on the worker it
// destroys.
MORVILVULFIX_EXPORT void ReleaseVulFixInterface();

// The names under which the dynamic linker sees the two entry points, for dlsym().
inline constexpr char kGetVulFixInterfaceSymbol[] = "_Z18GetVulFixInterfacev";
inline constexpr char kReleaseVulFixInterfaceSymbol[] = "_Z22ReleaseVulFixInterfacev";

using PFN_GetVulFixInterface = IVulFixInterface* (*)();
using PFN_ReleaseVulFixInterface = void (*)();

#endif  // MORVILVULFIX_IVULFIXINTERFACE_H_
