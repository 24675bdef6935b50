/*
 * Checks the reference counting of CSingleton through a probe class whose static counters record
 * constructions, destructions and heap blocks. Tests take references with NewInstance(), drop them
 * with RemoveInstance() and compare GetInstance() and the counters after each stage. Those
 * counters and the held instance outlive a single test, so the fixture drains and zeroes them
 * before and after each one. The last test uses a type of its own, which the fixture does not
 * drain.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include <morvilVulFix/CSingleton.h>

namespace {

// Counts its constructions, destructions and heap blocks; can be told to fail in its constructor
// after the CSingleton base has been built.
class CProbe : public CSingleton<CProbe> {
 public:
  static int s_nBuilt, s_nDestroyed, s_nBlocks;
  static bool s_bFail;

  CProbe() : CSingleton<CProbe>(this) {
    // Thrown before s_nBuilt is raised, so a failed construction counts as neither built nor
    // destroyed: ~CProbe() does not run for an object whose constructor threw.
    if (s_bFail) {
      throw std::runtime_error("probe constructor failed");
    }
    ++s_nBuilt;
  }
  ~CProbe() override { ++s_nDestroyed; }

  static void* operator new(std::size_t nSize) {
    // When the constructor throws, the language calls the matching operator delete below, so a
    // failed new takes s_nBlocks from 0 to 1 and back to 0.
    ++s_nBlocks;
    return ::operator new(nSize);
  }
  static void operator delete(void* p) {
    --s_nBlocks;
    ::operator delete(p);
  }

  // Empties the singleton whatever its count, and the counters.
  static void Reset() {
    // One removal drops one reference, so an instance taken twice needs two passes.
    while (GetInstance() != nullptr) {
      RemoveInstance();
    }
    // Zeroed after the loop, because the deletion made there changes s_nDestroyed and s_nBlocks
    // itself.
    s_nBuilt = s_nDestroyed = s_nBlocks = 0;
    s_bFail = false;
  }
};

int CProbe::s_nBuilt = 0;
int CProbe::s_nDestroyed = 0;
int CProbe::s_nBlocks = 0;
bool CProbe::s_bFail = false;

class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override { CProbe::Reset(); }
  void TearDown() override { CProbe::Reset(); }
};

TEST_F(SingletonTest, CountsEveryNewInstanceAndDeletesAtZero) {
  CProbe* pFirst = CProbe::NewInstance();
  EXPECT_EQ(CProbe::NewInstance(), pFirst);
  EXPECT_EQ(CProbe::s_nBuilt, 1);

  CProbe::RemoveInstance();
  EXPECT_EQ(CProbe::GetInstance(), pFirst) << "one of two references is left";
  EXPECT_EQ(CProbe::s_nDestroyed, 0);

  CProbe::RemoveInstance();
  EXPECT_EQ(CProbe::GetInstance(), nullptr);
  EXPECT_EQ(CProbe::s_nDestroyed, 1);
  EXPECT_EQ(CProbe::s_nBlocks, 0);
}

TEST_F(SingletonTest, RemoveWithoutInstanceChangesNothing) {
  CProbe::RemoveInstance();
  CProbe::RemoveInstance();
  EXPECT_EQ(CProbe::GetInstance(), nullptr);
  // Had the count gone below 0, one NewInstance() would not be undone by one RemoveInstance().
  CProbe::NewInstance();
  CProbe::RemoveInstance();
  EXPECT_EQ(CProbe::GetInstance(), nullptr);
  EXPECT_EQ(CProbe::s_nDestroyed, 1);
}

TEST_F(SingletonTest, NewInstanceAfterDeletionBuildsAFreshObject) {
  CProbe::NewInstance();
  CProbe::RemoveInstance();
  ASSERT_EQ(CProbe::GetInstance(), nullptr);
  EXPECT_NE(CProbe::NewInstance(), nullptr);
  EXPECT_EQ(CProbe::s_nBuilt, 2);
  // The NewInstance() in this comparison takes a second reference; TearDown() releases both.
  EXPECT_EQ(CProbe::GetInstance(), CProbe::NewInstance());
}

TEST_F(SingletonTest, DirectlyBuiltInstanceIsHeldWithCountZero) {
  CProbe* pDirect = new CProbe;
  EXPECT_EQ(CProbe::GetInstance(), pDirect);
  CProbe::RemoveInstance();  // count 0: deletes at once
  EXPECT_EQ(CProbe::GetInstance(), nullptr);
  EXPECT_EQ(CProbe::s_nDestroyed, 1);

  pDirect = new CProbe;
  EXPECT_EQ(CProbe::NewInstance(), pDirect);  // count 1, same object
  CProbe::RemoveInstance();
  EXPECT_EQ(CProbe::GetInstance(), nullptr);
  EXPECT_EQ(CProbe::s_nBlocks, 0);
}

TEST_F(SingletonTest, ThrowingConstructorLeavesNoInstanceAndCountUnchanged) {
  CProbe::s_bFail = true;
  EXPECT_THROW(CProbe::NewInstance(), std::runtime_error);
  EXPECT_EQ(CProbe::GetInstance(), nullptr) << "the half-built object must not stay recorded";
  EXPECT_EQ(CProbe::s_nBlocks, 0) << "the allocation must be released";

  CProbe::s_bFail = false;
  CProbe::NewInstance();
  CProbe::RemoveInstance();  // one removal undoes the one successful NewInstance()
  EXPECT_EQ(CProbe::GetInstance(), nullptr);
}

// Its virtual table pointer and data member take up the start of CSecond, which moves the
// CSingleton base to a non-zero offset.
struct CFirstBase {
  virtual ~CFirstBase() = default;
  int nPadding = 0;
};
struct CSecond : CFirstBase, CSingleton<CSecond> {
  CSecond() : CSingleton<CSecond>(this) {}
};

TEST_F(SingletonTest, RecordsTheDerivedAddressWhenTheBaseIsNotFirst) {
  CSecond* pObject = CSingleton<CSecond>::NewInstance();
  // Compared as void* because comparing the typed pointers would convert the derived one to its
  // base first and find them equal.
  EXPECT_NE(static_cast<void*>(pObject),
            static_cast<void*>(static_cast<CSingleton<CSecond>*>(pObject)));
  EXPECT_EQ(CSingleton<CSecond>::GetInstance(), pObject);
  CSingleton<CSecond>::RemoveInstance();
  EXPECT_EQ(CSingleton<CSecond>::GetInstance(), nullptr);
}

}  // namespace
