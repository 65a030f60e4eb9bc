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

// Which of the binary's outputs the lines are read from; standard error is otherwise the test's own.
enum class Outputs { kStdout, kStdoutAndStderr };

class CollectorProcess {
  public:
    // Starts the binary with the current environment plus `env` (a value of "" removes a name).
    explicit CollectorProcess(const std::map<std::string, std::string>& env, const std::string& workDir = "",
                              Outputs outputs = Outputs::kStdout);
    ~CollectorProcess();

    // Waits until a log line contains `text`; false at the deadline.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void Signal(int signo);
    // Waits for the exit and returns the exit status, or -1 at the deadline, 128+N for signal N.
    int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> Lines();
    pid_t Pid() const { return pid_; }

  private:
    testsupport::TempDir journal_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    int status_ = -2;
};

}  // namespace e2e
