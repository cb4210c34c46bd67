// The name takes the copy only while it holds the file that was read (or
// another run's conversion of that file: its text apart from CRs, and all
// else a run keeps), and, where that file is leased,
// only while nobody has opened it for writing. Anything else found there (a
// save, a link, nothing at all, a writer) is left as it is. At every
// instant the name holds the old text or the new one, and the old file
// keeps a name until the rename is durable.
#ifndef EOLCONV_PLACEMENT_POSIX_H_
#define EOLCONV_PLACEMENT_POSIX_H_

#include <sys/stat.h>

#include <optional>
#include <string>

#include "posix/temporary_copy_posix.h"
#include "posix/unchanged_posix.h"

class placement {
 public:
  explicit placement(temporary_file& copy) : copy_(copy) {}
  ~placement() { remove_displaced(); }
  placement(const placement&) = delete;
  placement& operator=(const placement&) = delete;

  // What stood in the way of a replacement: the file read replaced or
  // removed, opened for writing, changed otherwise (written where no lease
  // tells, or a property the copy carries changed), or the copy's name
  // taken by another file.
  // texts_differ: without a lease, the file read and the copy no longer
  // agree after the act, and nothing tells which of the two was written;
  // not_compared: they could not be compared (compare_error() says why),
  // and the file is put back as it was.
  enum class obstacle {
    none,
    replaced,
    written,
    changed,
    copy_replaced,
    texts_differ,
    not_compared
  };

  // Puts the copy under `target` if it holds the file open as `read_fd`
  // (whose status is `read_status`), unchanged since it was read and still
  // carrying `kept`; `found` says what stood in the way instead.
  // `may_exchange` only while the caller holds a shared lock on the
  // directory (see replace_once). Another run's result stands in for the
  // file read only where it carries `kept` and holds the bytes of the copy
  // (open for reading as `copy_read`).
  int replace_if_unchanged(const std::string& target, int read_fd, const struct stat& read_status,
                           bool leased, bool may_exchange, const kept_properties& kept,
                           int copy_read, obstacle& found);

  // Where a file another program made could not be given the target's
  // name: the name it is under now, and whether the target holds the copy.
  const std::string& stranded() const { return stranded_; }
  // Where the copy was left because another program wrote into it while
  // it stood under the target's name; empty if it was not.
  const std::string& written_copy() const { return written_copy_; }
  bool copy_in_place() const { return copy_in_place_; }
  // Why the file read and the copy could not be compared (not_compared).
  int compare_error() const { return compare_error_; }

  // Removes the old file that waited under a name of its own for the
  // directory's sync; if it cannot go now, the next run removes it.
  bool remove_displaced();

 private:
  struct attempt {
    int error = 0;
    bool done = false;
    obstacle found = obstacle::none;  // none and not done: another file is there
  };
  attempt replace_once(const std::string& target, int expected, bool leased, bool may_exchange);
  std::optional<attempt> exchange_once(const std::string& target, int expected, bool leased);
  attempt put_back(const std::string& target, const struct stat& taken, obstacle clean);
  obstacle change_after_act(int expected, bool leased) const;
  obstacle written_with_its_time_set_back(int expected) const;
  obstacle change_after_rename(int expected, bool leased, const std::string& aside,
                               const struct stat& aside_identity) const;
  std::optional<attempt> exchange_back_failed(const std::string& target, int error);
  attempt copy_back(obstacle clean);
  void strand(const std::string& target);
  int another_runs_result(int fd, bool either_form, bool& result) const;
  int settle_stranded(const std::string& target, obstacle& found);
  attempt rename_with_second_name(const std::string& target, int expected, bool leased);
  bool names_nothing(const std::string& name) const;

  temporary_file& copy_;
  int read_fd_ = -1;
  int copy_read_ = -1;  // while a replacement is decided
  struct stat read_status_ {};
  struct stat expected_status_ {};         // of the file the name should hold now
  const kept_properties* kept_ = nullptr;  // while a replacement is decided
  std::string displaced_;                  // the name the file read waits under, if any
  struct stat displaced_identity_ {};      // what that name is known by
  int displaced_slot_ = -1;
  bool displaced_may_be_written_ = false;  // kept and named, never removed
  mutable int compare_error_ = 0;          // why the texts could not be compared
  std::string stranded_;                   // another's file left under the copy's name
  std::string written_copy_;               // the copy, written into by another program
  bool copy_in_place_ = false;
};

#endif  // EOLCONV_PLACEMENT_POSIX_H_
