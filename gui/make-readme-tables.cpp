// Writes the window's key and console tables into README.md, made from the
// key map's and the console's own tables. Run by hand after changing them:
//   build-test/build-tools/make-readme-tables README.md
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "gui/logic/ReadmeTables.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make-readme-tables README.md\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "ERROR: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  std::string updated, error;
  if (!ReadmeTables::Update(text.str(), &updated, &error)) {
    fprintf(stderr, "ERROR: %s: %s", argv[1], error.c_str());
    return 1;
  }
  if (updated == text.str()) {
    printf("%s: the tables are up to date\n", argv[1]);
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << updated;
  out.close();
  if (!out) {
    fprintf(stderr, "ERROR: cannot write %s\n", argv[1]);
    return 1;
  }
  printf("%s: the tables are made anew\n", argv[1]);
  return 0;
}
