#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/uploads/UploadController.h"
#include "tests/support/TempDir.h"

namespace vantorel {
namespace {

constexpr std::int64_t GiB = 1073741824;
using Admission = UploadController::Admission;

class UploadControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<UploadController> make(std::optional<std::int64_t> free, bool enabled = true) {
    free_ = free;
    return std::make_shared<UploadController>(store_, enabled, 8, 2 * GiB, 30.0, 20000,
                                              [this] { return free_; });
  }
  testing::TempDir dir_;
  std::shared_ptr<UploadStore> store_ = UploadStore::create(dir_.path(), false).value();
  std::optional<std::int64_t> free_;
};

TEST_F(UploadControllerTest, AdmissionFollowsSwitchSlotsAndSpaceInOrder) {
  struct Case {
    const char* name;
    bool enabled;
    int alreadyInFlight;  // each with a declared size of 1 byte
    std::optional<std::int64_t> free;
    std::int64_t declared;
    Admission expected;
  };
  const Case cases[] = {
      {"off wins over everything", false, 8, std::nullopt, 1, Admission::disabled},
      {"ninth is busy", true, 8, 100 * GiB, 1, Admission::busy},
      {"unreadable space", true, 0, std::nullopt, 1, Admission::noSpace},
      {"3 GiB free takes 2 GiB", true, 0, 3 * GiB, 2 * GiB, Admission::admitted},
      {"2.5 GiB free refuses 2 GiB", true, 0, 5 * GiB / 2, 2 * GiB, Admission::noSpace},
      {"exactly free - reserved - margin", true, 1, 10 * GiB, 9 * GiB - 1, Admission::admitted},
      {"one byte more", true, 1, 10 * GiB, 9 * GiB, Admission::noSpace},
      {"huge declared size never overflows", true, 0, INT64_MAX, INT64_MAX, Admission::noSpace},
      {"negative free space", true, 0, -5, 1, Admission::noSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = make(100 * GiB, true);
    for (int i = 0; i < c.alreadyInFlight; ++i)
      ASSERT_EQ(controller->admit(1), Admission::admitted);
    controller->setEnabled(c.enabled);
    free_ = c.free;
    EXPECT_EQ(controller->admit(c.declared), c.expected);
    const bool admitted = c.expected == Admission::admitted;
    EXPECT_EQ(controller->inFlight(), c.alreadyInFlight + (admitted ? 1 : 0));
  }
}

TEST_F(UploadControllerTest, ReservedBytesHoldSpaceUntilReleasedAndNeverGoNegative) {
  auto controller = make(3 * GiB);
  ASSERT_EQ(controller->admit(2 * GiB), Admission::admitted);
  EXPECT_EQ(controller->admit(1), Admission::noSpace);  // 3 − 2 < 1 + 1
  controller->release(2 * GiB);
  EXPECT_EQ(controller->inFlight(), 0);
  EXPECT_EQ(controller->reservedBytes(), 0);
  EXPECT_EQ(controller->admit(1), Admission::admitted);
  controller->release(5 * GiB);  // larger than reserved
  controller->release(1);        // nothing in flight
  EXPECT_EQ(controller->inFlight(), 0);
  EXPECT_EQ(controller->reservedBytes(), 0);
}

TEST_F(UploadControllerTest, AfterOneReleaseTheNextIsAdmitted) {
  auto controller = make(100 * GiB);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(controller->admit(10), Admission::admitted);
  EXPECT_EQ(controller->admit(10), Admission::busy);
  controller->release(10);
  EXPECT_EQ(controller->admit(10), Admission::admitted);
}

TEST_F(UploadControllerTest, ConcurrentAdmissionsNeverShareTheLastSlot) {
  auto controller = make(100 * GiB);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (controller->admit(1) == Admission::admitted) ++admitted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 8);
  EXPECT_EQ(controller->inFlight(), 8);
}

TEST_F(UploadControllerTest, ANewcomerTakesTheSlowestSlotOfAClientHoldingSeveral) {
  auto controller = make(100 * GiB);
  struct Held {
    std::string client;
    std::int64_t received;
  };
  // Two devices hold every slot; the second upload of "b" is the slowest.
  const Held held[] = {{"a", 5000}, {"a", 4000}, {"a", 3000}, {"a", 2000},
                       {"b", 9000}, {"b", 10},   {"b", 8000}, {"b", 7000}};
  std::vector<std::shared_ptr<UploadController::Slot>> slots;
  std::vector<int> gaveWay(8, 0);
  for (std::size_t i = 0; i < 8; ++i) {
    auto slot = std::make_shared<UploadController::Slot>(1000000);
    slot->received = held[i].received;
    slot->giveWay = [&gaveWay, i] { ++gaveWay[i]; };
    ASSERT_EQ(controller->admit(1000000, held[i].client, slot), Admission::admitted) << i;
    slots.push_back(slot);
  }
  // An upload without a slot (it cannot be asked to give way) is never taken either.
  EXPECT_EQ(controller->admit(1, "a"), Admission::busy);

  EXPECT_EQ(controller->admit(1000000, "c", std::make_shared<UploadController::Slot>(1000000)),
            Admission::admitted);
  EXPECT_EQ(gaveWay, (std::vector<int>{0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(controller->inFlight(), 8);
  EXPECT_EQ(controller->reservedBytes(), 8 * 1000000);
  // The upload that gave way releases its slot again when it ends: nothing more is given back.
  controller->release(1000000, "b", slots[5]);
  EXPECT_EQ(controller->inFlight(), 8);

  // Devices that hold as many (or one fewer) slots do not push each other out.
  EXPECT_EQ(controller->admit(1000000, "b", std::make_shared<UploadController::Slot>(1000000)),
            Admission::busy);
  // A second newcomer takes a slot of "a" (4 held), the slowest of them.
  EXPECT_EQ(controller->admit(1000000, "d", std::make_shared<UploadController::Slot>(1000000)),
            Admission::admitted);
  EXPECT_EQ(gaveWay, (std::vector<int>{0, 0, 0, 1, 0, 1, 0, 0}));
  // A slot whose body is all there is being stored: it never gives way.
  slots[2]->received = 1000000;
  slots[1]->received = 1000000;
  slots[0]->received = 1000000;
  for (std::size_t i : {4, 6, 7}) slots[i]->received = 1000000;
  EXPECT_EQ(controller->admit(1000000, "e", std::make_shared<UploadController::Slot>(1000000)),
            Admission::busy);
  EXPECT_EQ(gaveWay, (std::vector<int>{0, 0, 0, 1, 0, 1, 0, 0}));
}

// A resumable upload's PATCH holds a slot admitted with 0 bytes (its upload reserved its length
// when it was created) and takes part in the fair sharing like a PUT. When it gives way the
// reservation stays with the resumable upload: only a PUT's declared size is given back.
TEST_F(UploadControllerTest, PatchSlotsAreSharedLikePutSlotsAndKeepTheirUploadsReservation) {
  constexpr std::int64_t kPut = 1000000;         // a PUT's declared size
  constexpr std::int64_t kResumable = 10000000;  // a resumable upload's length, reserved
  struct Upload {
    const char* client;
    bool isPatch;
    std::int64_t length;  // the request body's bytes
    std::int64_t received;
  };
  struct Case {
    const char* name;
    std::vector<Upload> held;  // every slot, in the order admitted
    Upload newcomer;           // received unused
    std::int64_t free;
    Admission expected;
    int gaveWay;  // index into held, or -1
  };
  // Exactly the margin and every reservation: a newcomer fits only where a PUT gives back its size.
  const std::int64_t tight = UploadController::kFreeSpaceMargin + 4 * kResumable + 4 * kPut;
  const std::vector<Upload> patchesOfA = {{"a", true, kPut, 5000},  {"a", true, kPut, 10},
                                          {"a", true, kPut, 3000},  {"a", true, kPut, 2000},
                                          {"b", false, kPut, 9000}, {"b", false, kPut, 8000},
                                          {"b", false, kPut, 7000}, {"b", false, kPut, 6000}};
  std::vector<Upload> slowPutOfB = patchesOfA;
  slowPutOfB[1].received = 4000;
  slowPutOfB[5].received = 10;
  std::vector<Upload> firstPatchComplete = patchesOfA;
  firstPatchComplete[0] = {"a", true, 100, 100};
  std::vector<Upload> oneApart = patchesOfA;
  oneApart[7].client = "c";
  const Case cases[] = {
      {"the slowest PATCH gives way to a PUT",
       patchesOfA,
       {"c", false, kPut, 0},
       100 * GiB,
       Admission::admitted,
       1},
      {"the slowest PATCH gives way to a PATCH",
       patchesOfA,
       {"c", true, kPut, 0},
       100 * GiB,
       Admission::admitted,
       1},
      {"a PATCH's reservation is not freed for the newcomer",
       patchesOfA,
       {"c", false, kPut, 0},
       tight,
       Admission::noSpace,
       -1},
      {"the slowest PUT beside PATCHes gives its size back",
       slowPutOfB,
       {"c", false, kPut, 0},
       tight,
       Admission::admitted,
       5},
      {"a PATCH whose body has all arrived is never taken",
       firstPatchComplete,
       {"c", false, kPut, 0},
       100 * GiB,
       Admission::admitted,
       1},
      {"a device one slot short of the other takes nothing",
       oneApart,
       {"b", true, kPut, 0},
       100 * GiB,
       Admission::busy,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = make(100 * GiB);
    std::vector<std::shared_ptr<UploadController::Slot>> slots;
    std::vector<int> gaveWay(c.held.size(), 0);
    // A PATCH's upload reserved its length when it was created; the PATCH itself reserves none.
    const auto admitWith = [&](const Upload& upload, std::shared_ptr<UploadController::Slot> slot) {
      return controller->admit(upload.isPatch ? 0 : upload.length, upload.client, std::move(slot));
    };
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      if (c.held[i].isPatch) {
        ASSERT_EQ(controller->reserveSpace(kResumable), Admission::admitted);
      }
      auto slot = std::make_shared<UploadController::Slot>(c.held[i].length);
      slot->received = c.held[i].received;
      slot->giveWay = [&gaveWay, i] { ++gaveWay[i]; };
      ASSERT_EQ(admitWith(c.held[i], slot), Admission::admitted) << i;
      slots.push_back(std::move(slot));
    }
    if (c.newcomer.isPatch) {
      ASSERT_EQ(controller->reserveSpace(kResumable), Admission::admitted);
    }
    free_ = c.newcomer.isPatch ? c.free + kResumable : c.free;
    const std::int64_t reservedBefore = controller->reservedBytes();
    EXPECT_EQ(admitWith(c.newcomer, std::make_shared<UploadController::Slot>(c.newcomer.length)),
              c.expected);

    std::vector<int> expectedGaveWay(c.held.size(), 0);
    if (c.gaveWay >= 0) expectedGaveWay[static_cast<std::size_t>(c.gaveWay)] = 1;
    EXPECT_EQ(gaveWay, expectedGaveWay);
    EXPECT_EQ(controller->inFlight(), 8);
    std::int64_t reserved = reservedBefore;
    if (c.expected == Admission::admitted) {
      if (!c.newcomer.isPatch) reserved += c.newcomer.length;
      const Upload& loser = c.held[static_cast<std::size_t>(c.gaveWay)];
      if (!loser.isPatch) reserved -= loser.length;
      // The loser ends and releases its slot: nothing more is given back.
      controller->release(loser.isPatch ? 0 : loser.length, loser.client,
                          slots[static_cast<std::size_t>(c.gaveWay)]);
      EXPECT_EQ(controller->inFlight(), 8);
    }
    EXPECT_EQ(controller->reservedBytes(), reserved);
  }
}

TEST_F(UploadControllerTest, SnapshotJsonLeavesOutAbsentLastParticipant) {
  auto controller = make(100 * GiB, false);
  auto before = nlohmann::json::parse(controller->snapshot().json());
  EXPECT_EQ(before,
            nlohmann::json::parse(R"({"enabled":false,"files":0,"bytes":0,"participants":0,)"
                                  R"("lastParticipantFiles":0})"));

  auto reservation = store_->reserve("Ben", "a.jpg").value();
  testing::writeFile(reservation.partialURL, "12345");
  ASSERT_TRUE(store_->commit(reservation, 5));
  controller->setEnabled(true);
  const auto status = controller->snapshot();
  EXPECT_EQ(status, (UploadController::UploadStatus{true, 1, 5, 1, "Ben", 1}));
  EXPECT_EQ(nlohmann::json::parse(status.json()),
            nlohmann::json::parse(R"({"enabled":true,"files":1,"bytes":5,"participants":1,)"
                                  R"("lastParticipant":"Ben","lastParticipantFiles":1})"));
  EXPECT_EQ(status.json().find(' '), std::string::npos);  // compact
}

TEST_F(UploadControllerTest, SwappedStoreServesLaterSnapshots) {
  auto controller = make(100 * GiB);
  testing::TempDir other;
  testing::writeFile(other.path() / "x.jpg", "abc");
  controller->setStore(UploadStore::create(other.path(), false).value());
  EXPECT_EQ(controller->snapshot().files, 1);
  EXPECT_EQ(controller->snapshot().bytes, 3);
}

TEST_F(UploadControllerTest, WithoutOverrideTheStoreFreeSpaceIsUsed) {
  UploadController controller(store_, true, 8, 2 * GiB, 30.0, 20000);
  const auto free = store_->freeSpace();
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(controller.admit(*free), Admission::noSpace);  // the margin cannot fit
}

}  // namespace
}  // namespace vantorel
