/* A GTK module for the package test: loaded through GTK_MODULES into the installed vantorel, it
 * writes to $VANTOREL_PROBE_OUT what code in that process could do: its effective capabilities
 * (the CapEff line of /proc/self/status) and whether it may bind port 181. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

void gtk_module_init(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  const char* path = getenv("VANTOREL_PROBE_OUT");
  FILE* out = path ? fopen(path, "w") : NULL;
  if (!out) return;
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  while (status && fgets(line, sizeof line, status)) {
    if (strncmp(line, "CapEff:", 7) == 0) fputs(line, out);
  }
  if (status) fclose(status);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(181);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int bound = bind(fd, (struct sockaddr*)&address, sizeof address);
  fprintf(out, "bind 181: %s\n", bound == 0 ? "bound" : strerror(errno));
  close(fd);
  fclose(out);
}
