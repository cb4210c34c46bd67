#include "posix/placement_posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "posix/lease_posix.h"
#include "file/names_left.h"
#include "posix/pending_posix.h"
#include "file/standing.h"
#include "rule/stream.h"
#include "posix/system_posix.h"
#include "batch/tuning.h"

namespace {

bool unwritten(int fd, bool leased) { return !leased || lease_unbroken(fd); }

// What the properties a run keeps are compared with while one replacement
// is decided, and no longer.
class deciding_with {
 public:
  deciding_with(const kept_properties*& slot, const kept_properties& kept) : slot_(slot) {
    slot_ = &kept;
  }
  ~deciding_with() { slot_ = nullptr; }
  deciding_with(const deciding_with&) = delete;
  deciding_with& operator=(const deciding_with&) = delete;

 private:
  const kept_properties*& slot_;
};

}  // namespace

int placement::replace_if_unchanged(const std::string& target, int read_fd,
                                    const struct stat& read_status, bool leased, bool may_exchange,
                                    const kept_properties& kept, int copy_read, obstacle& found) {
  termination_block block;
  const deciding_with deciding(kept_, kept);
  found = obstacle::none;
  read_fd_ = read_fd;
  copy_read_ = copy_read;
  read_status_ = read_status;
  expected_status_ = read_status;
  int expected = read_fd;
  bool expected_leased = leased;
  unique_fd other_run_result;
  const int directory = copy_.directory();
  // Each round either settles it or finds another run's result in the
  // name, which then stands in for the file read; that happens only as
  // often as other runs finish meanwhile, and a name that keeps changing
  // beyond that is refused.
  for (int round = 0; round < tuning::replacement_rounds; ++round) {
    const attempt outcome = replace_once(target, expected, expected_leased, may_exchange);
    if (outcome.error != 0) return outcome.error;
    if (!stranded_.empty()) return settle_stranded(target, found);
    if (outcome.found != obstacle::none || outcome.done) {
      found = outcome.found;
      return 0;
    }
    // Something else holds the name. Reading it would hold up whoever
    // waits on the lease, so that is done here, after the name has its
    // old file back.
    unique_fd next(
        openat(directory, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!next.valid() || fstat(next.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      found = obstacle::replaced;
      return 0;
    }
    // Another run's result is guarded as the file read is: by a lease, and
    // where none can be had (a system or a file system without leases), by
    // its size and times, the same after its text is read as before.
    const int lease = take_read_lease(next.get());
    if (lease == EAGAIN) {
      found = obstacle::written;
      return 0;
    }
    bool result = false;
    if (const int error = another_runs_result(next.get(), false, result); error != 0) return error;
    // Changed while it was read (another run's rename over it, a writer):
    // the name is looked at again, as often as the rounds allow.
    if (result && lease != 0 && change_since(next.get(), status, nullptr) != change::none) continue;
    if (!result) {
      found = obstacle::replaced;
      return 0;
    }
    other_run_result = next.release();
    expected = other_run_result.get();
    expected_status_ = status;
    expected_leased = lease == 0;
  }
  found = obstacle::replaced;
  return 0;
}

// Whether the file open as `fd` is another run's conversion of the file
// read, by the rule every platform shares (standing.h): in the form this run
// makes, or, where `either_form`, in either. A save of the same text that
// makes the file private, say, or of the file's own text with its old line
// ends where only this run's form counts, is another program's work.
int placement::another_runs_result(int fd, bool either_form, bool& result) const {
  result = false;
  standing verdict = standing::other_text;
  if (const stream_error error = judge_standing(fd, copy_read_, carries(fd, *kept_), verdict);
      error.side != stream_error::none)
    return error.error_number;
  result =
      verdict == standing::this_runs_result || (either_form && verdict == standing::other_form);
  return 0;
}

// Once the decision is made (nothing read while a writer may wait on the
// lease), what was left under the copy's name is looked at: another run's
// result, which this run put under the target's name in its turn, goes;
// and where the target's name holds another run's result too, the file is
// converted all the same. Anything else stays, named.
int placement::settle_stranded(const std::string& target, obstacle& found) {
  found = obstacle::replaced;
  const int directory = copy_.directory();
  const unique_fd left(
      openat(directory, stranded_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  bool result = false;
  // The file read itself, taken out when another program had already put a
  // file of its own under the name, stays too: its text may be nowhere else.
  if (!left.valid() || fstat(left.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      same_file(status, read_status_))
    return 0;
  if (const int error = another_runs_result(left.get(), true, result); error != 0) return error;
  if (!result) return 0;
  if (names_file(directory, stranded_.c_str(), status)) copy_.remove_name(stranded_);
  stranded_.clear();
  const unique_fd now(
      openat(directory, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!now.valid() || fstat(now.get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  if (const int error = another_runs_result(now.get(), false, result); error != 0) return error;
  if (result) found = obstacle::none;
  return 0;
}

// One try at putting the copy in place of the file open as `expected`. The
// lease is held, unanswered, while it is decided (see
// lease_held_while_deciding).
placement::attempt placement::replace_once(const std::string& target, int expected, bool leased,
                                           bool may_exchange) {
  lease_held_while_deciding deciding(expected, leased);
  if (!unwritten(expected, leased)) return {0, false, obstacle::written};
  if (may_exchange) {
    if (std::optional<attempt> exchanged = exchange_once(target, expected, leased))
      return *exchanged;
  }
  return rename_with_second_name(target, expected, leased);
}

// One exchange does it where the file system can: the copy takes the name
// and whatever stood there takes the copy's name, in one step; if that is
// the expected file, unwritten, it is kept there, else it is exchanged back
// at once, before anything is read. The lease is looked at after the
// exchange: whoever opens the name from then on gets the new file, and
// whoever opened it before has broken the lease, and waits in its open
// (the break is held back) until the decision is made, a few system calls
// later. The caller allows the exchange only while it holds a shared lock
// on the directory, which keeps every other run's cleanup away (it needs
// the directory's lock exclusively), so what stands under the temporary
// name for a moment, unlocked, is never taken for abandoned. Nothing where
// the file system has no exchange.
std::optional<placement::attempt> placement::exchange_once(const std::string& target, int expected,
                                                           bool leased) {
  const int directory = copy_.directory();
  const std::string name = copy_.name();
  // The copy's name holds the copy as written (a file renamed over it would
  // take the file's name in its place), looked at with nothing to wait for
  // between the look and the exchange.
  if (!holds_unwritten(directory, name.c_str(), copy_.as_named())) {
    copy_.name_given_up();
    return attempt{0, false, obstacle::copy_replaced};
  }
  if (const int error = exchange_names(directory, name.c_str(), target.c_str()); error != 0) {
    // The name gone for a moment (a file moved away and back) is another
    // program's doing, not the run's.
    if (error == ENOENT) return attempt{0, false, obstacle::replaced};
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP && error != ENOTSUP)
      return attempt{error};
    return std::nullopt;
  }
  // Verified after the act: the exchange stands only if it took out the
  // file expected, as it was read in everything a run keeps; else it is
  // undone at once, before anything is read. What the name holds after the
  // exchange is not asked: a save there is newer than the copy, and stays.
  struct stat taken;
  const bool took_expected = fstatat(directory, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
                             same_file(taken, expected_status_);
  const obstacle change = took_expected ? change_after_act(expected, leased) : obstacle::none;
  if (took_expected && change == obstacle::none) {
    // The file read stays under the copy's name until the directory is
    // synced (remove_displaced): on a file system without a journal, its
    // last name gone, its inode could reach the disk with no links while
    // the disk still names it, and a check of the disk would then clear
    // that name. Its name stays recorded, so that a termination removes
    // it. Another run's result, which this run holds no lock on, goes at
    // once, if nothing was written into it meanwhile.
    if (expected == read_fd_) {
      displaced_ = name;
      displaced_identity_ = taken;
      displaced_slot_ = copy_.name_handed_over();
    } else {
      copy_.name_given_up();
      if (holds_unwritten(directory, name.c_str(), expected_status_))
        copy_.remove_name(name);  // else the next run judges it
    }
    return attempt{0, true, obstacle::none};
  }
  return put_back(target, taken, change);
}

// What changed in the file open as `expected` since it was read, looked at
// after the act that took it out of its name, or right before it: an open
// for writing, told by the lease, or anything its size, its times and the
// properties a run keeps tell of.
placement::obstacle placement::change_after_act(int expected, bool leased) const {
  if (!unwritten(expected, leased)) return obstacle::written;
  if (change_since(expected, expected_status_, kept_) != change::none) return obstacle::changed;
  return leased ? obstacle::none : written_with_its_time_set_back(expected);
}

// Without a lease to tell of writers: a write of the same size whose
// modification time was set back (rsync --inplace, touch -r) moves only the
// change time, as this run's own rename or second name does; where it
// moved, the text tells them apart. A text whose conversion the copy holds
// loses nothing by the copy. After the act the write may as well have gone
// into the copy, which the name held by then: the texts differ either way.
placement::obstacle placement::written_with_its_time_set_back(int expected) const {
  struct stat now;
  if (fstat(expected, &now) != 0) return obstacle::changed;
  if (same_time(changed_at(now), changed_at(expected_status_))) return obstacle::none;
  bool same = false;
  if (const stream_error error = same_text_apart_from_cr(expected, copy_read_, same);
      error.side != stream_error::none) {
    compare_error_ = error.error_number;
    return obstacle::not_compared;
  }
  return same ? obstacle::none : obstacle::texts_differ;
}

// Gives the target's name back what the exchange took from it (`taken`),
// unless another program has put a file there since: that file is newer
// than anything this run holds, and keeps the name. Each exchange back
// puts the file the copy's name holds under the target's, and should bring
// back the one this run put there last; anything else came from another
// program meanwhile, and goes back in the next round. The copy's name ends
// holding either the copy, which `clean` then tells of, or a file another
// program made, which stays there and is named (stranded()); only once the
// decision is made may it go, if it proves to be another run's result
// (settle_stranded).
placement::attempt placement::put_back(const std::string& target, const struct stat& taken,
                                       obstacle clean) {
  const int directory = copy_.directory();
  const std::string name = copy_.name();
  struct stat placed = copy_.as_named();  // what the target's name should hold
  struct stat held = taken;               // what the copy's name holds
  for (int round = 0; round < tuning::replacement_rounds; ++round) {
    if (const int error = exchange_names(directory, name.c_str(), target.c_str()); error != 0) {
      if (std::optional<attempt> ended = exchange_back_failed(target, error)) return *ended;
      continue;
    }
    struct stat came_back;
    if (fstatat(directory, name.c_str(), &came_back, AT_SYMLINK_NOFOLLOW) != 0) {
      copy_.name_given_up();  // another program took it away again
      return {0, false, obstacle::replaced};
    }
    if (same_file(came_back, placed)) {
      if (same_file(came_back, copy_.as_named())) return copy_back(clean);
      strand(target);
      return {0, false, obstacle::replaced};
    }
    placed = held;
    held = came_back;
  }
  strand(target);
  return {0, false, obstacle::replaced};
}

// An exchange back that failed with `error`: how putting back ends, or
// nothing where a next round may still bring the file back.
std::optional<placement::attempt> placement::exchange_back_failed(const std::string& target,
                                                                  int error) {
  const int directory = copy_.directory();
  const std::string name = copy_.name();
  // The target's name was removed or renamed away meanwhile (an editor
  // that keeps a backup does that before it saves): the file goes back
  // unless another takes the name first.
  if (error == ENOENT && names_nothing(target)) {
    error = rename_unless_taken(directory, name.c_str(), target.c_str());
    if (error == 0) {
      copy_.name_given_up();
      return attempt{0, false, obstacle::replaced};
    }
    if (error == EEXIST) return std::nullopt;
  }
  // What the exchange took out was removed from under the copy's name
  // (its owner removed their save): the name is left as they left it,
  // without the copy, which goes only while it is exactly the copy.
  if (error == ENOENT && names_nothing(name)) {
    copy_.name_given_up();
    if (holds_unwritten(directory, target.c_str(), copy_.as_named()))
      unlinkat(directory, target.c_str(), 0);
    return attempt{0, false, obstacle::replaced};
  }
  strand(target);
  return attempt{error};
}

// The copy back under its own name: it goes with the run only if it holds
// exactly what this run wrote. A program that wrote into it while it stood
// under the target's name finds its text there, and the line names it.
placement::attempt placement::copy_back(obstacle clean) {
  // Where the texts differ with nothing to tell which was written, the
  // copy may hold another program's write with its time set back: it stays,
  // and the line names it, as any copy written into.
  if (clean == obstacle::texts_differ) {
    copy_.name_given_up();
    written_copy_ = copy_.name();
    return {0, false, obstacle::changed};
  }
  if (copy_.keep_if_written()) written_copy_ = copy_.name();
  return {0, false, clean};
}

void placement::strand(const std::string& target) {
  stranded_ = copy_.name();
  copy_in_place_ = names_file(copy_.directory(), target.c_str(), copy_.as_named());
  copy_.name_given_up();
}

// No exchange here: the same tests, then a plain rename a moment later,
// with a second name of the file read standing in for the exchange: a
// writer that opened the file meanwhile waits in its open, and gets the
// file back under its name. The second name is made of the file read
// itself, through its descriptor, and before the name is looked at: made
// from the name, it would take whatever the name held by then, a save
// included, which the rename would then replace. What no call can close
// here is a save between that look and the rename. Where no second name
// can be made (a file system without hard links), nothing can give the
// file back, and a writer in that instant writes into the old file.
placement::attempt placement::rename_with_second_name(const std::string& target, int expected,
                                                      bool leased) {
  const int directory = copy_.directory();
  // The file read is looked at in full through its descriptor first, before
  // a second name can make that descriptor tell nothing (see
  // change_after_rename); a writer breaking the lease after that is seen
  // after the rename.
  if (const obstacle change = change_after_act(expected, leased); change != obstacle::none)
    return {0, false, change};
  // None where it cannot be made (ENOENT: the file read has no name left,
  // which the look below sees).
  std::string aside;
  int aside_slot = -1;
  struct stat aside_identity {};
  if (expected == read_fd_)
    link_under_temporary_name(expected, directory, copy_.base(), aside, aside_slot, aside_identity);
  const auto give_up_aside = [&] {
    // Only while it still names the file read (see remove_displaced).
    if (!aside.empty() && names_file(directory, aside.c_str(), aside_identity))
      copy_.remove_name(aside);
    forget_pending(aside_slot);
  };
  // The copy's name, then the file's name, the last look, then the rename
  // with nothing in between.
  if (!holds_unwritten(directory, copy_.name().c_str(), copy_.as_named())) {
    give_up_aside();
    copy_.name_given_up();
    return {0, false, obstacle::copy_replaced};
  }
  if (!names_file(directory, target.c_str(), expected_status_)) {
    give_up_aside();
    return {0, false, names_nothing(target) ? obstacle::replaced : obstacle::none};
  }
  if (renameat(directory, copy_.name().c_str(), directory, target.c_str()) != 0) {
    const int error = errno;
    give_up_aside();
    // The copy moved away by the file's owner, who may: theirs to keep.
    if (error == ENOENT && names_nothing(copy_.name())) {
      copy_.name_given_up();
      return {0, false, obstacle::copy_replaced};
    }
    return {error};
  }
  copy_.name_given_up();
  // Verified after the act, as the exchange is; the second name goes back
  // only while it holds the file read (a file renamed over it is another
  // program's, which never takes the file's name from here). Where the
  // texts differ with nothing to tell which was written, both stay: the
  // name keeps the copy, and the file read stays under its second name,
  // named by a line (remove_displaced).
  const obstacle change = change_after_rename(expected, leased, aside, aside_identity);
  if (!aside.empty() && change != obstacle::none && change != obstacle::texts_differ &&
      names_file(directory, aside.c_str(), aside_identity) &&
      renameat(directory, aside.c_str(), directory, target.c_str()) == 0) {
    forget_pending(aside_slot);
    return {0, false, change};  // the copy went with the name
  }
  displaced_may_be_written_ = change == obstacle::texts_differ;
  displaced_ = aside;
  displaced_identity_ = aside_identity;
  displaced_slot_ = aside_slot;
  return {0, true, obstacle::none};
}

// change_after_act, after the rename. Where the second name is known only by
// the number it showed (FUSE without stable inode numbers), the file read's
// descriptor may tell nothing once the file has that name (its status is
// "stale"): the second name is looked at instead, by its size and
// modification time.
placement::obstacle placement::change_after_rename(int expected, bool leased,
                                                   const std::string& aside,
                                                   const struct stat& aside_identity) const {
  if (aside.empty() || same_file(aside_identity, read_status_))
    return change_after_act(expected, leased);
  if (!unwritten(expected, leased)) return obstacle::written;
  struct stat named;
  if (fstatat(copy_.directory(), aside.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, aside_identity))
    return obstacle::none;  // the file read is out of sight: nothing to give back
  return same_unwritten_file(named, aside_identity) ? obstacle::none : obstacle::changed;
}

bool placement::remove_displaced() {
  if (displaced_.empty()) return false;
  termination_block block;
  // Only while the name holds the old file as it was read: another file
  // put under it meanwhile (a rename over it in a directory others may
  // write), or a write into it by a program that held it open, is nobody's
  // copy, and stays for the next run to name.
  // A name known only by the number it showed (see names_file) is looked
  // at for the text it holds as well.
  // A program that opened the file just before the exchange, and waited in
  // its open until the run let go of its lease, writes into the old file:
  // what it wrote exists there alone, and the line names it.
  const bool known_by_number = !same_file(displaced_identity_, read_status_);
  if (displaced_may_be_written_)
    left_with_line({file_result::failed, copy_.shown(copy_.base()),
                    "converted, but the old file may have been written into meanwhile: it is "
                    "left as " +
                        copy_.shown(displaced_)});
  else if (holds_unwritten(copy_.directory(), displaced_.c_str(), displaced_identity_) &&
           (!known_by_number || holds_same_bytes(copy_.directory(), displaced_.c_str(), read_fd_)))
    copy_.remove_name(displaced_);
  else if (!known_by_number && names_file(copy_.directory(), displaced_.c_str(), read_fd_))
    left_with_line({file_result::failed, copy_.shown(copy_.base()),
                    "converted, but another program wrote into the old file meanwhile: what "
                    "it wrote is left in " +
                        copy_.shown(displaced_)});
  displaced_.clear();
  displaced_may_be_written_ = false;
  forget_pending(displaced_slot_);
  displaced_slot_ = -1;
  return true;
}

bool placement::names_nothing(const std::string& name) const {
  struct stat status;
  return fstatat(copy_.directory(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}
