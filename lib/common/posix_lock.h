// Internal to the library (never installed): the one scope guard for its pthread mutexes.
#ifndef HALDO_POSIX_LOCK_H
#define HALDO_POSIX_LOCK_H

#include <pthread.h>

namespace haldo {

// Holds a pthread mutex for one scope, every return path included. The mutex stays a plain
// pthread_mutex_t in the C records; C++ only adds the unlock.
class PosixLock {
 public:
  explicit PosixLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~PosixLock() { pthread_mutex_unlock(mutex_); }
  PosixLock(const PosixLock&) = delete;  // a copy would unlock twice
  PosixLock& operator=(const PosixLock&) = delete;

 private:
  pthread_mutex_t* const mutex_;
};

}  // namespace haldo

#endif  // HALDO_POSIX_LOCK_H
