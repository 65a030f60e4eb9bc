#pragma once
// Runs the collector binary as a child process for end-to-end tests and watches its log.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace e2e {

// Which of the binary's outputs the lines are read from; standard error is otherwise the test's own,
// or with kApart read into lines of its own (ErrLines).
enum class Outputs { kStdout, kStdoutAndStderr, kApart };

class CollectorProcess {
  public:
    // Starts the binary with the current environment plus `env` (a value of "" removes a name) and
    // the arguments `args`. systemd's variables are left out unless `env` gives them: a test run
    // under a service manager must not have the binary answer it.
    explicit CollectorProcess(const std::map<std::string, std::string>& env, const std::string& workDir = "",
                              Outputs outputs = Outputs::kStdout, const std::vector<std::string>& args = {});
    ~CollectorProcess();

    // Waits until a log line contains `text`; false at the deadline.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void Signal(int signo);
    // Waits for the exit and returns the exit status, or -1 at the deadline, 128+N for signal N.
    int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> Lines();
    // Standard error's lines, with Outputs::kApart; complete once WaitExit has returned the status.
    std::vector<std::string> ErrLines();
    pid_t Pid() const { return pid_; }

  private:
    testsupport::TempDir journal_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::thread reader_;
    std::thread errReader_;
    std::vector<std::string> errLines_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    int status_ = -2;
};

}  // namespace e2e
