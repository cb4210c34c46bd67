// The converted copy of one file, beside it in its own directory, so that
// the rename that puts it in place never crosses a file system. Where the
// file system allows it the copy has no name while it is written: no other
// run can pick it up half-written, and a kill can leave it behind only once
// its whole text is in. It is locked as this run's own from before anyone
// can rely on its name, and removed unless it has taken the file's place,
// and only while its name still holds it.
#ifndef EOLCONV_TEMPORARY_COPY_POSIX_H_
#define EOLCONV_TEMPORARY_COPY_POSIX_H_

#include <sys/stat.h>

#include <string>

#include "posix/descriptor_posix.h"

class temporary_file {
 public:
  // `shown_directory`: the directory as the file's name gives it, for a
  // line that names the copy.
  temporary_file(int directory, std::string base, std::string shown_directory)
      : directory_(directory),
        base_(std::move(base)),
        shown_directory_(std::move(shown_directory)) {}
  ~temporary_file();
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  int fd() const { return fd_.get(); }
  int directory() const { return directory_; }
  const std::string& base() const { return base_; }
  // The copy's name once it has one; empty while it has none.
  const std::string& name() const { return name_; }
  // A name of this file's directory as the error lines show it.
  std::string shown(const std::string& name) const { return shown_directory_ + name; }
  // Removes `name`, of the temporary form in this directory, that holds what
  // this run wrote or read; one that will not go is recorded (names_left.h).
  void remove_name(const std::string& name) const;

  // Creates the copy, unnamed where it can; 0 or the error. EWOULDBLOCK:
  // the directory is locked by another program.
  int open();
  // The name that open() last tried, for the error line when it failed.
  const std::string& last_attempt() const { return last_attempt_; }
  // An unnamed file can only be renamed over the target once it has a name.
  int give_name();
  // The copy's status as it was once named: which file is the copy, wherever
  // another program moves it.
  const struct stat& as_named() const { return as_named_; }
  // Ends the lock on the copy: only while the directory's lock stands in.
  int close() { return fd_.close(); }

  // Whether another program wrote into the copy since it was named (this
  // run writes nothing into it after): its name is then given up, so that
  // what they wrote stays.
  bool keep_if_written();

  // The copy's name no longer designates the copy (it was renamed over the
  // file, or holds what stood there): it is neither removed nor recorded.
  void name_given_up();
  // The copy's name now holds the file read, which the caller keeps under
  // it: the record of that name (its slot) goes to the caller.
  int name_handed_over();

 private:
  int directory_;
  std::string base_;
  std::string shown_directory_;
  unique_fd fd_;
  std::string name_;
  std::string last_attempt_;
  struct stat as_named_ {};
  int slot_ = -1;
  bool ours_ = true;  // whether the name still designates the copy
};

// Another name of the file open as `fd`, of the temporary form for `base`,
// made in `directory` whatever the file's own name holds now, and recorded
// for a termination to remove (its slot in `slot`): 0 or the error (ENOENT:
// the file has no name left). `identity` is what the name is known by from
// then on (see names_file). Only with the termination signals held back.
int link_under_temporary_name(int fd, int directory, const std::string& base, std::string& name,
                              int& slot, struct stat& identity);

#endif  // EOLCONV_TEMPORARY_COPY_POSIX_H_
