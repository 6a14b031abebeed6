#include "runtime/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace qv {
namespace {

using test::eventually;

TEST(Guarded, HolderThatThrowsPoisonsTheLockForEveryone) {
  Guarded<int> profiles("lock de perfis envenenado", 1);
  std::thread failing([&] {
    try {
      auto guard = profiles.lock();
      *guard = 2;
      throw std::runtime_error("half-way through an update");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();

  EXPECT_TRUE(profiles.is_poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      auto guard = profiles.lock();
      ADD_FAILURE() << "lock() succeeded on a poisoned lock";
    } catch (const LockPoisoned& failure) {
      EXPECT_STREQ(failure.what(), "lock de perfis envenenado");
    }
  }
  // The refused lock() calls released the mutex and did not clear the state.
  bool poisoned = false;
  auto guard = profiles.lock_even_if_poisoned(poisoned);
  EXPECT_TRUE(poisoned);
  EXPECT_EQ(*guard, 2);
}

TEST(Guarded, ARefusalLeavesTheLockUsableWhileOtherFailuresPoisonIt) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool poisons;
  };
  const std::vector<Case> cases{
      {"AppError", [] { throw new_app_error(AppErrorKind::Validation, "Informe um nome."); }, false},
      {"another exception", [] { throw std::runtime_error("half-way through an update"); }, true},
      {"an AppError thrown by copy", [] {
         const AppError kept = new_app_error(AppErrorKind::NotFound, "\"perfil\" não foi encontrado.");
         throw kept;
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded<std::vector<int>> values("lock de perfis envenenado");
    try {
      values.with([&](std::vector<int>& held) {
        held.push_back(1);
        c.fail();
      });
      ADD_FAILURE() << "the failure did not pass through";
    } catch (const AppError& error) {
      EXPECT_FALSE(c.poisons);
      EXPECT_FALSE(error.message.empty());
    } catch (const std::runtime_error&) {
      EXPECT_TRUE(c.poisons);
    }
    EXPECT_EQ(values.is_poisoned(), c.poisons);
    if (!c.poisons) {
      // Usable, with what the refusing body changed before refusing.
      EXPECT_EQ(values.with([](std::vector<int>& held) { return held.size(); }), 1u);
    }
  }

  // A holder of lock() cannot tell a refusal from a broken invariant.
  Guarded<int> plain("lock de pastas envenenado", 0);
  try {
    auto guard = plain.lock();
    throw new_app_error(AppErrorKind::Validation, "Informe um nome.");
  } catch (const AppError&) {
  }
  EXPECT_TRUE(plain.is_poisoned());
  EXPECT_THROW(plain.with([](int& value) { return value; }), LockPoisoned);
}

TEST(Guarded, ExceptionsThatDoNotEscapeTheHolderLeaveItHealthy) {
  Guarded<std::vector<int>> values("lock de perfis envenenado");
  {
    auto guard = values.lock();
    guard->push_back(1);
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  // A lock taken and released by a destructor running during unwinding is not
  // the one the exception escaped from.
  struct TouchesOnUnwind {
    Guarded<std::vector<int>>& values;
    ~TouchesOnUnwind() { values.lock()->push_back(2); }
  };
  try {
    TouchesOnUnwind touch{values};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }

  bool poisoned = true;
  auto guard = values.lock_even_if_poisoned(poisoned);
  EXPECT_FALSE(poisoned);
  EXPECT_EQ(*guard, (std::vector<int>{1, 2}));
}

// A thread that takes the lock in one mode and holds it until released.
class Contender {
 public:
  Contender(FifoRwLock& lock, bool exclusive, std::string name, std::vector<std::string>& log, std::mutex& log_mutex)
      : thread_([this, lock = &lock, exclusive, name, log = &log, log_mutex = &log_mutex] {
          tid_ = ::gettid();
          calling_ = true;
          exclusive ? lock->lock() : lock->lock_shared();
          {
            std::lock_guard guard(*log_mutex);
            log->push_back(name);
          }
          entered_ = true;
          while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          exclusive ? lock->unlock() : lock->unlock_shared();
        }) {
    // Returns once the thread holds the lock or sleeps waiting for it, so the
    // next contender is sure to arrive after this one.
    EXPECT_TRUE(eventually([&] { return entered_ || (calling_ && test::thread_state(tid_) == 'S'); }));
  }
  ~Contender() {
    released_ = true;
    thread_.join();
  }

  bool entered() const { return entered_; }
  void release() { released_ = true; }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> calling_{false};
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

class FifoRwLockTest : public ::testing::Test {
 protected:
  std::unique_ptr<Contender> arrive(bool exclusive, std::string name) {
    return std::make_unique<Contender>(lock_, exclusive, std::move(name), log_, log_mutex_);
  }
  std::vector<std::string> log() {
    std::lock_guard guard(log_mutex_);
    return log_;
  }

  FifoRwLock lock_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(FifoRwLockTest, WriterQueuedBehindAReaderIsNotOvertakenByLaterReaders) {
  auto first_reader = arrive(false, "reader 1");
  ASSERT_TRUE(first_reader->entered());
  auto writer = arrive(true, "writer");
  auto late_reader = arrive(false, "reader 2");
  EXPECT_FALSE(writer->entered());
  EXPECT_FALSE(late_reader->entered()) << "a reader joined the current readers ahead of a waiting writer";
  EXPECT_FALSE(lock_.try_lock_shared());

  first_reader->release();
  ASSERT_TRUE(eventually([&] { return writer->entered(); }));
  EXPECT_FALSE(late_reader->entered());
  writer->release();
  ASSERT_TRUE(eventually([&] { return late_reader->entered(); }));
  EXPECT_EQ(log(), (std::vector<std::string>{"reader 1", "writer", "reader 2"}));
}

TEST_F(FifoRwLockTest, ServesWaitersInArrivalOrderAndConsecutiveReadersShare) {
  auto first_writer = arrive(true, "writer 1");
  auto reader_a = arrive(false, "reader a");
  auto reader_b = arrive(false, "reader b");
  auto second_writer = arrive(true, "writer 2");
  auto reader_c = arrive(false, "reader c");

  first_writer->release();
  // Both readers that arrived together hold the lock at the same time...
  ASSERT_TRUE(eventually([&] { return reader_a->entered() && reader_b->entered(); }));
  // ...while the writer after them and the reader after it still wait.
  EXPECT_FALSE(second_writer->entered());
  EXPECT_FALSE(reader_c->entered());

  reader_a->release();
  reader_b->release();
  ASSERT_TRUE(eventually([&] { return second_writer->entered(); }));
  EXPECT_FALSE(reader_c->entered());
  second_writer->release();
  ASSERT_TRUE(eventually([&] { return reader_c->entered(); }));

  const std::vector<std::string> order = log();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "writer 1");
  EXPECT_EQ(order[3], "writer 2");
  EXPECT_EQ(order[4], "reader c");
}

TEST_F(FifoRwLockTest, TryLockFailsWhileHeldAndSucceedsWhenFree) {
  EXPECT_TRUE(lock_.try_lock_shared());
  EXPECT_TRUE(lock_.try_lock_shared());
  EXPECT_FALSE(lock_.try_lock());
  lock_.unlock_shared();
  lock_.unlock_shared();
  ASSERT_TRUE(lock_.try_lock());
  EXPECT_FALSE(lock_.try_lock_shared());
  lock_.unlock();
}

}  // namespace
}  // namespace qv
