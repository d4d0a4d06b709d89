// Telling a start by the service control manager from the process list
// alone: the parent's image name and the session, never opening a process.
#include "platform/process_list.hpp"

#include <gtest/gtest.h>

namespace quenvar::platform {
namespace {

// A process list that knows only what the system's snapshot holds and this
// process's own session: nothing here can open another process, as a
// service account may not open the protected services.exe.
class fakeList final : public processList {
public:
  std::vector<processEntry> entries;
  unsigned long self = 500;
  boost::system::result<unsigned long> session = 0ul;
  bool snapshotFails = false;
  bool sessionZero = true;

  boost::system::result<std::vector<processEntry>> snapshot() const override {
    if (snapshotFails) return boost::system::error_code(5, boost::system::system_category());
    return entries;
  }
  unsigned long currentProcessId() const override { return self; }
  boost::system::result<unsigned long> currentSessionId() const override { return session; }
  bool servicesHaveSessionZero() const override { return sessionZero; }
};

fakeList startedBy(const wchar_t* parentImage, unsigned long session) {
  fakeList list;
  list.entries = {{4, 0, L"System"}, {700, 4, parentImage}, {500, 700, L"quenvar.exe"}, {900, 500, L"other.exe"}};
  list.session = session;
  return list;
}

TEST(serviceStart, isTheParentsImageNameInSessionZero) {
  struct row {
    const wchar_t* parent;
    unsigned long session;
    bool service;
  };
  for (const auto& [parent, session, service] : std::vector<row>{
           {L"services.exe", 0, true},   // any account: the list needs no right on services.exe
           {L"SERVICES.EXE", 0, true},   // file names compare without case
           {L"services.exe", 1, false},  // a program of that name in a user's session
           {L"cmd.exe", 0, false},       // started by hand in session 0
           {L"services.exe.bak", 0, false},
           {L"explorer.exe", 1, false},
       }) {
    SCOPED_TRACE(testing::Message() << session);
    const auto answer = startedByServiceManager(startedBy(parent, session));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, service);
  }
}

// Wine runs services in the one session all its processes share.
TEST(serviceStart, withoutASessionZeroTheParentsNameDecides) {
  for (const auto& [parent, service] : std::vector<std::pair<const wchar_t*, bool>>{{L"services.exe", true},
                                                                                    {L"cmd.exe", false}}) {
    fakeList list = startedBy(parent, 1);
    list.sessionZero = false;
    EXPECT_EQ(startedByServiceManager(list).value(), service);
  }
}

TEST(serviceStart, aParentThatHasEndedIsNoManager) {
  fakeList list = startedBy(L"services.exe", 0);
  list.entries.erase(list.entries.begin() + 1);
  EXPECT_EQ(startedByServiceManager(list).value(), false);
}

TEST(serviceStart, failsWhenTheListOrTheSessionCannotBeRead) {
  fakeList noList = startedBy(L"services.exe", 0);
  noList.snapshotFails = true;
  EXPECT_FALSE(startedByServiceManager(noList).has_value());

  fakeList notListed = startedBy(L"services.exe", 0);
  notListed.self = 12345;
  EXPECT_FALSE(startedByServiceManager(notListed).has_value());

  fakeList noSession = startedBy(L"services.exe", 0);
  noSession.session = boost::system::error_code(5, boost::system::system_category());
  EXPECT_FALSE(startedByServiceManager(noSession).has_value());
}

TEST(serviceStart, theParentIsReadFromTheSameList) {
  EXPECT_EQ(parentProcessId(startedBy(L"cmd.exe", 1)).value(), 700u);
}

} // namespace
} // namespace quenvar::platform
