// The instance table alone: an open's place (repeats, counts, the release of instances never
// named), the ring of recent closes and the release of silent peers' instances.
#include "server/stream/InstanceTable.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace ds {
namespace {

constexpr uint64_t kStart = 1'000'000;

// Opens one instance of drive index for peer under req_id at now; its number.
int32_t Open(InstanceTable& table, const UdpAddress& peer, int32_t req_id, uint64_t now,
             int32_t index = 0) {
  const InstanceTable::PendingOpen pending{peer, req_id, index};
  table.AddPending(pending);
  auto drive = std::make_shared<TServerPhysicalDevice>();
  drive->SetOpener(peer);
  TServerPhysicalDevice& kept = *drive;
  table.Admit(pending, std::move(drive), OpenDriveAnswer{}, "\\\\.\\PHYSICALDRIVE0", now);
  return kept.Server_InstanceId();
}

TEST(InstanceTable, AnOpenFindsItsRepeatAndTheRoomLeft) {
  InstanceTable table;
  const UdpAddress a{0x0A000001, 4000}, a2{0x0A000001, 4001}, b{0x0A000002, 4000};
  const InstanceTable::PendingOpen pending{a, 7, 0};
  table.AddPending(pending);
  auto room = table.MakeRoom(a, 7, 0, true, 3, kStart);
  EXPECT_TRUE(room.opening) << "its first try is being opened";
  EXPECT_EQ(room.open, 1);
  table.DropPending(pending);
  const int32_t first = Open(table, a, 7, kStart);
  EXPECT_GE(first, 2);
  room = table.MakeRoom(a, 7, 0, true, 3, kStart);
  ASSERT_TRUE(room.made);
  EXPECT_EQ(room.made->Server_InstanceId(), first);
  EXPECT_FALSE(table.MakeRoom(a, 7, 1, true, 3, kStart).made) << "another drive: no repeat";
  Open(table, a2, 8, kStart);
  Open(table, b, 9, kStart);
  room = table.MakeRoom(a2, 10, 0, true, 3, kStart);
  EXPECT_EQ(room.open, 3);
  EXPECT_EQ(room.own, 2) << "the address's instances, all its ports";
  EXPECT_TRUE(table.Owns(a2));
  EXPECT_FALSE(table.AddressProven(a.ip));
  EXPECT_FALSE(table.MarkUsedBy(std::array{first}, b, true));
  EXPECT_FALSE(table.AddressProven(a.ip)) << "only its opener's use proves the address";
  EXPECT_FALSE(table.HoldsUsed(a));
  EXPECT_TRUE(table.MarkUsedBy(std::array{first}, a, false));
  EXPECT_FALSE(table.AddressProven(a.ip)) << "a use that may be a guess proves nothing";
  EXPECT_TRUE(table.Find(first).drive->Used());
  EXPECT_TRUE(table.MarkUsedBy(std::array{first}, a, true));
  EXPECT_TRUE(table.AddressProven(a.ip));
  EXPECT_TRUE(table.HoldsUsed(a));
  EXPECT_FALSE(table.HoldsUsed(a2)) << "another port of the address holds none it used";
}

// A heartbeat names the instances of its sender: all of them its own, or none counts, so that
// naming many numbers at once is no faster a guess than naming one.
TEST(InstanceTable, AHeartbeatMarksItsInstancesOnlyWhenEachIsTheSendersOwn) {
  InstanceTable table;
  const UdpAddress a{0x0A000001, 4000};
  const UdpAddress b{0x0A000002, 4000};
  const int32_t one = Open(table, a, 1, kStart);
  const int32_t two = Open(table, a, 2, kStart);
  const int32_t other = Open(table, b, 3, kStart);
  const auto used = [&](int32_t instance) { return table.Find(instance).drive->Used(); };
  struct Case {
    std::vector<int32_t> named;
    bool marks;
  };
  for (const Case& c : {Case{{}, false}, Case{{0}, false}, Case{{one, other}, false},
                        Case{{one, 12345}, false}, Case{{one, two}, true}}) {
    EXPECT_EQ(table.MarkUsedBy(c.named, a, false), c.marks) << c.named.size();
    EXPECT_EQ(used(one), c.marks) << c.named.size();
    EXPECT_EQ(used(two), c.marks) << c.named.size();
    EXPECT_FALSE(used(other));
  }
  EXPECT_TRUE(table.HoldsUsed(a));
  EXPECT_FALSE(table.HoldsUsed(b));
}

// A full share takes the place of the oldest instance of the address never named in
// kUnusedInstanceMs; a named one, or a younger one, stays.
TEST(InstanceTable, AFullShareReleasesTheOldestInstanceNeverNamed) {
  InstanceTable table;
  const UdpAddress a{0x0A000001, 4000};
  const int32_t used = Open(table, a, 1, kStart);
  const int32_t oldest = Open(table, a, 2, kStart + 1);
  const int32_t young = Open(table, a, 3, kStart + kUnusedInstanceMs);
  table.MarkUsedBy(std::array{used}, a, false);
  const uint64_t now = kStart + kUnusedInstanceMs + 1000;
  auto room = table.MakeRoom(a, 4, 0, true, 3, now);
  ASSERT_EQ(room.released.size(), 1u);
  EXPECT_NE(room.released[0].find("instance " + std::to_string(static_cast<uint32_t>(oldest))),
            std::string::npos);
  EXPECT_EQ(room.own, 2);
  EXPECT_FALSE(table.Find(oldest).drive);
  EXPECT_TRUE(table.Find(used).drive);
  EXPECT_TRUE(table.Find(young).drive);
  // Nothing else may go: the share stays full.
  room = table.MakeRoom(a, 5, 0, true, 2, now);
  EXPECT_TRUE(room.released.empty());
  EXPECT_EQ(room.own, 2);
  // No drive to open: nothing is released.
  EXPECT_TRUE(table.MakeRoom(a, 6, 0, false, 1, now + kUnusedInstanceMs).released.empty());
}

TEST(InstanceTable, ACloseIsRememberedForItsPeerAndIdAndSilentPeersLoseTheirInstances) {
  InstanceTable table;
  const UdpAddress a{0x0A000001, 4000}, b{0x0A000002, 4000};
  const int32_t closed = Open(table, a, 1, kStart);
  const int32_t kept = Open(table, b, 2, kStart);
  EXPECT_EQ(table.Close(closed, a, 11), nullptr) << "no worker yet";
  EXPECT_TRUE(table.WasClosedBy(a, 11, closed));
  EXPECT_FALSE(table.WasClosedBy(b, 11, closed));
  EXPECT_FALSE(table.WasClosedBy(a, 12, closed));
  // Only a close of an open instance counts; the ring holds the last kRecentCloses.
  EXPECT_EQ(table.Close(closed, a, 13), nullptr);
  EXPECT_FALSE(table.WasClosedBy(a, 13, closed));
  for (size_t i = 0; i < kRecentCloses; ++i) {
    const auto id = static_cast<int32_t>(100 + i);
    table.Close(Open(table, a, id, kStart), a, id);
  }
  EXPECT_FALSE(table.WasClosedBy(a, 11, closed));
  EXPECT_TRUE(table.ReleaseWhere([&](const UdpAddress& p) { return p == a; }).empty());
  EXPECT_EQ(table.Count(), 1);
  table.ReleaseWhere([&](const UdpAddress& p) { return p == b; });
  EXPECT_FALSE(table.Find(kept).drive);
}

}  // namespace
}  // namespace ds
