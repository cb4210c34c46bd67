// The batch and its pools on their own, over scripted steps
// (scripted_steps.h): the order files are put in place in, a failure in
// the middle of a run, and a slow sync, told by the steps' log rather than
// by any file.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "search/find.h"
#include "scripted_steps.h"

namespace {

class BatchAlone : public testing::Test {
 protected:
  BatchAlone() { reset_script(); }
  ~BatchAlone() override { release_held_syncs(); }

  // Adds `names` to `run` in order; false once the run has to end.
  bool add(batch& run, const std::vector<std::string>& names) {
    for (const std::string& name : names)
      if (!run.add(name, {}, directory_)) return false;
    return true;
  }
  std::function<void(const file_result&)> collect() {
    return [this](const file_result& result) {
      reported_.push_back(result.name + ": " + result.reason);
    };
  }

  std::shared_ptr<const search_directory> directory_ = std::make_shared<search_directory>();
  std::vector<std::string> reported_;
};

// The steps of the log that begin with `kind`, in order.
std::vector<std::string> only(const std::string& kind) {
  std::vector<std::string> kept;
  for (const std::string& step : steps())
    if (step.rfind(kind, 0) == 0) kept.push_back(step);
  return kept;
}

std::size_t position(const std::string& step) {
  const std::vector<std::string> all = steps();
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), step) - all.begin());
}

file_result failed(const std::string& name, const std::string& reason) {
  return {file_result::failed, name, reason};
}

TEST_F(BatchAlone, PutsFilesInPlaceInOrderAndSyncsADirectoryBeforeItsOldFilesGo) {
  for (const char* name : {"a", "b"}) script(name, {.directory = "one"});
  script("c", {.directory = "two"});
  script("d", {.directory = "two",
               .needs_copy = false,
               .prepared = {file_result::refused, "d", "left as it was"}});
  script("e", {.directory = "two", .needs_copy = false});  // needs no change
  {
    batch run(false, collect());
    ASSERT_TRUE(add(run, {"a", "b", "c", "d", "e"}));
    EXPECT_FALSE(run.finish());  // d was refused
  }
  EXPECT_EQ(only("commit"), (std::vector<std::string>{"commit a", "commit b", "commit c"}));
  EXPECT_EQ(only("sync renames"),
            (std::vector<std::string>{"sync renames one: a b", "sync renames two: c"}));
  // One directory's renames are durable before the next directory's file
  // takes its place, and before its old files go.
  EXPECT_LT(position("sync renames one: a b"), position("commit c"));
  EXPECT_LT(position("sync renames one: a b"), position("release a b"));
  EXPECT_LT(position("remove old names one"), position("release a b"));
  EXPECT_TRUE(only("copy removed").empty());
  EXPECT_EQ(reported_, std::vector<std::string>{"d: left as it was"});
}

TEST_F(BatchAlone, AFailedSyncEndsTheRunThereAndLaterCopiesGo) {
  script("b", {.synced = failed("b", "Input/output error")});
  {
    batch run(false, collect());
    add(run, {"a", "b", "c", "d"});
    EXPECT_FALSE(run.finish());
  }
  EXPECT_EQ(only("commit"), std::vector<std::string>{"commit a"});
  EXPECT_EQ(only("release"), std::vector<std::string>{"release a"});
  // How many files were read after b depends on when its sync failed; each
  // one's copy went.
  std::set<std::string> made;
  for (const std::string& step : only("prepare"))
    if (step != "prepare a") made.insert("copy removed " + step.substr(8));
  const std::vector<std::string> removed = only("copy removed");
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), made);
  EXPECT_TRUE(made.count("copy removed b") == 1);
  EXPECT_EQ(reported_, std::vector<std::string>{"b: Input/output error"});
}

TEST_F(BatchAlone, AFailedRemovalOfOldNamesEndsTheRunBeforeTheNextFileTakesItsPlace) {
  for (const char* name : {"a", "b"}) script(name, {.directory = "one"});
  script("c", {.directory = "two"});
  script_removal_failure("one", failed("a", "converted, but Input/output error"));
  {
    batch run(false, collect());
    add(run, {"a", "b", "c"});
    EXPECT_FALSE(run.finish());
  }
  EXPECT_EQ(only("commit"), (std::vector<std::string>{"commit a", "commit b"}));
  EXPECT_EQ(only("copy removed"), std::vector<std::string>{"copy removed c"});
  EXPECT_EQ(reported_, std::vector<std::string>{"a: converted, but Input/output error"});
}

// While the first copy's sync is held, the next files are read and their
// copies made; the first still takes its place first.
TEST_F(BatchAlone, LaterFilesArePreparedWhileASyncIsSlow) {
  script("a", {.sync_held = true});
  {
    batch run(false, collect());
    ASSERT_TRUE(add(run, {"a", "b", "c", "d", "e"}));
    EXPECT_EQ(only("prepare").size(), 5u);
    EXPECT_TRUE(only("commit").empty());
    release_held_syncs();
    EXPECT_TRUE(run.finish());
  }
  EXPECT_EQ(only("commit"),
            (std::vector<std::string>{"commit a", "commit b", "commit c", "commit d", "commit e"}));
  EXPECT_LT(position("prepare e"), position("sync a"));
  EXPECT_TRUE(reported_.empty());
}

// Small copies of one directory are synced as one job; a copy of another
// directory starts a job of its own (the jobs run side by side).
TEST_F(BatchAlone, SmallCopiesOfADirectoryAreSyncedTogether) {
  for (const char* name : {"a", "b", "c"}) script(name, {.directory = "one", .small = true});
  script("x", {.directory = "two", .small = true});
  {
    batch run(false, collect());
    ASSERT_TRUE(add(run, {"a", "b", "c", "x"}));
    EXPECT_TRUE(run.finish());
  }
  const std::vector<std::string> synced = only("sync ");
  EXPECT_EQ(std::set<std::string>(synced.begin(), synced.end()),
            (std::set<std::string>{"sync a b c", "sync x", "sync renames one: a b c",
                                   "sync renames two: x"}));
  EXPECT_LT(position("sync a b c"), position("commit a"));
  EXPECT_LT(position("sync x"), position("commit x"));
}

}  // namespace
