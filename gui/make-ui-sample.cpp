// Writes the sample ui.ini to the path given: run by the build.
#include <cstdio>
#include <fstream>

#include "gui/logic/UiIniSample.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make-ui-sample output_file\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << UiIniSample::Text();
  out.close();
  if (!out) {
    fprintf(stderr, "ERROR: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
