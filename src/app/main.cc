// The vyr-client program. Start-up, the command line and the mount loop are
// built here as the client grows; for now it only states what it is.

#include <cstdio>

int main() {
  std::fprintf(stderr, "vyr-client: the volume is not available in this build yet\n");
  return 1;
}
