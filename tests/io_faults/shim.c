/* A disk that fails at one chosen call, preloaded (LD_PRELOAD) into the program under test.
 *
 * DUMVEL_FAULT_DIRS     folders whose files count, separated by ':'
 * DUMVEL_FAULT_CONTROL  a file the test writes "N ERRNO CALL TAG [MODE]" into: from then on the
 *                       calls on files in those folders are counted (only those named CALL; "*"
 *                       for the first set below, "all" for every call the shim knows;
 *                       "fsync-dir" is the sync of a folder), and the Nth fails with ERRNO
 *                       without doing anything. MODE "once" (the default) fails it alone;
 *                       "stays" fails every counted call from the Nth on (a disk pulled);
 *                       "writes" counts only the calls that change the disk and fails every one
 *                       from the Nth on, reads still working (a disk remounted read-only).
 *                       Emptied, nothing is counted and nothing fails (the disk is back); a new
 *                       content (another TAG) counts from one again.
 * The count so far and the first call that failed are kept in "<control>.seen", so that a sweep
 * knows when N has passed the last call of what it runs.
 *
 * Counted under "*": opening (also mkstemp and its kin), writing, syncing, truncating, closing a
 * file opened for writing, renaming and linking; reading and opening to read. Counted besides
 * under "all" or by name: unlink, unlinkat, remove, rmdir, mkdir, mkdirat, chmod, fchmod,
 * fchmodat, truncate, utimensat, sendfile, copy_file_range; stat, lstat, fstatat, access,
 * opendir, fdopendir, readdir. Reads (opening to read, read, pread, the stat calls, access and
 * the folder listing) count only for EIO: a full disk fails no read. The shim's own file access
 * goes by raw system calls. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_DIRS 8

/* glibc's checked forms, declared only under _FORTIFY_SOURCE. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
ssize_t __read_chk(int fd, void* buf, size_t n, size_t size);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int loaded;
static char dirs[MAX_DIRS][PATH_MAX];
static size_t dir_count;
static char control[PATH_MAX];
static char seen_path[PATH_MAX + 8];
static char armed_with[64];
static long seen;
static int fired;
static char fired_call[32];
static char fired_what[PATH_MAX];

enum mode { ONCE, STAYS, WRITES };

static void load(void) {
  if (loaded) return;
  const char* list = getenv("DUMVEL_FAULT_DIRS");
  const char* ctl = getenv("DUMVEL_FAULT_CONTROL");
  /* The sanitizer's start-up (its log_path) makes calls before the environment can be read:
     those pass, and a later call loads. */
  if (list == NULL || ctl == NULL) return;
  loaded = 1;
  if (strlen(ctl) >= sizeof control) return;
  strcpy(control, ctl);
  snprintf(seen_path, sizeof seen_path, "%s.seen", ctl);
  while (*list != '\0' && dir_count < MAX_DIRS) {
    const char* end = strchr(list, ':');
    size_t n = end != NULL ? (size_t)(end - list) : strlen(list);
    if (n > 0 && n < PATH_MAX) {
      memcpy(dirs[dir_count], list, n);
      dirs[dir_count][n] = '\0';
      ++dir_count;
    }
    list += n;
    if (*list == ':') ++list;
  }
}

static int under_dirs(const char* path) {
  if (path == NULL || path[0] != '/') return 0;
  for (size_t i = 0; i < dir_count; ++i) {
    size_t n = strlen(dirs[i]);
    if (strncmp(path, dirs[i], n) == 0 && (path[n] == '/' || path[n] == '\0')) return 1;
  }
  return 0;
}

static int fd_under_dirs(int fd) {
  if (fd < 0) return 0;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long n = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return under_dirs(target);
}

static void note_seen(void) {
  char text[PATH_MAX + 128];
  int n = snprintf(text, sizeof text, "%ld\n%s %s\n", seen, fired ? fired_call : "-", fired ? fired_what : "-");
  long fd = syscall(SYS_openat, AT_FDCWD, seen_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (n > 0) (void)syscall(SYS_write, fd, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
  syscall(SYS_close, fd);
}

static enum mode mode_of(const char* word) {
  if (strcmp(word, "stays") == 0) return STAYS;
  if (strcmp(word, "writes") == 0) return WRITES;
  return ONCE;
}

/* Whether a call counts under CALL: the first set under "*", every call under "all". */
static int named(const char* only, int fields, const char* call, int later) {
  if (fields < 3 || strcmp(only, "all") == 0 || strcmp(only, call) == 0) return 1;
  return !later && strcmp(only, "*") == 0;
}

/* The errno the call is to fail with, or 0 to let it run. `later`: a call outside the first set. */
static int fault_of(const char* call, const char* what, int is_read, int later) {
  int err = 0;
  pthread_mutex_lock(&lock);
  load();
  char now[64] = {0};
  long fd = dir_count > 0 ? syscall(SYS_openat, AT_FDCWD, control, O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    long n = syscall(SYS_read, fd, now, sizeof now - 1);
    syscall(SYS_close, fd);
    now[n > 0 ? n : 0] = '\0';
  }
  long at = 0;
  int code = 0;
  char only[32] = {0};
  char word[16] = {0};
  int fields = sscanf(now, "%ld %d %31s %*s %15s", &at, &code, only, word);
  if (fields >= 2) {
    if (strcmp(now, armed_with) != 0) {
      strcpy(armed_with, now);
      seen = 0;
      fired = 0;
    }
    const enum mode mode = fields >= 4 ? mode_of(word) : ONCE;
    const int counts = is_read ? code == EIO && mode != WRITES : 1;
    if (counts && named(only, fields, call, later)) {
      ++seen;
      if (seen == at || (mode != ONCE && seen > at)) err = code;
      if (err && !fired) {
        fired = 1;
        snprintf(fired_call, sizeof fired_call, "%s", call);
        snprintf(fired_what, sizeof fired_what, "%s", what);
      }
      note_seen();
    }
  } else {
    armed_with[0] = '\0';
  }
  pthread_mutex_unlock(&lock);
  return err;
}

static int fault(const char* call, const char* what, int is_read) { return fault_of(call, what, is_read, 0); }

static int path_fault(const char* call, const char* path, int is_read) {
  load();
  if (!under_dirs(path)) return 0;
  return fault(call, path, is_read);
}

static int fd_fault(const char* call, int fd, int is_read) {
  load();
  if (dir_count == 0 || fd <= 2 || !fd_under_dirs(fd)) return 0;
  char what[32];
  snprintf(what, sizeof what, "fd %d", fd);
  return fault(call, what, is_read);
}

static int opens_to_read(int flags) { return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0; }

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
#define FAIL(err) \
  do {            \
    errno = (err); \
    return -1;    \
  } while (0)

/* open and openat, with the mode that follows the flags when a file may be made. */
#define OPEN_LIKE(name, params, args)                        \
  int name params {                                          \
    mode_t mode = 0;                                         \
    if (flags & (O_CREAT | __O_TMPFILE)) {                   \
      va_list ap;                                            \
      va_start(ap, flags);                                   \
      mode = va_arg(ap, mode_t);                             \
      va_end(ap);                                            \
    }                                                        \
    int err = path_fault(#name, path, opens_to_read(flags)); \
    if (err) FAIL(err);                                      \
    return REAL(name) args;                                  \
  }
OPEN_LIKE(open, (const char* path, int flags, ...), (path, flags, mode))
OPEN_LIKE(open64, (const char* path, int flags, ...), (path, flags, mode))
OPEN_LIKE(openat, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode))
OPEN_LIKE(openat64, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode))

int __open_2(const char* path, int flags) {
  int err = path_fault("open", path, opens_to_read(flags));
  if (err) FAIL(err);
  return REAL(__open_2)(path, flags);
}
int __open64_2(const char* path, int flags) {
  int err = path_fault("open", path, opens_to_read(flags));
  if (err) FAIL(err);
  return REAL(__open64_2)(path, flags);
}

#define MKTEMP_LIKE(name, params, args)            \
  int name params {                                \
    int err = path_fault(#name, tmpl, 0);          \
    if (err) FAIL(err);                            \
    return REAL(name) args;                        \
  }
MKTEMP_LIKE(mkstemp, (char* tmpl), (tmpl))
MKTEMP_LIKE(mkstemp64, (char* tmpl), (tmpl))
MKTEMP_LIKE(mkostemp, (char* tmpl, int flags), (tmpl, flags))
MKTEMP_LIKE(mkostemp64, (char* tmpl, int flags), (tmpl, flags))
MKTEMP_LIKE(mkstemps, (char* tmpl, int suffix), (tmpl, suffix))
MKTEMP_LIKE(mkstemps64, (char* tmpl, int suffix), (tmpl, suffix))
MKTEMP_LIKE(mkostemps, (char* tmpl, int suffix, int flags), (tmpl, suffix, flags))
MKTEMP_LIKE(mkostemps64, (char* tmpl, int suffix, int flags), (tmpl, suffix, flags))

#define FD_CALL(ret, name, is_read, params, args) \
  ret name params {                               \
    int err = fd_fault(#name, fd, is_read);       \
    if (err) FAIL(err);                           \
    return REAL(name) args;                       \
  }
FD_CALL(ssize_t, write, 0, (int fd, const void* buf, size_t n), (fd, buf, n))
FD_CALL(ssize_t, pwrite, 0, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at))
FD_CALL(ssize_t, pwrite64, 0, (int fd, const void* buf, size_t n, off64_t at), (fd, buf, n, at))
FD_CALL(ssize_t, writev, 0, (int fd, const struct iovec* iov, int count), (fd, iov, count))
FD_CALL(ssize_t, read, 1, (int fd, void* buf, size_t n), (fd, buf, n))
FD_CALL(ssize_t, pread, 1, (int fd, void* buf, size_t n, off_t at), (fd, buf, n, at))
FD_CALL(ssize_t, pread64, 1, (int fd, void* buf, size_t n, off64_t at), (fd, buf, n, at))
FD_CALL(ssize_t, __read_chk, 1, (int fd, void* buf, size_t n, size_t size), (fd, buf, n, size))
/* Told apart from a file's, since a folder's sync after a rename is a call of its own. */
int fsync(int fd) {
  struct stat st;
  int dir = syscall(SYS_fstat, fd, &st) == 0 && S_ISDIR(st.st_mode);
  int err = fd_fault(dir ? "fsync-dir" : "fsync", fd, 0);
  if (err) FAIL(err);
  return REAL(fsync)(fd);
}
FD_CALL(int, fdatasync, 0, (int fd), (fd))
FD_CALL(int, ftruncate, 0, (int fd, off_t size), (fd, size))
FD_CALL(int, ftruncate64, 0, (int fd, off64_t size), (fd, size))

/* A failing close still closes, as the kernel's does. */
int close(int fd) {
  int flags = fcntl(fd, F_GETFL);
  int err = flags >= 0 && !opens_to_read(flags) ? fd_fault("close", fd, 0) : 0;
  int rc = REAL(close)(fd);
  if (err) FAIL(err);
  return rc;
}

#define TWO_PATHS(name, params, args, from, to)                                 \
  int name params {                                                             \
    load();                                                                     \
    int err = under_dirs(from) || under_dirs(to) ? fault(#name, to, 0) : 0;     \
    if (err) FAIL(err);                                                         \
    return REAL(name) args;                                                     \
  }
TWO_PATHS(rename, (const char* a, const char* b), (a, b), a, b)
TWO_PATHS(renameat, (int fa, const char* a, int fb, const char* b), (fa, a, fb, b), a, b)
TWO_PATHS(renameat2, (int fa, const char* a, int fb, const char* b, unsigned flags), (fa, a, fb, b, flags), a, b)
TWO_PATHS(link, (const char* a, const char* b), (a, b), a, b)
TWO_PATHS(linkat, (int fa, const char* a, int fb, const char* b, int flags), (fa, a, fb, b, flags), a, b)

/* The calls outside the first set: counted under "all" or by name. */

/* `path` made absolute against the folder `dirfd` names, into `out`; NULL when it cannot be. */
static const char* at_path(int dirfd, const char* path, char* out, size_t size) {
  if (path == NULL) return NULL;
  if (path[0] == '/' || dirfd == AT_FDCWD) return path;
  char link[64], dir[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  long n = syscall(SYS_readlinkat, AT_FDCWD, link, dir, sizeof dir - 1);
  if (n <= 0) return NULL;
  dir[n] = '\0';
  if (path[0] == '\0') return snprintf(out, size, "%s", dir) < (int)size ? out : NULL;
  return snprintf(out, size, "%s/%s", dir, path) < (int)size ? out : NULL;
}

static int later_path_fault(const char* call, const char* path, int is_read) {
  load();
  if (!under_dirs(path)) return 0;
  return fault_of(call, path, is_read, 1);
}

static int later_at_fault(const char* call, int dirfd, const char* path, int is_read) {
  char full[PATH_MAX];
  load();
  if (dir_count == 0) return 0;
  return later_path_fault(call, at_path(dirfd, path, full, sizeof full), is_read);
}

static int later_fd_fault(const char* call, int fd, int is_read) {
  load();
  if (dir_count == 0 || fd <= 2 || !fd_under_dirs(fd)) return 0;
  char what[32];
  snprintf(what, sizeof what, "fd %d", fd);
  return fault_of(call, what, is_read, 1);
}

#define LATER_PATH(name, is_read, params, args) \
  int name params {                             \
    int err = later_path_fault(#name, path, is_read); \
    if (err) FAIL(err);                         \
    return REAL(name) args;                     \
  }
LATER_PATH(unlink, 0, (const char* path), (path))
LATER_PATH(remove, 0, (const char* path), (path))
LATER_PATH(rmdir, 0, (const char* path), (path))
LATER_PATH(mkdir, 0, (const char* path, mode_t mode), (path, mode))
LATER_PATH(chmod, 0, (const char* path, mode_t mode), (path, mode))
LATER_PATH(truncate, 0, (const char* path, off_t size), (path, size))
LATER_PATH(stat, 1, (const char* restrict path, struct stat* restrict st), (path, st))
LATER_PATH(stat64, 1, (const char* restrict path, struct stat64* restrict st), (path, st))
LATER_PATH(lstat, 1, (const char* restrict path, struct stat* restrict st), (path, st))
LATER_PATH(lstat64, 1, (const char* restrict path, struct stat64* restrict st), (path, st))
LATER_PATH(access, 1, (const char* path, int how), (path, how))

#define LATER_AT(name, is_read, params, args)               \
  int name params {                                         \
    int err = later_at_fault(#name, dirfd, path, is_read); \
    if (err) FAIL(err);                                     \
    return REAL(name) args;                                 \
  }
LATER_AT(unlinkat, 0, (int dirfd, const char* path, int flags), (dirfd, path, flags))
LATER_AT(mkdirat, 0, (int dirfd, const char* path, mode_t mode), (dirfd, path, mode))
LATER_AT(fchmodat, 0, (int dirfd, const char* path, mode_t mode, int flags), (dirfd, path, mode, flags))
LATER_AT(utimensat, 0, (int dirfd, const char* path, const struct timespec times[2], int flags),
         (dirfd, path, times, flags))
LATER_AT(fstatat, 1, (int dirfd, const char* restrict path, struct stat* restrict st, int flags),
         (dirfd, path, st, flags))
LATER_AT(fstatat64, 1, (int dirfd, const char* restrict path, struct stat64* restrict st, int flags),
         (dirfd, path, st, flags))

int fchmod(int fd, mode_t mode) {
  int err = later_fd_fault("fchmod", fd, 0);
  if (err) FAIL(err);
  return REAL(fchmod)(fd, mode);
}

/* Either end on the disk counts: a copy to it writes, a copy from it reads. */
static int copy_fault(const char* call, int out, int in) {
  load();
  if (dir_count == 0) return 0;
  if (out > 2 && fd_under_dirs(out)) return later_fd_fault(call, out, 0);
  if (in > 2 && fd_under_dirs(in)) return later_fd_fault(call, in, 1);
  return 0;
}
ssize_t sendfile(int out, int in, off_t* at, size_t n) {
  int err = copy_fault("sendfile", out, in);
  if (err) FAIL(err);
  return REAL(sendfile)(out, in, at, n);
}
ssize_t sendfile64(int out, int in, off64_t* at, size_t n) {
  int err = copy_fault("sendfile", out, in);
  if (err) FAIL(err);
  return REAL(sendfile64)(out, in, at, n);
}
ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned flags) {
  int err = copy_fault("copy_file_range", out, in);
  if (err) FAIL(err);
  return REAL(copy_file_range)(in, in_at, out, out_at, n, flags);
}

/* Listing a folder: opening it and each entry read; a failed read ends the listing with errno. */
DIR* opendir(const char* path) {
  int err = later_path_fault("opendir", path, 1);
  if (err) {
    errno = err;
    return NULL;
  }
  return REAL(opendir)(path);
}
DIR* fdopendir(int fd) {
  int err = later_fd_fault("opendir", fd, 1);
  if (err) {
    errno = err;
    return NULL;
  }
  return REAL(fdopendir)(fd);
}
struct dirent* readdir(DIR* dir) {
  int err = later_fd_fault("readdir", dirfd(dir), 1);
  if (err) {
    errno = err;
    return NULL;
  }
  return REAL(readdir)(dir);
}
struct dirent64* readdir64(DIR* dir) {
  int err = later_fd_fault("readdir", dirfd(dir), 1);
  if (err) {
    errno = err;
    return NULL;
  }
  return REAL(readdir64)(dir);
}
