#include "ScanRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

extern char** environ;

namespace vulfix_test {

RunResult RunScan(const std::vector<std::string>& vecArgs, const std::string& strInput) {
  int inPipe[2], outPipe[2], errPipe[2];
  EXPECT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  if (strInput.size() > (1u << 20)) {
    fcntl(inPipe[1], F_SETPIPE_SZ, 1 << 20);  // fewer rounds for a large input; best effort
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> vecArgv = {VULFIX_SCAN_PATH};
  vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
  std::vector<char*> vecPointers;
  for (std::string& strArg : vecArgv) {
    vecPointers.push_back(strArg.data());
  }
  vecPointers.push_back(nullptr);
  pid_t nPid = 0;
  const int nSpawned =
      posix_spawn(&nPid, VULFIX_SCAN_PATH, &actions, nullptr, vecPointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
  if (nSpawned != 0) {
    ADD_FAILURE() << "cannot run " << VULFIX_SCAN_PATH;
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  // A program that stops reading early must not take the test down with it.
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t nWritten = 0;
  int nInFd = inPipe[1];
  if (strInput.empty()) {
    close(nInFd);
    nInFd = -1;
  }
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {nInFd, POLLOUT, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    poll(fds, 3, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char buffer[4096];
        const ssize_t nRead = read(fds[i].fd, buffer, sizeof buffer);
        if (nRead <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
        } else {
          (i == 0 ? result.strOut : result.strErr).append(buffer, static_cast<std::size_t>(nRead));
        }
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(fds[2].fd, strInput.data() + nWritten, strInput.size() - nWritten);
      if (n > 0) {
        nWritten += static_cast<std::size_t>(n);
      }
      if (n <= 0 || nWritten == strInput.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) {
    close(fds[2].fd);
  }
  int nStatus = 0;
  waitpid(nPid, &nStatus, 0);
  result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
  return result;
}

}  // namespace vulfix_test
