/* The floor a durable replace cannot go below: read the file, write a temporary beside it, flush
 * it, rename it over the file and flush the folder. No parsing, no confinement, no checks.
 * Usage: floor FILE */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
  if (argc != 2) return 2;
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  const off_t length = in < 0 ? -1 : lseek(in, 0, SEEK_END);
  char *buffer = length < 0 ? NULL : malloc((size_t)length + 1);
  if (buffer == NULL) return 1;
  const ssize_t size = pread(in, buffer, (size_t)length, 0);
  close(in);
  if (size != length) return 1;
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.floor", argv[1]);
  const int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (out < 0 || write(out, buffer, (size_t)size) != size || fsync(out) != 0) return 1;
  close(out);
  if (rename(temporary, argv[1]) != 0) return 1;
  char *slash = strrchr(argv[1], '/');
  if (slash != NULL) *slash = '\0';
  const int folder = open(slash != NULL ? argv[1] : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) return 1;
  return 0;
}
