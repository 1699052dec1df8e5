// A small program for the tests of the power-loss tool: it changes the files
// of a directory as its arguments say, one command after the other, through
// the calls a real program uses, so that a test knows every event it makes.
//
//   powerloss_probe DIR COMMAND... where each COMMAND is one of
//     put NAME OFFSET TEXT   pwrite TEXT at OFFSET (NAME made when missing)
//     fill NAME PAGES CHAR   write PAGES pages of CHAR from the start
//     flush NAME             fsync NAME
//     dirflush               fsync DIR
//     rename FROM TO
//     unlink NAME
//     truncate NAME LENGTH
//     child ... end          the commands in between run in a child process
//                            of their own; the parent waits for it at "end"
//     mapped NAME TEXT       stores TEXT at the start through a shared
//                            writable mapping
//     mapread NAME           maps NAME shared and writable, stores nothing
//     raw NAME TEXT          writes TEXT at the start with a raw system
//                            call, which no interposed function sees
//
// Exits 0, or 2 after naming the command that failed.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

std::string dir;

std::string In(const char* name) { return dir + "/" + name; }

int OpenFile(const char* name) {
  return open(In(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "powerloss_probe: %s failed\n", what);
  exit(2);
}

bool Flush(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool Map(const char* name, const char* text) {
  int fd = OpenFile(name);
  if (fd < 0) return false;
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  if (text != nullptr) memcpy(p, text, strlen(text));
  return munmap(p, 4096) == 0;
}

// Runs the commands of argv from i on; a child stops at its "end". Returns
// the index after the last command run.
int Run(int argc, char** argv, int i, bool child) {
  while (i < argc) {
    std::string c = argv[i];
    auto arg = [&](int n) {
      if (i + n >= argc) Fail(c.c_str());
      return argv[i + n];
    };
    if (c == "end") {
      if (child) return i;
      Fail("end without child");
    } else if (c == "put") {
      int fd = OpenFile(arg(1));
      const char* text = arg(3);
      if (fd < 0 || pwrite(fd, text, strlen(text), atol(arg(2))) < 0)
        Fail("put");
      close(fd);
      i += 4;
    } else if (c == "fill") {
      int fd = OpenFile(arg(1));
      std::string bytes(atol(arg(2)) * 4096, arg(3)[0]);
      if (fd < 0 || write(fd, bytes.data(), bytes.size()) !=
                        static_cast<ssize_t>(bytes.size()))
        Fail("fill");
      close(fd);
      i += 4;
    } else if (c == "flush") {
      if (!Flush(In(arg(1)))) Fail("flush");
      i += 2;
    } else if (c == "dirflush") {
      if (!Flush(dir)) Fail("dirflush");
      i += 1;
    } else if (c == "rename") {
      if (rename(In(arg(1)).c_str(), In(arg(2)).c_str()) != 0) Fail("rename");
      i += 3;
    } else if (c == "unlink") {
      if (unlink(In(arg(1)).c_str()) != 0) Fail("unlink");
      i += 2;
    } else if (c == "truncate") {
      int fd = OpenFile(arg(1));
      if (fd < 0 || ftruncate(fd, atol(arg(2))) != 0) Fail("truncate");
      close(fd);
      i += 3;
    } else if (c == "child") {
      pid_t pid = fork();
      if (pid < 0) Fail("fork");
      if (pid == 0) {
        Run(argc, argv, i + 1, true);
        _exit(0);
      }
      int depth = 0;
      for (i++; i < argc; i++) {
        if (strcmp(argv[i], "child") == 0) depth++;
        if (strcmp(argv[i], "end") == 0 && depth-- == 0) break;
      }
      int status = 0;
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0)
        Fail("child");
      i++;
    } else if (c == "mapped") {
      if (!Map(arg(1), arg(2))) Fail("mapped");
      i += 3;
    } else if (c == "mapread") {
      if (!Map(arg(1), nullptr)) Fail("mapread");
      i += 2;
    } else if (c == "raw") {
      int fd = OpenFile(arg(1));
      const char* text = arg(2);
      if (fd < 0 || syscall(SYS_pwrite64, fd, text, strlen(text), 0) < 0)
        Fail("raw");
      close(fd);
      i += 3;
    } else {
      Fail(c.c_str());
    }
  }
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: powerloss_probe DIR COMMAND...");
  dir = argv[1];
  Run(argc, argv, 2, false);
  return 0;
}
