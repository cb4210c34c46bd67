/*
 * Carries a file's access list over to its copy as text. The copy is first rid of what it
 * inherited by clear_inherited_access, then given the text from read_access_list through
 * set_access_list. Each returns 0 or an errno value and works through one set of small helpers per
 * platform; where there are no such calls, all three succeed and do nothing.
 */
#include "posix/access_list_posix.h"

#include <cerrno>

#if defined(__APPLE__) || defined(__FreeBSD__) || defined(EOLCONV_ACCESS_LIST_CALLS)
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(__APPLE__) && !defined(__FreeBSD__)
#include <acl/libacl.h>
#endif

namespace {

// An ACL or its text, freed however the code that holds it returns.
template <typename T>
class acl_owned {
 public:
  explicit acl_owned(T held) : held_(held) {}
  ~acl_owned() {
    if (held_ != nullptr) acl_free(held_);
  }
  acl_owned(const acl_owned&) = delete;
  acl_owned& operator=(const acl_owned&) = delete;
  T get() const { return held_; }

 private:
  T held_;
};

#if defined(__APPLE__)
// An extended ACL only adds to the mode: a file without one has none.
acl_t list_of(int fd) { return acl_get_fd_np(fd, ACL_TYPE_EXTENDED); }
int set_list(int fd, acl_t list) { return acl_set_fd_np(fd, list, ACL_TYPE_EXTENDED); }
acl_t without_entries(int) { return acl_init(0); }
char* text_of(acl_t list) { return acl_to_text(list, nullptr); }
// ENOENT is how macOS says that a file has no extended list, so it counts as none and not as a
// failure.
bool keeps_none(int error) { return error == ENOENT || error == ENOTSUP; }
bool beyond_the_mode(acl_t) { return true; }
#elif defined(__FreeBSD__)
// ZFS keeps NFSv4 lists, UFS with acls POSIX.1e ones; either has one for
// every file, a trivial one where the mode says it all.
acl_type_t type_of(int fd) {
  // An error (-1) and a plain no (0) both fall to the POSIX.1e type.
  return fpathconf(fd, _PC_ACL_NFS4) > 0 ? ACL_TYPE_NFS4 : ACL_TYPE_ACCESS;
}
acl_t list_of(int fd) { return acl_get_fd_np(fd, type_of(fd)); }
int set_list(int fd, acl_t list) { return acl_set_fd_np(fd, list, type_of(fd)); }
acl_t without_entries(int fd) {
  const acl_owned<acl_t> inherited(list_of(fd));
  return inherited.get() == nullptr ? nullptr : acl_strip_np(inherited.get(), 0);
}
char* text_of(acl_t list) { return acl_to_text_np(list, nullptr, ACL_TEXT_NUMERIC_IDS); }
bool keeps_none(int error) { return error == EOPNOTSUPP || error == EINVAL; }
// A list that cannot be judged counts as more than the mode, so it is carried over and not
// dropped.
bool beyond_the_mode(acl_t list) {
  int trivial = 0;
  return acl_is_trivial_np(list, &trivial) != 0 || trivial == 0;
}
#else
acl_t list_of(int fd) { return acl_get_fd(fd); }
int set_list(int fd, acl_t list) { return acl_set_fd(fd, list); }
// Builds the list that the mode alone amounts to: 0640 gives read and write to the owner, read to
// the group and nothing to others.
acl_t without_entries(int fd) {
  struct stat status;
  return fstat(fd, &status) != 0 ? nullptr : acl_from_mode(status.st_mode);
}
// Numeric ids keep the text independent of user and group names.
char* text_of(acl_t list) { return acl_to_any_text(list, nullptr, '\n', TEXT_NUMERIC_IDS); }
bool keeps_none(int error) { return error == ENOTSUP; }
// Non-zero covers both a list that says more than the mode (1) and a failed check (-1).
bool beyond_the_mode(acl_t list) { return acl_equiv_mode(list, nullptr) != 0; }
#endif

}  // namespace

int clear_inherited_access(int fd) {
  const acl_owned<acl_t> none(without_entries(fd));
  if (none.get() == nullptr) return keeps_none(errno) ? 0 : errno;
  if (set_list(fd, none.get()) == 0) return 0;
  return keeps_none(errno) ? 0 : errno;
}

// Success with empty text means that the mode says it all or that the file system keeps no lists.
int read_access_list(int fd, std::string& text) {
  text.clear();
  const acl_owned<acl_t> list(list_of(fd));
  if (list.get() == nullptr) return keeps_none(errno) ? 0 : errno;
  if (!beyond_the_mode(list.get())) return 0;
  const acl_owned<char*> written(text_of(list.get()));
  if (written.get() == nullptr) return errno;
  text = written.get();
  return 0;
}

// Here keeps_none is not asked: text that is not empty holds access that would be lost, so a file
// system without lists is an error.
int set_access_list(int fd, const std::string& text) {
  if (text.empty()) return 0;  // the copy has none since clear_inherited_access
  const acl_owned<acl_t> list(acl_from_text(text.c_str()));
  if (list.get() == nullptr) return errno;
  return set_list(fd, list.get()) == 0 ? 0 : errno;
}

#else

int clear_inherited_access(int) { return 0; }
int read_access_list(int, std::string& text) {
  text.clear();
  return 0;
}
int set_access_list(int, const std::string&) { return 0; }

#endif
