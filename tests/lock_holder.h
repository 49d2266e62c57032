#pragma once

// A process of its own that holds the database's write lock when a test says so, as another
// program sharing the file would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

namespace ostrel {

// A process of its own that takes the write lock when told and gives it back when told.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    EXPECT_EQ(::pipe(command_.data()), 0);
    EXPECT_EQ(::pipe(reply_.data()), 0);
    pid_ = ::fork();
    if (pid_ == 0) Serve(path);
    ::close(command_[0]);
    ::close(reply_[1]);
    // Not inherited by the programs the test starts later, which would keep the holder waiting
    // for its last command after the test has let it go.
    ::fcntl(command_[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(reply_[0], F_SETFD, FD_CLOEXEC);
  }
  ~LockHolder() {
    ::close(command_[1]);
    ::close(reply_[0]);
    ::waitpid(pid_, nullptr, 0);
  }

  // Returns once the other process holds the lock.
  bool Take() { return Say('t') && Heard() == 'l'; }
  bool Release() { return Say('r') && Heard() == 'u'; }

 private:
  [[noreturn]] void Serve(const std::string& path) {
    ::close(command_[1]);
    ::close(reply_[0]);
    sqlite3* db = nullptr;
    char command = 0;
    while (::read(command_[0], &command, 1) == 1) {
      if (db == nullptr) {  // once the gateway has made the file
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 10'000);  // the gateway may be writing just then
      }
      const bool ok = sqlite3_exec(db, command == 't' ? "BEGIN IMMEDIATE" : "ROLLBACK", nullptr,
                                   nullptr, nullptr) == SQLITE_OK;
      const char reply = !ok ? 'x' : command == 't' ? 'l' : 'u';
      if (::write(reply_[1], &reply, 1) != 1) break;
    }
    sqlite3_close(db);
    ::_exit(0);
  }
  bool Say(char command) { return ::write(command_[1], &command, 1) == 1; }
  char Heard() {
    char reply = 0;
    return ::read(reply_[0], &reply, 1) == 1 ? reply : 0;
  }

  std::array<int, 2> command_{};
  std::array<int, 2> reply_{};
  pid_t pid_ = -1;
};

}  // namespace ostrel
