/*
 * Runs one child process on the calling thread: spawns it with both output streams on pipes,
 * drains them in a poll loop, then reaps it. The loop normally ends when both pipes reach end of
 * file, so the exit status is collected after the output.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/strings.h"

extern char** environ;

namespace vormel {

Result<CommandResult> runCommand(const std::vector<std::string>& argv, const std::function<bool()>& cancelled,
                                 size_t outputLimit) {
  if (argv.empty()) return fail("exec: no program");
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return fail(posixError("pipe", errno));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return fail(posixError("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp() returns the error number instead of setting errno, so rc is what goes into the
  // message.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return fail(posixError("exec: " + quote(argv[0]), rc));
  }
  CommandResult res;
  bool killed = false;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Kills once; the loop then goes on reading until both streams end.
    if (!killed && cancelled && cancelled()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        std::string& sink = &p == &fds[0] ? res.out : res.err;
        // With a limit of 5000 and 4096 bytes held, room is 904. Reading continues at room 0 so
        // that the child does not block on a full pipe.
        size_t room = outputLimit > sink.size() ? outputLimit - sink.size() : 0;
        sink.append(buf, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd);
        // poll() ignores negative descriptors, so this stream drops out while the other carries
        // on.
        p.fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace vormel
