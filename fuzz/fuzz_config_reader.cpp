// The settings tokenizer on its own, every kind of value asked for.
#include <sstream>
#include <string>

#include "foundation/ConfigReader.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzScratch::Get();  // quiet log
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  ConfigReader reader(text);
  std::string key;
  int i = 0;
  float f = 0;
  double d = 0;
  char buffer[16];
  while (reader.NextKey(key)) {
    // The kind of value follows from the key, so the fuzzer can steer it.
    switch (key.size() % 6) {
      case 0: reader.ReadValue(i); break;
      case 1: reader.ReadValue(f); break;
      case 2: reader.ReadValue(d); break;
      case 3: reader.ReadText(buffer, sizeof(buffer)); break;
      case 4: reader.RestOfLine(); break;
      default: reader.SkipLine();
    }
  }
  return 0;
}
