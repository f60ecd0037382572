/* Preloaded into libfido2 clients for the peer checks: libfido2 accepts only character devices,
 * and the virtual key is a FUSE file. fstat of the file named by $VIRTUAL_KEY_CHARDEV reports a
 * character device; everything else (open, ioctl, poll, read, write) runs unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int isVirtualKey(int fd) {
  const char* wanted = getenv("VIRTUAL_KEY_CHARDEV");
  char link[64];
  char target[4096];
  ssize_t length;
  if (wanted == NULL || *wanted == '\0') return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  length = readlink(link, target, sizeof target - 1);
  if (length < 0) return 0;
  target[length] = '\0';
  return strcmp(target, wanted) == 0;
}

static void markCharacterDevice(int fd, struct stat* st) {
  if (isVirtualKey(fd)) st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
}

int fstat(int fd, struct stat* st) {
  static int (*real)(int, struct stat*);
  int result;
  if (real == NULL) real = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  result = real(fd, st);
  if (result == 0) markCharacterDevice(fd, st);
  return result;
}

int fstat64(int fd, struct stat64* st) {
  static int (*real)(int, struct stat64*);
  int result;
  if (real == NULL) real = (int (*)(int, struct stat64*))dlsym(RTLD_NEXT, "fstat64");
  result = real(fd, st);
  if (result == 0 && isVirtualKey(fd)) st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
  return result;
}
