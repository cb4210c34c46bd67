/*
 * Plays each step of a conversion from a scripted plan instead of touching files, and adds a line
 * to one shared log as it goes. prepare_file copies a file's plan into its replacement, so the
 * later steps read it there without the mutex. commit_copy then sets the flag that decides whether
 * destroying the copy logs a removal. The mutex guards the plans, the removal failures, the log
 * and the release flag.
 */
#include "scripted_steps.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "file/convert.h"
#include "batch/descriptor_budget.h"
#include "search/find.h"
#include "batch/quiet_threads.h"

struct replacement {
  std::string name;
  scripted_file plan;
  bool in_place = false;
};

namespace {

std::mutex mutex;
std::condition_variable syncs_released;
bool held_syncs_released = false;
std::map<std::string, scripted_file> plans;
std::map<std::string, file_result> removal_failures;
std::vector<std::string> logged;

// Takes the mutex itself, and std::mutex is not recursive: a caller that already holds it must let
// go before logging.
void log(const std::string& step) {
  const std::lock_guard<std::mutex> lock(mutex);
  logged.push_back(step);
}

// Each name brings its own leading space, so callers add none: a and b give " a b", an empty list
// gives "".
std::string names_of(const std::vector<replacement_ptr>& files) {
  std::string names;
  for (const replacement_ptr& file : files) names += " " + file->name;
  return names;
}

}  // namespace

void reset_script() {
  const std::lock_guard<std::mutex> lock(mutex);
  plans.clear();
  removal_failures.clear();
  logged.clear();
  held_syncs_released = false;
}

void script(const std::string& name, const scripted_file& file) {
  const std::lock_guard<std::mutex> lock(mutex);
  plans[name] = file;
}

void script_removal_failure(const std::string& directory, const file_result& failure) {
  const std::lock_guard<std::mutex> lock(mutex);
  removal_failures[directory] = failure;
}

void release_held_syncs() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that a sync between testing the flag and going to sleep cannot miss
    // the notification. It stays set until reset_script(), so later held syncs pass straight
    // through.
    held_syncs_released = true;
  }
  syncs_released.notify_all();
}

std::vector<std::string> steps() {
  const std::lock_guard<std::mutex> lock(mutex);
  return logged;
}

void replacement_deleter::operator()(replacement* copy) const {
  if (!copy->in_place) log("copy removed " + copy->name);
  delete copy;
}

prepared_file prepare_file(const std::string& file_name, bool, const std::vector<std::string>&,
                           const search_directory&, stream_buffers&) {
  log("prepare " + file_name);
  scripted_file plan;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    // For an unscripted name, operator[] inserts a default plan: a copy is needed, in directory
    // "d".
    plan = plans[file_name];
  }
  if (!plan.needs_copy) return prepared_file(plan.prepared);
  return prepared_file(replacement_ptr(new replacement{file_name, plan}));
}

bool syncs_with_others(const replacement& copy) { return copy.plan.small; }

std::vector<file_result> sync_copies(const std::vector<replacement*>& copies,
                                     bool& synced_together) {
  synced_together = false;
  std::vector<file_result> results;
  std::string names;
  for (const replacement* copy : copies) {
    if (copy->plan.sync_held) {
      std::unique_lock<std::mutex> lock(mutex);
      // Waits before the job is logged, so one held copy delays the "sync" line of the whole job.
      // The lock ends with this block, before log() needs the mutex.
      syncs_released.wait(lock, [] { return held_syncs_released; });
    }
    names += " " + copy->name;
    results.push_back(copy->plan.synced);
  }
  log("sync" + names);
  return results;
}

file_result commit_copy(replacement& copy) {
  log("commit " + copy.name);
  // Any outcome but refused counts as in place, a failed one included, so the deleter then logs no
  // removal.
  copy.in_place = copy.plan.committed.outcome != file_result::refused;
  return copy.plan.committed;
}

bool in_place(const replacement& copy) { return copy.in_place; }

bool same_directory(const replacement& a, const replacement& b) {
  return a.plan.directory == b.plan.directory;
}

std::vector<file_result> sync_renames(const std::vector<replacement_ptr>& committed) {
  log("sync renames " + committed.front()->plan.directory + ":" + names_of(committed));
  return {};
}

std::vector<file_result> remove_old_names(const std::vector<replacement_ptr>& committed, bool) {
  // The first file's directory stands for the whole group, which must not be empty.
  const std::string& directory = committed.front()->plan.directory;
  log("remove old names " + directory);
  const std::lock_guard<std::mutex> lock(mutex);
  const auto failure = removal_failures.find(directory);
  if (failure == removal_failures.end()) return {};
  return {failure->second};
}

file_result release_old_files(const std::vector<replacement_ptr>& committed) {
  log("release" + names_of(committed));
  return {};
}

file_result out_of_memory(const std::string& file_name) {
  return {file_result::failed, file_name, "out of memory"};
}

descriptor_budget descriptors_that_fit() {
  return {most_copies_in_flight, most_awaiting_directory_sync};
}

bool short_of_what_the_run_holds(const file_result&) { return false; }

std::thread start_quiet_thread(std::function<void()> body) { return std::thread(std::move(body)); }
