#include "platform/linux/LinuxUdpSocket.h"

#include <gtest/gtest.h>

#include <string>

namespace ds {
namespace {

// A receiver looks at the socket before it sleeps only while most of its waits are short: a
// fast peer's stream of answers turns it on, an idle socket or a slow peer never does, and a
// rare long wait (a lost datagram) does not turn it off.
TEST(UdpSpinJudge, LooksOnlyWhileMostWaitsAreShort) {
  struct Case {
    const char* name;
    std::string waits;  // s: a wait that ended within the spin, l: a longer one
    bool spins;
  };
  for (const Case& c : {
           Case{"nothing yet", "", false},
           Case{"three short", "sss", false},
           Case{"four short", "ssss", true},
           Case{"a fast peer, one loss", "ssssssssssssssssl", true},
           Case{"a fast peer, then slow", "ssssssssssssssssllll", false},
           Case{"short and long in turn", "slslslslslslslslslsl", false},
           Case{"one long in three", "sslsslsslsslsslssl", false},
           Case{"one long in ten",
                "sssssssssl"
                "sssssssssl"
                "sssssssssl"
                "sssssssssl",
                true},
           Case{"a slow peer", "llllllll", false},
       }) {
    SCOPED_TRACE(c.name);
    UdpSpinJudge judge;
    for (const char w : c.waits) judge.Waited(w == 's');
    EXPECT_EQ(judge.Spins(), c.spins);
  }
}

}  // namespace
}  // namespace ds
