// The named temporary files that exist at this moment, so that a
// termination signal can remove them.
#include "posix/pending_posix.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "batch/descriptor_budget.h"
#include "batch/quiet_threads.h"

namespace {

// One slot for each copy a run may hold, and for each old file that waits
// under a copy's name for its directory's sync. A slot is taken only by the
// thread that receives those signals (the others never do), while it holds
// them back, so the handler never sees a half-written entry; it is given
// back by whichever thread removed the name.
struct pending_copy {
  int directory;
  char name[NAME_MAX + 1];
  std::atomic<int> used;
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it");
pending_copy pending[most_copies_in_flight + most_awaiting_directory_sync + 1];

constexpr int termination_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Whether this thread holds the termination signals back already: a quiet
// thread for its whole life, any thread inside a block. A block then needs
// no call of its own, which on a thread that removes a name per file would
// be two calls per file for nothing.
thread_local bool signals_held_here = false;

extern "C" void remove_pending_and_end(int signal_number) {
  for (const pending_copy& copy : pending)
    if (copy.used) unlinkat(copy.directory, copy.name, 0);
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered when the handler returns
}

}  // namespace

termination_block::termination_block() {
  if (signals_held_here) return;
  held_here_ = true;
  signals_held_here = true;
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : termination_signals) sigaddset(&set, signal_number);
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

termination_block::~termination_block() {
  if (!held_here_) return;
  signals_held_here = false;
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int record_pending(int directory, const std::string& name) {
  for (pending_copy& copy : pending) {
    if (copy.used) continue;
    std::memcpy(copy.name, name.c_str(), name.size() + 1);
    copy.directory = directory;
    copy.used.store(1);
    return static_cast<int>(&copy - pending);
  }
  return -1;
}

void forget_pending(int slot) {
  if (slot >= 0) pending[slot].used = 0;
}

void remove_pending_on_termination() {
  struct sigaction action {};
  action.sa_handler = remove_pending_and_end;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : termination_signals) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : termination_signals) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (previous.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
  }
}

std::thread start_quiet_thread(std::function<void()> body) {
  // A new thread starts with the signals that its creator holds back held
  // back, and keeps them so.
  const termination_block block;
  return std::thread([body = std::move(body)] {
    signals_held_here = true;
    body();
  });
}
