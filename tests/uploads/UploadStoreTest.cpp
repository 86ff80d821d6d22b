/*
 * Runs the upload store on a real folder inside a temporary directory and checks the names it
 * hands out, the files it leaves and the counts it keeps. An upload starts with reserve, which
 * claims a final name and a hidden partial path; the partial is then written, and commit moves it
 * to a final name, or abort deletes it and frees the claim. Tests plant files, links and folders
 * between these steps to force collisions and failures. Claims live in the store object, so two
 * stores on one folder know of each other only through the files on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/uploads/UploadStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using StoreErrorKind = UploadStoreError::Kind;
using testing::listNames;
using testing::readFile;
using testing::writeFile;

class UploadStoreTest : public ::testing::Test {
 protected:
  // Creating the store also creates the root folder, so tests can put files there right
  // afterwards. Another call gives an independent store on the same folder. On failure the
  // expectation is recorded and the result is null.
  std::shared_ptr<UploadStore> make(bool perParticipant) {
    auto store = UploadStore::create(root(), perParticipant);
    EXPECT_TRUE(store.has_value());
    return store.value_or(nullptr);
  }
  // Reserves, writes the partial file and commits; returns the committed file name.
  std::string upload(UploadStore& store, const std::string& label, const std::string& name,
                     const std::string& body = "data") {
    auto reservation = store.reserve(label, name);
    EXPECT_TRUE(reservation.has_value());
    if (!reservation) return {};
    writeFile(reservation->partialURL, body);
    // The size is what the caller states, not a measurement: another test commits an empty partial
    // as 1 byte and succeeds. It feeds the byte total in stats().
    auto committed = store.commit(*reservation, static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(committed.has_value());
    return committed ? committed->filename().string() : std::string();
  }
  // A subfolder of the temporary directory, which leaves room for things outside the root, such as
  // the link target and the escape check below.
  fs::path root() const { return dir_.path() / "Uploads"; }

  testing::TempDir dir_;
  testing::LogCapture log_;
};

TEST_F(UploadStoreTest, LayoutsNameFinalAndPartialFiles) {
  // The folder may be spelled with a trailing "/" or "/." (a stored "~/Pictures/Uploads/").
  struct Case {
    bool perParticipant;
    const char* rootSuffix;
    const char* finalName;
    const char* partialName;
    const char* baseName;
  };
  // In the flat layout the label is part of baseName, while per participant it becomes the folder.
  // A trailing slash must be removed from the root, since fs::path treats "Uploads/" and "Uploads"
  // as different paths.
  const Case cases[] = {
      {false, "", "Anna-IMG_1.jpg", ".Anna-IMG_1.jpg.partial", "Anna-IMG_1.jpg"},
      {true, "", "Anna/IMG_1.jpg", "Anna/.IMG_1.jpg.partial", "IMG_1.jpg"},
      {false, "/", "Anna-IMG_1.jpg", ".Anna-IMG_1.jpg.partial", "Anna-IMG_1.jpg"},
      {false, "/.", "Anna-IMG_1.jpg", ".Anna-IMG_1.jpg.partial", "Anna-IMG_1.jpg"},
      {false, "//", "Anna-IMG_1.jpg", ".Anna-IMG_1.jpg.partial", "Anna-IMG_1.jpg"},
      {true, "/", "Anna/IMG_1.jpg", "Anna/.IMG_1.jpg.partial", "IMG_1.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.finalName) + " in root" + c.rootSuffix);
    // The suffix is joined as text because the path operator / would treat "/" as absolute and
    // drop the root.
    auto store = UploadStore::create(root().string() + c.rootSuffix, c.perParticipant).value();
    EXPECT_EQ(store->root(), root());
    auto reservation = store->reserve("Anna", "IMG_1.jpg").value();
    EXPECT_EQ(reservation.finalURL, root() / c.finalName);
    EXPECT_EQ(reservation.partialURL, root() / c.partialName);
    EXPECT_EQ(reservation.directory, reservation.finalURL.parent_path());
    EXPECT_EQ(reservation.baseName, c.baseName);
    EXPECT_EQ(reservation.attempt, 1);
    EXPECT_EQ(reservation.participant, "Anna");
    store->abort(reservation);
  }
}

TEST_F(UploadStoreTest, TakenAndReservedNamesMoveToCollisionNames) {
  auto store = make(false);
  writeFile(root() / "Anna-IMG_1.jpg", "old");
  auto second = store->reserve("Anna", "IMG_1.jpg").value();
  EXPECT_EQ(second.finalURL.filename(), "Anna-IMG_1-2.jpg");
  EXPECT_EQ(second.attempt, 2);
  auto third = store->reserve("Anna", "IMG_1.jpg").value();  // the reservation counts as taken
  EXPECT_EQ(third.finalURL.filename(), "Anna-IMG_1-3.jpg");
  // Frees suffix 2 while 3 stays reserved, so the next reservation fills the gap instead of moving
  // on to 4.
  store->abort(second);
  EXPECT_EQ(store->reserve("Anna", "IMG_1.jpg").value().finalURL.filename(), "Anna-IMG_1-2.jpg");
}

TEST_F(UploadStoreTest, ADanglingSymlinkCountsAsTaken) {
  auto store = make(false);
  // A check that follows links would find no file here and call the name free; the link itself has
  // to count.
  ASSERT_EQ(::symlink("/nonexistent/target", (root() / "Anna-a.jpg").c_str()), 0);
  EXPECT_EQ(store->reserve("Anna", "a.jpg").value().finalURL.filename(), "Anna-a-2.jpg");
}

TEST_F(UploadStoreTest, PastAHundredTakenNamesTheSuffixAfterTheLargestInTheFolderIsUsed) {
  auto store = make(false);
  writeFile(root() / "Anna-IMG_1.jpg", "x");
  for (int n = 2; n <= 100; ++n)
    writeFile(root() / ("Anna-IMG_1-" + std::to_string(n) + ".jpg"), "x");
  // Names of other files and of other bases do not count.
  writeFile(root() / "Anna-IMG_1-900.png", "x");
  // If either 900 were counted, the result would be 901. With the partial below ignored it would
  // be 101, so 251 shows that exactly the right names are read.
  writeFile(root() / "Anna-IMG_2-900.jpg", "x");
  writeFile(root() / ".Anna-IMG_1-250.jpg.partial", "x");  // a partial holds its name too
  auto first = store->reserve("Anna", "IMG_1.jpg");
  ASSERT_TRUE(first.has_value()) << first.error().description();
  EXPECT_EQ(first->finalURL.filename(), "Anna-IMG_1-251.jpg");
  // A name reserved by an upload in progress counts as well.
  auto second = store->reserve("Anna", "IMG_1.jpg");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->finalURL.filename(), "Anna-IMG_1-252.jpg");
  // A file that took the reserved name meanwhile moves the commit on, past the hundred as well.
  ASSERT_TRUE(store->createPartial(*first).has_value());
  writeFile(root() / "Anna-IMG_1-251.jpg", "x");
  // The commit lands on 252 although the second upload still has that name reserved. A reservation
  // is thus no promise of the final name, and callers must use the path that commit returns.
  auto committed = store->commit(*first, 1);
  ASSERT_TRUE(committed.has_value()) << committed.error().description();
  EXPECT_EQ(committed->filename(), "Anna-IMG_1-252.jpg");
  store->abort(*second);
}

TEST_F(UploadStoreTest, CommitNeverReplacesAFileThatAppearedAfterReserving) {
  auto store = make(false);
  auto reservation = store->reserve("Anna", "IMG_1.jpg").value();
  writeFile(reservation.partialURL, "new bytes");
  writeFile(root() / "Anna-IMG_1.jpg", "someone else's");  // another program was faster
  auto committed = store->commit(reservation, 9);
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->filename(), "Anna-IMG_1-2.jpg");
  EXPECT_EQ(readFile(root() / "Anna-IMG_1.jpg"), "someone else's");
  EXPECT_EQ(readFile(root() / "Anna-IMG_1-2.jpg"), "new bytes");
  EXPECT_TRUE(
      log_.contains("upload", LogLevel::notice, "committed Anna-IMG_1-2.jpg (9 bytes) for Anna"));
  // The suffixed name comes first because "-" sorts before "." in byte order. The list also shows
  // that the partial is gone after the commit.
  EXPECT_EQ(listNames(root()), (std::vector<std::string>{"Anna-IMG_1-2.jpg", "Anna-IMG_1.jpg"}));
}

TEST_F(UploadStoreTest, CommitsRaceForOneNameWithoutLosingAFile) {
  // Many stores on one folder do not share reservations, so every commit races for the same
  // final name; no upload may overwrite another.
  constexpr int kUploads = 16;
  std::vector<std::shared_ptr<UploadStore>> stores;
  std::vector<UploadStore::Reservation> reservations;
  for (int i = 0; i < kUploads; ++i) {
    stores.push_back(make(false));
    reservations.push_back(stores.back()->reserve("Anna", "x.jpg").value());
    EXPECT_EQ(reservations.back().finalURL.filename(), "Anna-x.jpg");
  }
  // All the reservations name the same partial path, so each gets a partial of its own here;
  // otherwise the uploads would overwrite each other before the race begins.
  for (int i = 0; i < kUploads; ++i) {
    const auto partial = root() / (".race" + std::to_string(i) + ".partial");
    writeFile(partial, std::to_string(i));
    reservations[i].partialURL = partial;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // Each thread uses its own store and reservation, so the folder is the one thing they contend
    // for. The index is copied because the loop changes it while threads run.
    threads.emplace_back([&, i] { EXPECT_TRUE(stores[i]->commit(reservations[i], 1)); });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> contents;
  for (const auto& name : listNames(root())) contents.insert(readFile(root() / name));
  // The bodies are the distinct numbers 0 to 15, so a lost upload would leave fewer than 16
  // different contents. The name count below also rules out leftover partials.
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kUploads));
  EXPECT_EQ(listNames(root()).size(), static_cast<std::size_t>(kUploads));
}

TEST_F(UploadStoreTest, FailedMoveLeavesPartialAndGivesTheNameBack) {
  auto store = make(false);
  auto reservation = store->reserve("Anna", "IMG_1.jpg").value();  // partial never written
  auto committed = store->commit(reservation, 1);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind, StoreErrorKind::moveFailed);
  EXPECT_NE(committed.error().description().find("No such file or directory"), std::string::npos);
  // Attempt 1 means the plain name is free again; had the failed commit kept its claim, this would
  // be attempt 2.
  EXPECT_EQ(store->reserve("Anna", "IMG_1.jpg").value().attempt, 1);
  EXPECT_EQ(store->stats().files, 0);
}

TEST_F(UploadStoreTest, CountsCommitsPerParticipant) {
  auto store = make(false);
  for (int i = 0; i < 3; ++i) upload(*store, "Anna", "a.jpg", "12345");
  upload(*store, "Ben", "b.jpg", "1");
  // Three files of 5 bytes and one of 1 byte make 4 files and 16 bytes from 2 participants. The
  // last two values are the latest uploader and that person's own count, so they switch back to
  // Anna with 4 after the next upload.
  EXPECT_EQ(store->stats(), (UploadStore::Stats{4, 16, 2, "Ben", 1}));
  upload(*store, "Anna", "a.jpg", "1");
  EXPECT_EQ(store->stats(), (UploadStore::Stats{5, 17, 2, "Anna", 4}));
  EXPECT_EQ(listNames(root()),
            (std::vector<std::string>{"Anna-a-2.jpg", "Anna-a-3.jpg", "Anna-a-4.jpg", "Anna-a.jpg",
                                      "Ben-b.jpg"}));
}

TEST_F(UploadStoreTest, ScanCountsWhatTheFolderHolds) {
  fs::create_directories(root() / "Anna");
  fs::create_directories(root() / "Ben");
  fs::create_directories(root() / "sub");
  writeFile(root() / "Anna" / "1.jpg", "12");
  writeFile(root() / "Anna" / "2.jpg", "345");
  writeFile(root() / "Anna" / ".x.partial", "ignored");
  writeFile(root() / "loose.jpg", "1234");
  writeFile(root() / ".hidden.jpg", "1");

  auto [perParticipant, counts] = UploadStore::scan(root(), true);
  // Only Anna's two visible files count, 2 + 3 = 5 bytes. The empty folders add no participant,
  // and dot files and the loose file are left out. A scan can't tell who uploaded last, so that
  // stays empty.
  EXPECT_EQ(perParticipant, (UploadStore::Stats{2, 5, 1, std::nullopt, 0}));
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"Anna", 2}}));

  auto [flat, flatCounts] = UploadStore::scan(root(), false);
  // In the flat layout just loose.jpg counts, with 4 bytes; subfolders are not entered and no
  // participant is derived from file names.
  EXPECT_EQ(flat, (UploadStore::Stats{1, 4, 0, std::nullopt, 0}));
  EXPECT_TRUE(flatCounts.empty());

  EXPECT_EQ(UploadStore::scan(dir_.path() / "missing", true).first, UploadStore::Stats{});

  // A new per-participant store continues Anna's count.
  auto store = make(true);
  upload(*store, "Anna", "3.jpg");
  // The new store starts from the scanned 2 files and 5 bytes, and the default body "data" adds 4
  // bytes, which gives 3 files and 9 bytes.
  EXPECT_EQ(store->stats(), (UploadStore::Stats{3, 9, 1, "Anna", 3}));
}

TEST_F(UploadStoreTest, AbortDeletesThePartialAndLogsEvenWhenNothingWasWritten) {
  auto store = make(true);
  auto written = store->reserve("Anna", "a.jpg").value();
  writeFile(written.partialURL, "half");
  store->abort(written);
  // No partial is written for this one, so abort must accept a missing file and still log and free
  // the name.
  auto never = store->reserve("Anna", "b.jpg").value();
  store->abort(never);
  EXPECT_TRUE(listNames(root() / "Anna").empty());
  EXPECT_TRUE(log_.contains("upload", LogLevel::notice, "aborted a.jpg for Anna"));
  EXPECT_TRUE(log_.contains("upload", LogLevel::notice, "aborted b.jpg for Anna"));
  EXPECT_EQ(store->reserve("Anna", "a.jpg").value().attempt, 1);
}

TEST_F(UploadStoreTest, NamesThatWouldLeaveTheRootAreRefused) {
  // The naming rules never produce these; the store refuses them on its own as well.
  struct Case {
    bool perParticipant;
    const char* label;
    const char* file;
  };
  // The first case joins to "..-/../../x.jpg": the first ".." cancels the "..-" part and the
  // second leaves the root. Names such as "a/b" or "sub/x.jpg" would stay inside but add a folder
  // level, and "." would make the root itself the participant's folder; these are refused too.
  const Case cases[] = {
      {false, "..", "/../../x.jpg"}, {false, "../b", "x.jpg"},      {true, "..", "x.jpg"},
      {true, "../..", "x.jpg"},      {true, "Anna", "../../x.jpg"}, {true, "Anna", "sub/x.jpg"},
      {false, "a/b", "x.jpg"},       {true, ".", "x.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.file);
    auto store = make(c.perParticipant);
    auto result = store->reserve(c.label, c.file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, StoreErrorKind::pathEscapesRoot);
  }
  // This is where the first case would have ended up, next to the root.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.jpg"));
}

TEST_F(UploadStoreTest, UnusableRootsAndFoldersAreReported) {
  writeFile(dir_.path() / "file", "not a folder");
  // A folder can't be created below a regular file, so create itself has to fail.
  auto store = UploadStore::create(dir_.path() / "file" / "Uploads", false);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().description(), "could not create or use upload root \"" +
                                             (dir_.path() / "file/Uploads").string() + "\"");

  auto perParticipant = make(true);
  // The store is created without trouble, because a participant's folder is first needed when a
  // name is reserved. The error then carries that folder's path, not the root's.
  writeFile(root() / "Anna", "a file where the folder should go");
  auto reservation = perParticipant->reserve("Anna", "a.jpg");
  ASSERT_FALSE(reservation.has_value());
  EXPECT_EQ(reservation.error(),
            (UploadStoreError{StoreErrorKind::rootUnavailable, (root() / "Anna").string()}));
}

TEST_F(UploadStoreTest, ThePartialFileIsCreatedAnewWhateverHoldsItsName) {
  const fs::path victim = dir_.path() / "victim";
  writeFile(victim, "precious");
  enum class Plant { nothing, leftover, link, hardLink, fifo, folder };
  struct Case {
    const char* name;
    Plant plant;
    bool created;
  };
  const Case cases[] = {
      {"free name", Plant::nothing, true},  {"leftover of an earlier run", Plant::leftover, true},
      {"symbolic link", Plant::link, true}, {"hard link", Plant::hardLink, true},
      {"FIFO", Plant::fifo, true},          {"folder", Plant::folder, false},
  };
  auto store = make(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reserved before anything is planted, since the reservation supplies the partial's path. The
    // abort at the end of each round lets the next one get the same name.
    auto reservation = store->reserve("Anna", "a.jpg").value();
    const fs::path& partial = reservation.partialURL;
    if (c.plant == Plant::leftover) writeFile(partial, "left over");
    if (c.plant == Plant::link) fs::create_symlink(victim, partial);
    if (c.plant == Plant::hardLink) fs::create_hard_link(victim, partial);
    // Opening an existing FIFO for writing would normally block until a reader appears, so it has
    // to be removed rather than opened.
    if (c.plant == Plant::fifo) {
      ASSERT_EQ(::mkfifo(partial.c_str(), 0644), 0);
    }
    if (c.plant == Plant::folder) fs::create_directory(partial);
    auto file = store->createPartial(reservation);
    EXPECT_EQ(file.has_value(), c.created);
    if (file) {
      ASSERT_EQ(::write(file->get(), "new", 3), 3);
      // symlink_status does not follow links, so a link still in place would be seen as one even
      // if its target were a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(partial)));
      EXPECT_EQ(readFile(partial), "new");
    } else {
      EXPECT_EQ(file.error().description(), "could not open " + partial.string() + " for writing");
      // The planted folder is removed here so that the next round finds the path free and the
      // final check finds the root empty.
      fs::remove(partial);
    }
    // Truncating or writing through the symbolic or the hard link would have changed this file,
    // which lies outside the root.
    EXPECT_EQ(readFile(victim), "precious");
    store->abort(reservation);
  }
  EXPECT_TRUE(listNames(root()).empty());
}

TEST_F(UploadStoreTest, FreeSpaceIsWhatUnprivilegedUsersMayUse) {
  auto store = make(false);
  struct statvfs info {};
  ASSERT_EQ(::statvfs(root().c_str(), &info), 0);
  const auto free = store->freeSpace();
  ASSERT_TRUE(free.has_value());
  // f_bavail leaves out the blocks reserved for privileged users, which f_bfree would include, and
  // is counted in units of f_frsize.
  const auto expected = static_cast<std::int64_t>(info.f_bavail * info.f_frsize);
  // The two readings happen at different moments on a disk that other programs use, hence the
  // tolerance of 64 MiB.
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(expected), 64.0 * 1024 * 1024);
  // A root that already exists is accepted, so a second store can open the same folder.
  EXPECT_EQ(UploadStore::create(root(), false).value()->root(), root());
}

}  // namespace
}  // namespace vantorel
