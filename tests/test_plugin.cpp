// The plug-in's lifecycle and binary layout, seen through the interface as a host sees it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <ovk/FileInfo.h>
#include <ovk/MutexUtil.h>
#include <ovk/StringUtil.h>

#include "TestSupport.h"

namespace {

using vulfix_test::PluginTest;

using LifecycleTest = PluginTest;

TEST_F(LifecycleTest, RepeatedGetReturnsOneWorkerAndOneReleaseDestroysIt) {
  IVulFixInterface* pAgain = Loader().GetInterface();
  EXPECT_EQ(pAgain, m_pWorker);
  Load(R"({"/srv/app.ini":"R"})");
  EXPECT_EQ(Match("/srv/app.ini"), "R");

  Loader().ReleaseInterface();  // the count stayed 1: this destroys the worker
  m_pWorker = Loader().GetInterface();
  EXPECT_EQ(Match("/srv/app.ini"), "<none>") << "a new worker starts with no rules";
}

TEST_F(LifecycleTest, ReleaseWithoutWorkerHasNoEffect) {
  Loader().ReleaseInterface();
  Loader().ReleaseInterface();
  Loader().ReleaseInterface();
  m_pWorker = Loader().GetInterface();
  ASSERT_NE(m_pWorker, nullptr);
  Load(R"({"/a/b":"R"})");
  EXPECT_EQ(Match("/a/b"), "R");
}

TEST_F(LifecycleTest, IisOperationsAreInert) {
  Load(R"({"/a/b":"R"})");
  for (const bool bInitial : {true, false}) {
    bool bFlag = bInitial;
    EXPECT_EQ(m_pWorker->scanIISFtp(bFlag), 0);
    EXPECT_EQ(bFlag, bInitial);
    EXPECT_EQ(m_pWorker->scanIISWebDAV(bFlag), 0);
    EXPECT_EQ(bFlag, bInitial);
    EXPECT_EQ(m_pWorker->setIISFtp(bInitial), 0);
    EXPECT_EQ(m_pWorker->setIISWebDAV(bInitial), 0);
  }
  EXPECT_EQ(Match("/a/b"), "R") << "the IIS operations leave the rules alone";
}

// The virtual-table slot of a member function, from its Itanium C++ ABI representation: for a
// virtual function, the pointer field holds 1 + the slot's byte offset.
template <class Fn>
std::size_t SlotOf(Fn pfnMember) {
  struct {
    std::uintptr_t nPointer;
    std::ptrdiff_t nAdjust;
  } rep;
  static_assert(sizeof(rep) == sizeof(pfnMember));
  std::memcpy(&rep, &pfnMember, sizeof rep);
  EXPECT_EQ(rep.nPointer % sizeof(void*), 1u) << "not a virtual function";
  return (rep.nPointer - 1) / sizeof(void*);
}

TEST(InterfaceLayoutTest, HeaderDeclaresTheSevenOperationsInContractOrder) {
  EXPECT_EQ(SlotOf(&IVulFixInterface::scanIISFtp), 0u);
  EXPECT_EQ(SlotOf(&IVulFixInterface::scanIISWebDAV), 1u);
  EXPECT_EQ(SlotOf(&IVulFixInterface::setIISFtp), 2u);
  EXPECT_EQ(SlotOf(&IVulFixInterface::setIISWebDAV), 3u);
  EXPECT_EQ(SlotOf(&IVulFixInterface::LoadScanRule), 4u);
  EXPECT_EQ(SlotOf(&IVulFixInterface::IsRuleMatch), 5u);
  EXPECT_EQ(SlotOf(&IVulFixInterface::FreeScanRule), 6u);
  EXPECT_FALSE(std::has_virtual_destructor<IVulFixInterface>::value);
  EXPECT_TRUE(std::is_abstract<IVulFixInterface>::value);
  EXPECT_EQ(sizeof(IVulFixInterface), sizeof(void*)) << "no data members, only the table";
}

// A class that adds one virtual operation to the interface: its slot tells how many the
// interface has.
class CNextSlot : public IVulFixInterface {
 public:
  virtual void Next() = 0;

 protected:
  ~CNextSlot() = default;
};

TEST(InterfaceLayoutTest, TableHasExactlySevenSlots) {
  EXPECT_EQ(SlotOf(&CNextSlot::Next), 7u);
}

// The storage a plug-in reserves for each ovk object: fixed once for every plug-in and every
// host, since the host's constructors write into it. Any change here breaks plug-ins built
// before it, however the host side is implemented.
TEST(InterfaceLayoutTest, OvkStorageIsPinned) {
  struct Layout {
    const char* pszClass;
    std::size_t nSize;
    std::size_t nAlign;
    std::size_t nContractSize;
    std::size_t nContractAlign;
  };
  const Layout layouts[] = {
      {"CMutexUtil", sizeof(ovk::CMutexUtil), alignof(ovk::CMutexUtil), 64, 16},
      {"CMutexLockUtil", sizeof(ovk::CMutexLockUtil), alignof(ovk::CMutexLockUtil), 16, 8},
      {"CFileInfo", sizeof(ovk::CFileInfo), alignof(ovk::CFileInfo), 64, 16},
      {"CStringUtil", sizeof(ovk::CStringUtil), alignof(ovk::CStringUtil), 1, 1},
  };
  for (const Layout& layout : layouts) {
    EXPECT_EQ(layout.nSize, layout.nContractSize) << "sizeof(ovk::" << layout.pszClass << ")";
    EXPECT_EQ(layout.nAlign, layout.nContractAlign) << "alignof(ovk::" << layout.pszClass << ")";
  }
  EXPECT_TRUE(std::is_empty<ovk::CStringUtil>::value) << "CStringUtil carries no state";
}

using VirtualTableTest = PluginTest;

// Calls the plug-in's slots by number, as a host compiled against an older header would.
TEST_F(VirtualTableTest, PluginSlotsReachTheirOperations) {
  void* const* pTable = *reinterpret_cast<void* const* const*>(m_pWorker);
  using FlagRef = int (*)(IVulFixInterface*, bool&);
  using FlagValue = int (*)(IVulFixInterface*, bool);
  using LoadFn = int (*)(IVulFixInterface*, const std::string&);
  using MatchFn = int (*)(IVulFixInterface*, const std::string&, std::string&);
  using FreeFn = void (*)(IVulFixInterface*);

  bool bFlag = true;
  EXPECT_EQ(reinterpret_cast<FlagRef>(pTable[0])(m_pWorker, bFlag), 0);
  EXPECT_EQ(reinterpret_cast<FlagRef>(pTable[1])(m_pWorker, bFlag), 0);
  EXPECT_TRUE(bFlag);
  EXPECT_EQ(reinterpret_cast<FlagValue>(pTable[2])(m_pWorker, false), 0);
  EXPECT_EQ(reinterpret_cast<FlagValue>(pTable[3])(m_pWorker, false), 0);

  EXPECT_EQ(reinterpret_cast<LoadFn>(pTable[4])(m_pWorker, R"({"/a/b":"R"})"), 1);
  EXPECT_EQ(reinterpret_cast<LoadFn>(pTable[4])(m_pWorker, "null"), 0);
  std::string strRule;
  EXPECT_EQ(reinterpret_cast<MatchFn>(pTable[5])(m_pWorker, "/a/b", strRule), 1);
  EXPECT_EQ(strRule, "R");
  reinterpret_cast<FreeFn>(pTable[6])(m_pWorker);
  EXPECT_EQ(Match("/a/b"), "<none>");
}

}  // namespace
