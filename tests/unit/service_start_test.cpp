// Telling a start by the service control manager from the process list
// alone: the parent's image name, never opening a process or asking the
// session.
#include "platform/process_list.hpp"

#include <gtest/gtest.h>

namespace quenvar::platform {
namespace {

// A process list that knows only what the system's snapshot holds: nothing
// here can open another process, as a service account may not open the
// protected services.exe.
class fakeList final : public processList {
public:
  std::vector<processEntry> entries;
  unsigned long self = 500;
  bool snapshotFails = false;

  boost::system::result<std::vector<processEntry>> snapshot() const override {
    if (snapshotFails) return boost::system::error_code(5, boost::system::system_category());
    return entries;
  }
  unsigned long currentProcessId() const override { return self; }
};

fakeList startedBy(const wchar_t* parentImage) {
  fakeList list;
  list.entries = {{4, 0, L"System"}, {700, 4, parentImage}, {500, 700, L"quenvar.exe"}, {900, 500, L"other.exe"}};
  return list;
}

// The session a service runs in differs: 0 on a machine, the container's
// own in a Windows container (1 with Hyper-V isolation, others with process
// isolation), 1 for every process under Wine. The list holds no session, so
// none of them can change the answer.
TEST(serviceStart, isTheParentsImageName) {
  struct row {
    const wchar_t* parent;
    bool service;
  };
  for (const auto& [parent, service] : std::vector<row>{
           {L"services.exe", true},  // any account: the list needs no right on services.exe
           {L"SERVICES.EXE", true},  // file names compare without case
           {L"cmd.exe", false},      // started by hand
           {L"services.exe.bak", false},
           {L"explorer.exe", false},
       }) {
    SCOPED_TRACE(testing::Message() << static_cast<const void*>(parent));
    const auto answer = startedByServiceManager(startedBy(parent));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, service);
  }
}

TEST(serviceStart, aParentThatHasEndedIsNoManager) {
  fakeList list = startedBy(L"services.exe");
  list.entries.erase(list.entries.begin() + 1);
  EXPECT_EQ(startedByServiceManager(list).value(), false);
}

TEST(serviceStart, failsWhenTheListCannotBeRead) {
  fakeList noList = startedBy(L"services.exe");
  noList.snapshotFails = true;
  EXPECT_FALSE(startedByServiceManager(noList).has_value());

  fakeList notListed = startedBy(L"services.exe");
  notListed.self = 12345;
  EXPECT_FALSE(startedByServiceManager(notListed).has_value());
}

TEST(serviceStart, theParentIsReadFromTheSameList) {
  EXPECT_EQ(parentProcessId(startedBy(L"cmd.exe")).value(), 700u);
}

} // namespace
} // namespace quenvar::platform
