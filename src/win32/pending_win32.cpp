// The copies that exist at this moment, so that Ctrl+C can remove them.
#include "win32/pending_win32.h"
#include "batch/quiet_threads.h"

#include <functional>
#include <map>
#include <mutex>

namespace {

// The console's handler runs on a thread of its own, beside the run's.
std::mutex record_lock;
std::map<const pending_copy*, std::wstring>& record() {
  static std::map<const pending_copy*, std::wstring> copies;
  return copies;
}

BOOL WINAPI remove_pending(DWORD) {
  // The lock is kept until the process ends: no copy is made or renamed
  // after these are removed. Each is open with delete sharing for that.
  record_lock.lock();
  for (const auto& [copy, path] : record()) DeleteFileW(path.c_str());
  // Ended here, with the status the console's own handler gives, rather
  // than through ExitProcess: that would stop the run's other threads
  // wherever they stand (one inside the heap, say) and then run the
  // library's exit code on this one, which could wait forever on what they
  // held (seen under wine: a run interrupted while its copies were synced
  // never ended, once in about eight).
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

pending_copy::held::held() { record_lock.lock(); }
pending_copy::held::~held() { record_lock.unlock(); }

void pending_copy::add(const std::wstring& path) {
  record()[this] = path;
  recorded_ = true;
}

void pending_copy::remove() {
  if (recorded_) record().erase(this);
  recorded_ = false;
}

void remove_pending_on_ctrl_c() { SetConsoleCtrlHandler(remove_pending, TRUE); }

// Ctrl+C reaches the console's own thread, not the run's: any thread of the
// run is quiet already.
std::thread start_quiet_thread(std::function<void()> body) { return std::thread(std::move(body)); }
