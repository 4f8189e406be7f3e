// The emulator's select loop where the end-to-end runs cannot reach: timer accounting and
// cancellation, destroy's report and abort, the descriptor table, dispatch order, a
// callback removing its own registration, select() failures, and waits that must not block.
#include "lagbox_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lagbox_test_support.h"

namespace {

// Every wait in these tests must end on its own; a blocked select() fails the test.
class LoopFixture : public testing::Test {
 protected:
  void SetUp() override {
    alarm(30);
    ua_ = uasync_create();
    ASSERT_NE(nullptr, ua_);
  }
  void TearDown() override {
    if (ua_ != nullptr) {
      testing::internal::CaptureStdout();
      uasync_destroy(ua_);
      testing::internal::GetCapturedStdout();
    }
    for (int fd : fds_) close(fd);
    alarm(0);
  }
  // A connected pair of datagram sockets; the first is readable once the second sent.
  void Pair(int* a, int* b) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
    fds_.push_back(*a = sv[0]);
    fds_.push_back(*b = sv[1]);
  }
  UASYNC* ua_ = nullptr;
  std::vector<int> fds_;
};

using LagboxLoop = LoopFixture;

std::vector<std::string>* g_events = nullptr;  // the test that runs records into it

void Note(const char* what) { g_events->push_back(what); }
void TimerA(void*) { Note("timer A"); }
void TimerB(void*) { Note("timer B"); }
void ExceptCb(int, void*) { Note("except"); }
void ReadCb(int, void*) { Note("read"); }
void WriteCb(int, void*) { Note("write"); }

TEST_F(LagboxLoop, TimersAreRefusedForBadArgumentsAndRunInTheNextPass) {
  std::vector<std::string> events;
  g_events = &events;
  EXPECT_EQ(nullptr, uasync_set_timeout(ua_, -1, nullptr, TimerA));
  EXPECT_EQ(nullptr, uasync_set_timeout(ua_, 0, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_set_timeout(nullptr, 0, nullptr, TimerA));
  ASSERT_NE(nullptr, uasync_set_timeout(ua_, 0, nullptr, TimerA));
  uasync_poll(ua_, 0);
  EXPECT_EQ(std::vector<std::string>{"timer A"}, events);
  size_t ta = 0, tf = 0, sa = 9, sf = 9;
  uasync_get_stats(ua_, &ta, &tf, &sa, &sf);
  EXPECT_EQ(1u, ta);
  EXPECT_EQ(1u, tf);
  EXPECT_EQ(0u, sa);
  EXPECT_EQ(0u, sf);

  // An instance without a heap refuses timers; re-initialising it makes a new heap.
  TimeoutHeap* heap = ua_->timeout_heap;
  ua_->timeout_heap = nullptr;
  EXPECT_EQ(nullptr, uasync_set_timeout(ua_, 0, nullptr, TimerA));
  uasync_init_instance(ua_);
  ASSERT_NE(nullptr, ua_->timeout_heap);
  EXPECT_NE(heap, ua_->timeout_heap);
  timeout_heap_destroy(heap);
  EXPECT_NE(nullptr, uasync_set_timeout(ua_, 0, nullptr, TimerA));
}

TEST_F(LagboxLoop, ZeroBoundNeverBlocksWithOrWithoutTimers) {
  int a = -1, b = -1;
  Pair(&a, &b);
  ASSERT_NE(nullptr, uasync_add_socket(ua_, a, ReadCb, nullptr, nullptr, nullptr));
  uasync_poll(ua_, 0);  // no timer, nothing readable: returns at once (alarm otherwise)
  ASSERT_NE(nullptr, uasync_set_timeout(ua_, 10000 * 3600, nullptr, TimerA));
  uasync_poll(ua_, 0);   // a timer an hour away: still returns at once
  uasync_poll(ua_, 50);  // a caller's bound of 5 ms beats the hour
}

TEST_F(LagboxLoop, DueTimerEndsTheWaitAndRunsBeforeSocketCallbacks) {
  std::vector<std::string> events;
  g_events = &events;
  int a = -1, b = -1;
  Pair(&a, &b);
  ASSERT_NE(nullptr, uasync_add_socket(ua_, a, ReadCb, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, write(b, "x", 1));
  ASSERT_NE(nullptr, uasync_set_timeout(ua_, 0, nullptr, TimerA));
  uasync_poll(ua_, 10000 * 3600);  // the due timer makes the wait zero
  EXPECT_EQ((std::vector<std::string>{"timer A", "read"}), events);
}

TEST_F(LagboxLoop, TimerThatFallsDueDuringTheWaitRunsInTheSameCycle) {
  // No registration: the wait is the timer's alone, and the pass after select() runs it.
  std::vector<std::string> events;
  g_events = &events;
  ASSERT_NE(nullptr, uasync_set_timeout(ua_, 200, nullptr, TimerA));  // 20 ms
  uasync_poll(ua_, -1);
  EXPECT_EQ(std::vector<std::string>{"timer A"}, events);
}

TEST_F(LagboxLoop, CancelledTimerNeverRunsAndIsCountedWhenDiscarded) {
  std::vector<std::string> events;
  g_events = &events;
  void* a = uasync_set_timeout(ua_, 0, nullptr, TimerA);
  void* b = uasync_set_timeout(ua_, 0, nullptr, TimerB);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(-1, uasync_cancel_timeout(ua_, nullptr));
  EXPECT_EQ(-1, uasync_cancel_timeout(nullptr, a));
  EXPECT_EQ(0, uasync_cancel_timeout(ua_, a));
  timeout_node stranger{nullptr, TimerA, 1, ua_};  // matches no heap entry
  EXPECT_EQ(-1, uasync_cancel_timeout(ua_, &stranger));
  uasync_poll(ua_, 0);
  EXPECT_EQ(std::vector<std::string>{"timer B"}, events);
  size_t ta = 0, tf = 0;
  uasync_get_stats(ua_, &ta, &tf, nullptr, nullptr);
  EXPECT_EQ(2u, ta);
  EXPECT_EQ(2u, tf);
  EXPECT_EQ(1u, ua_->timeout_heap->freed_count);
}

TEST_F(LagboxLoop, DestroyReportsWhatIsLeftAndReleasesItWithoutRunningCallbacks) {
  std::vector<std::string> events;
  g_events = &events;
  int a = -1, b = -1;
  Pair(&a, &b);
  ASSERT_NE(nullptr, uasync_set_timeout(ua_, 10000, nullptr, TimerA));
  ASSERT_NE(nullptr, uasync_set_timeout(ua_, 20000, nullptr, TimerA));
  void* cancelled = uasync_set_timeout(ua_, 5000, nullptr, TimerB);
  ASSERT_EQ(0, uasync_cancel_timeout(ua_, cancelled));
  ASSERT_NE(nullptr, uasync_add_socket(ua_, a, ReadCb, nullptr, nullptr, nullptr));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  uasync_destroy(ua_);
  ua_ = nullptr;
  EXPECT_EQ("[UASYNC_DEBUG] Freed 2 timer nodes in destroy, heap freed_count = 1\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ("[UASYNC FATAL] Memory leaks detected before cleanup: timers 3/0, sockets 1/0\n",
            testing::internal::GetCapturedStderr());
  EXPECT_TRUE(events.empty());
}

TEST_F(LagboxLoop, DestroyOfAnEmptyInstancePrintsOnlyTheDebugLine) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  uasync_destroy(ua_);
  ua_ = nullptr;
  uasync_destroy(nullptr);
  EXPECT_EQ("[UASYNC_DEBUG] Freed 0 timer nodes in destroy, heap freed_count = 0\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(LagboxLoopDeathTest, CountersStillUnequalAfterCleanupAbort) {
  EXPECT_DEATH(
      {
        UASYNC* ua = uasync_create();
        ++ua->socket_alloc_count;  // a registration nobody can release
        uasync_destroy(ua);
      },
      "Memory leaks detected after cleanup: timers 0/0, sockets 1/0");
}

TEST_F(LagboxLoop, DescriptorRangeAndMaxFdFollowRegistrations) {
  EXPECT_EQ(nullptr, uasync_add_socket(ua_, -1, ReadCb, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_add_socket(ua_, 1024, ReadCb, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_add_socket(nullptr, 3, ReadCb, nullptr, nullptr, nullptr));
  int a = -1, b = -1;
  Pair(&a, &b);
  void* sa = uasync_add_socket(ua_, a, ReadCb, nullptr, nullptr, nullptr);
  void* sb = uasync_add_socket(ua_, b, nullptr, WriteCb, nullptr, nullptr);
  ASSERT_NE(nullptr, sa);
  ASSERT_NE(nullptr, sb);
  EXPECT_EQ(b > a ? b : a, ua_->max_fd);
  EXPECT_TRUE(FD_ISSET(a, &ua_->read_fds));
  EXPECT_FALSE(FD_ISSET(a, &ua_->write_fds));
  EXPECT_TRUE(FD_ISSET(b, &ua_->write_fds));
  void* high = b > a ? sb : sa;
  const int low_fd = b > a ? a : b;
  EXPECT_EQ(0, uasync_remove_socket(ua_, high));
  EXPECT_EQ(-1, uasync_remove_socket(ua_, high));  // no longer in the list
  EXPECT_EQ(low_fd, ua_->max_fd);
  EXPECT_EQ(0, uasync_remove_socket(ua_, b > a ? sa : sb));
  EXPECT_EQ(-1, ua_->max_fd);
  EXPECT_EQ(nullptr, ua_->fd_nodes[a]);
  EXPECT_FALSE(FD_ISSET(a, &ua_->read_fds));
  EXPECT_EQ(-1, uasync_remove_socket(nullptr, sa));
}

TEST_F(LagboxLoop, DescriptorLimitIsServedUpTo1023) {
  rlimit lim{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_cur <= 1023) GTEST_SKIP() << "descriptor 1023 is above this process's limit";
  std::vector<std::string> events;
  g_events = &events;
  int a = -1, b = -1;
  Pair(&a, &b);
  ASSERT_EQ(1023, dup2(a, 1023));
  fds_.push_back(1023);
  ASSERT_NE(nullptr, uasync_add_socket(ua_, 1023, ReadCb, nullptr, nullptr, nullptr));
  EXPECT_EQ(1023, ua_->max_fd);
  ASSERT_EQ(1, write(b, "x", 1));
  uasync_poll(ua_, 10000);
  EXPECT_EQ(std::vector<std::string>{"read"}, events);
}

// A TCP connection on loopback whose accepted end has urgent data, normal data and room
// to write: ready in all three sets at once.
class ThreeWayReady : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    fds_.push_back(listener);
    sockaddr_in addr = lagbox_test::Loopback(0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), len));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    ASSERT_EQ(0, listen(listener, 1));
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    fds_.push_back(client);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&addr), len));
    fds_.push_back(server_ = accept(listener, nullptr, nullptr));
    ASSERT_GE(server_, 0);
    ASSERT_EQ(1, send(client, "n", 1, 0));
    ASSERT_EQ(1, send(client, "u", 1, MSG_OOB));
    for (int i = 0; i < 200; ++i) {  // until the urgent byte is reported
      fd_set ex;
      FD_ZERO(&ex);
      FD_SET(server_, &ex);
      timeval tv{0, 10000};
      if (select(server_ + 1, nullptr, nullptr, &ex, &tv) == 1) break;
    }
  }
  int server_ = -1;
};

using LagboxLoopDispatch = ThreeWayReady;

TEST_F(LagboxLoopDispatch, ExceptionThenReadThenWriteForOneDescriptor) {
  std::vector<std::string> events;
  g_events = &events;
  ASSERT_NE(nullptr, uasync_add_socket(ua_, server_, ReadCb, WriteCb, ExceptCb, nullptr));
  uasync_poll(ua_, 10000);
  EXPECT_EQ((std::vector<std::string>{"except", "read", "write"}), events);
}

TEST_F(LagboxLoopDispatch, NewerRegistrationOfADescriptorIsTheOneDispatched) {
  std::vector<std::string> events;
  g_events = &events;
  ASSERT_NE(nullptr, uasync_add_socket(ua_, server_, ReadCb, nullptr, nullptr, nullptr));
  ASSERT_NE(nullptr, uasync_add_socket(ua_, server_, nullptr, WriteCb, nullptr, nullptr));
  uasync_poll(ua_, 10000);
  // Both bits are set, but fd_nodes holds the newer node, which has no read callback.
  EXPECT_EQ(std::vector<std::string>{"write"}, events);
  size_t sa = 0;
  uasync_get_stats(ua_, nullptr, nullptr, &sa, nullptr);
  EXPECT_EQ(2u, sa);
}

struct SelfRemoval {
  UASYNC* ua;
  void* id;
  int calls;
};

void RemoveSelf(int, void* user_data) {
  auto* s = static_cast<SelfRemoval*>(user_data);
  ++s->calls;
  EXPECT_EQ(0, uasync_remove_socket(s->ua, s->id));
}

TEST_F(LagboxLoopDispatch, CallbackRemovingItsOwnRegistrationStopsThatDescriptor) {
  // The exception callback releases the node; its read and write callbacks (the same
  // function) must not run from the released node. ASan reports any use of it.
  SelfRemoval s{ua_, nullptr, 0};
  s.id = uasync_add_socket(ua_, server_, RemoveSelf, RemoveSelf, RemoveSelf, &s);
  ASSERT_NE(nullptr, s.id);
  uasync_poll(ua_, 10000);
  EXPECT_EQ(1, s.calls);
  EXPECT_EQ(-1, ua_->max_fd);
}

TEST_F(LagboxLoop, FailedSelectIsReportedAndRunsNoCallback) {
  std::vector<std::string> events;
  g_events = &events;
  int a = -1, b = -1;
  Pair(&a, &b);
  const int doomed = dup(a);
  ASSERT_GE(doomed, 0);
  ASSERT_NE(nullptr, uasync_add_socket(ua_, doomed, ReadCb, nullptr, nullptr, nullptr));
  ASSERT_NE(nullptr, uasync_add_socket(ua_, a, ReadCb, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, write(b, "x", 1));
  testing::internal::CaptureStderr();  // first: its file must not take the closed number
  close(doomed);
  uasync_poll(ua_, 0);
  EXPECT_EQ("select: Bad file descriptor\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(events.empty());
}

}  // namespace

namespace {

void IgnoreAlarm(int) {}

TEST_F(LagboxLoop, InterruptedWaitReturnsSilently) {
  // No timer and no readiness: only the signal can end this wait.
  int a = -1, b = -1;
  Pair(&a, &b);
  ASSERT_NE(nullptr, uasync_add_socket(ua_, a, ReadCb, nullptr, nullptr, nullptr));
  struct sigaction quiet {};
  struct sigaction saved {};
  quiet.sa_handler = IgnoreAlarm;  // no SA_RESTART: select() fails with EINTR
  ASSERT_EQ(0, sigaction(SIGALRM, &quiet, &saved));
  alarm(1);
  testing::internal::CaptureStderr();
  uasync_poll(ua_, -1);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  sigaction(SIGALRM, &saved, nullptr);
}

}  // namespace
