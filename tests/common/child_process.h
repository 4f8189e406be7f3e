// Runs a piece of a test in a forked child and hands back its exit status and everything it
// wrote to standard output, byte for byte: fatal paths are checked as real processes.
#ifndef HALDO_TESTS_CHILD_PROCESS_H
#define HALDO_TESTS_CHILD_PROCESS_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct ChildResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  pid_t pid = -1;  // the child, already waited for
};

template <typename Body>
ChildResult RunInChild(Body body) {
  std::fflush(stdout);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[1]);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(pipe_fds[1]);
  ChildResult result;
  result.pid = pid;
  char chunk[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, got);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

// Runs the program at argv[0] with argv, and with env as its whole environment when given
// (else this process's), and hands back its exit status and standard output (127: it could
// not be started). It inherits whatever the test holds open without close-on-exec.
inline ChildResult RunProgram(std::vector<std::string> argv,
                              std::vector<std::string>* env = nullptr) {
  return RunInChild([&] {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (env == nullptr) {
      execv(args[0], args.data());
    } else {
      std::vector<char*> envp;
      for (std::string& e : *env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(args[0], args.data(), envp.data());
    }
    _exit(127);
  });
}

inline std::string PointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

#endif  // HALDO_TESTS_CHILD_PROCESS_H
