// Preloaded into a test process: logs every sync and rename call (and the
// removal of folders) to the file named by DORVAN_SYNC_LOG, one line each,
// with descriptors named by their paths, then makes the call.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Writes the path behind a descriptor by reading its /proc/self/fd link. readlink adds no
// terminator, so one byte is held back for it, and a failed lookup yields an empty string.
static void fd_name(int fd, char* out, size_t size) {
  if (fd == AT_FDCWD) {
    snprintf(out, size, ".");
    return;
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

// Each format must take exactly three strings; callers fill the unused places with "". Without the
// variable, or when the log cannot be opened, nothing is logged and the intercepted call still
// goes ahead.
static void log_line(const char* fmt, const char* a, const char* b, const char* c) {
  const char* path = getenv("DORVAN_SYNC_LOG");
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[3 * PATH_MAX + 64];
  const int n = snprintf(line, sizeof line, fmt, a, b, c);
  // snprintf returns the length it wanted, not what fitted, so a truncated line is capped at the
  // buffer without its terminator.
  if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

// RTLD_NEXT finds the definition after this library in the search order. Calling the function by
// its plain name would come back into the wrapper and recurse without end.
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int syncfs(int fd) {
  char p[PATH_MAX];
  fd_name(fd, p, sizeof p);
  log_line("syncfs %s%s%s\n", p, "", "");
  return NEXT(syncfs)(fd);
}

int fsync(int fd) {
  char p[PATH_MAX];
  fd_name(fd, p, sizeof p);
  log_line("fsync %s%s%s\n", p, "", "");
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  char p[PATH_MAX];
  fd_name(fd, p, sizeof p);
  log_line("fdatasync %s%s%s\n", p, "", "");
  return NEXT(fdatasync)(fd);
}

void sync(void) {
  log_line("sync%s%s%s\n", "", "", "");
  NEXT(sync)();
}

// An absolute path makes the kernel ignore dirfd, so it is logged as given; a path relative to the
// working directory also stays as it is.
static void at_name(int dirfd, const char* path, char* out, size_t size) {
  if (path[0] == '/' || dirfd == AT_FDCWD) {
    snprintf(out, size, "%s", path);
    return;
  }
  char dir[PATH_MAX];
  fd_name(dirfd, dir, sizeof dir);
  snprintf(out, size, "%s/%s", dir, path);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  char a[PATH_MAX], b[PATH_MAX];
  at_name(olddirfd, oldpath, a, sizeof a);
  at_name(newdirfd, newpath, b, sizeof b);
  log_line(flags & 2 /* RENAME_EXCHANGE */ ? "exchange %s %s%s\n" : "rename %s %s%s\n", a, b, "");
  return NEXT(renameat2)(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  char a[PATH_MAX], b[PATH_MAX];
  at_name(olddirfd, oldpath, a, sizeof a);
  at_name(newdirfd, newpath, b, sizeof b);
  log_line("rename %s %s%s\n", a, b, "");
  return NEXT(renameat)(olddirfd, oldpath, newdirfd, newpath);
}

int rename(const char* oldpath, const char* newpath) {
  log_line("rename %s %s%s\n", oldpath, newpath, "");
  return NEXT(rename)(oldpath, newpath);
}

int unlinkat(int dirfd, const char* path, int flags) {
  // Only folder removals are logged; unlinking a file passes straight through.
  if (flags & AT_REMOVEDIR) {
    char a[PATH_MAX];
    at_name(dirfd, path, a, sizeof a);
    log_line("rmdir %s%s%s\n", a, "", "");
  }
  return NEXT(unlinkat)(dirfd, path, flags);
}
