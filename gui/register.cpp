// The program entry. The batch modes and the window come with their own sources.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("Korvantis: structure from motion\r\n");
  return 0;
}
