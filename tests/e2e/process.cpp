/*
 * Starts the collector binary with a prepared environment and gathers its output through pipes.
 * The constructor forks the child and starts a reader thread for each pipe; the threads append
 * lines under `mu_` and wake WaitForLine through `cv_`. WaitExit reaps the child and joins the
 * readers, so the lines are complete once it has returned a status. The destructor kills a child
 * that was never reaped.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace e2e {

namespace {

// Reads `fd` to its end into `lines`, one entry a line.
void ReadLines(int fd, std::mutex& mu, std::condition_variable& cv, std::vector<std::string>& lines,
               bool* eof) {
    std::string partial;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several lines or part of one: "a\nb" stores "a" and keeps "b" until
        // its newline arrives.
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard lock(mu);
            lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            cv.notify_all();
        }
    }
    std::lock_guard lock(mu);
    // A last line without a newline is still kept.
    if (!partial.empty()) lines.push_back(partial);
    if (eof != nullptr) *eof = true;
    cv.notify_all();
}

}  // namespace

CollectorProcess::CollectorProcess(const std::map<std::string, std::string>& env, const std::string& workDir,
                                   Outputs outputs, const std::vector<std::string>& args) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // A start-up of its own journal, unless the test shares one between start-ups.
    if (env.count("COLLECTOR_JOURNAL_DIR") == 0) merged["COLLECTOR_JOURNAL_DIR"] = journal_.Path().string();
    // Erased before `env` is laid over, so a test that passes one of these names still gets it
    // through.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) merged.erase(name);
    for (const auto& [k, v] : env) {
        if (v.empty()) {
            merged.erase(k);
        } else {
            merged[k] = v;
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers go into `envStrings`, which must not change before the exec.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<char*> argv{const_cast<char*>(COLLECTOR_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps other children from inheriting a write end, which would hold the pipe
    // open and leave the reader without an end of file. The copies made by dup2 lose the flag and
    // survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    int errFds[2] = {-1, -1};
    if (outputs == Outputs::kApart && ::pipe2(errFds, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        if (outputs == Outputs::kStdoutAndStderr) ::dup2(fds[1], STDERR_FILENO);
        if (outputs == Outputs::kApart) ::dup2(errFds[1], STDERR_FILENO);
        // WaitExit shows a failed chdir as 126 and a failed exec as 127.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::execve(COLLECTOR_BINARY, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    outFd_ = fds[0];
    reader_ = std::thread([this] { ReadLines(outFd_, mu_, cv_, lines_, &eof_); });
    if (outputs == Outputs::kApart) {
        ::close(errFds[1]);
        errFd_ = errFds[0];
        errReader_ = std::thread([this] { ReadLines(errFd_, mu_, cv_, errLines_, nullptr); });
    }
}

CollectorProcess::~CollectorProcess() {
    if (pid_ > 0 && status_ == -2) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (errReader_.joinable()) errReader_.join();
    // Closed only after the joins, so no reader is left using a descriptor number that may be
    // reused.
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool CollectorProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Searches all lines since the start, so text written before the call counts too. End of
    // output also ends the wait, hence the second search for the answer.
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return eof_;
    }) && [&] {
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }();
}

void CollectorProcess::Signal(int signo) {
    if (pid_ > 0) ::kill(pid_, signo);
}

int CollectorProcess::WaitExit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls get the stored status.
    if (status_ != -2) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (reader_.joinable()) reader_.join();
            if (errReader_.joinable()) errReader_.join();
            return status_;
        }
        // `status_` stays -2 here, so WaitExit can be called again and the destructor still kills
        // the child.
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> CollectorProcess::Lines() {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> CollectorProcess::ErrLines() {
    std::lock_guard lock(mu_);
    return errLines_;
}

}  // namespace e2e
