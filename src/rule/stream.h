// A text read through the line-end rule in large blocks: first only checked,
// so that a text that needs no change is never written, then converted from
// the first block that needs one.
#ifndef EOLCONV_STREAM_H_
#define EOLCONV_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

// Which side of a copy failed, and why; or that the file read grew shorter
// while it was copied (`changed`: another program's doing, not a fault).
struct stream_error {
  // given_up: the watch (text_stream::stop_when) asked to stop.
  enum { none, reading, writing, changed, given_up } side = none;
  int error_number = 0;
};

// The two buffers a stream reads and converts through, the program's only
// large allocations, made once for a run and lent to each file's stream in
// turn: memory a file needed is there for the next, and a run of many files
// asks the system for it once.
class stream_buffers {
 public:
  // False where they could not be had (out of memory).
  bool ready();
  unsigned char* input() const { return input_.get(); }
  unsigned char* output() const { return output_.get(); }

 private:
  std::unique_ptr<unsigned char[]> input_;
  std::unique_ptr<unsigned char[]> output_;
};

class text_stream {
 public:
  // Reads the descriptor `in` from where it stands, which must be the start
  // of the text, through `buffers`, which it has to itself while it lives.
  text_stream(int in, bool unix_to_dos, stream_buffers& buffers);

  // Reads and checks blocks until one needs a change, or to the end, and
  // says which in `needs_change`.
  stream_error find_change(bool& needs_change);

  // Writes the converted text to `out`, the rest of it read meanwhile: the
  // part before the first change as it stands (inside the system, where it
  // can copy between files), then the rest through the rule. Without
  // find_change first, the whole text goes through the rule.
  stream_error write_converted(int out);

  // Asks `still_wanted(fd)` before each block read and copied from here
  // on (the very first block excepted): once it says no (another program opened the file for
  // writing), the stream stops at once with `given_up`, so that a refusal costs the time and the
  // writes of the part read so far, not of the whole file.
  bool unix_to_dos() const { return unix_to_dos_; }

  void stop_when(bool (*still_wanted)(int), int fd) {
    still_wanted_ = still_wanted;
    watched_fd_ = fd;
  }

 private:
  bool wanted() const { return still_wanted_ == nullptr || still_wanted_(watched_fd_); }

  int in_;
  bool unix_to_dos_;
  unsigned char* input_;  // of stream_buffers, or null where they could not be had
  unsigned char* output_;
  std::size_t held_block_ = 0;   // bytes read into input_, not yet written
  std::uint64_t unchanged_ = 0;  // bytes from the start that go over as they are
  bool held_lf_ = false;         // an LF just after those, still to get its CR (-u)
  bool (*still_wanted_)(int) = nullptr;
  int watched_fd_ = -1;
};

// Reads at `offset` without moving the descriptor's position: the count
// read, or -1 with errno set.
long long read_at(int fd, unsigned char* data, std::size_t size, std::uint64_t offset);

#endif  // EOLCONV_STREAM_H_
