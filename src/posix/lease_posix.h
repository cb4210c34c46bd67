// Another program's writes are seen: a read lease on the file read tells
// this run when anyone opens it for writing or truncates it, and the run
// then leaves the file to that program.
#ifndef EOLCONV_LEASE_POSIX_H_
#define EOLCONV_LEASE_POSIX_H_

// 0 with the lease held; EAGAIN when the file is open for writing now;
// another error where no lease can be had (a file of another owner, a file
// system without leases).
int take_read_lease(int fd);

// True while nobody has opened the leased file for writing since the lease
// was taken.
bool lease_unbroken(int fd);

// While the copy is exchanged in and the lease looked at again, a break is
// not answered: a program that opened the old file meanwhile waits in its
// open for those microseconds, and so cannot open the name a second time
// and write into the new file before the run, seeing the break, gives the
// file back to it. The lease is given up when the decision is made.
class lease_held_while_deciding {
 public:
  lease_held_while_deciding(int fd, bool leased);
  ~lease_held_while_deciding() { decided(); }
  void decided();
  lease_held_while_deciding(const lease_held_while_deciding&) = delete;
  lease_held_while_deciding& operator=(const lease_held_while_deciding&) = delete;

 private:
  int fd_;
};

#endif  // EOLCONV_LEASE_POSIX_H_
