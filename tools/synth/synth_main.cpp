// synth: renders a synthetic photo set with known cameras (see SynthSet.h).
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/GlobalTasks.h"
#include "tools/synth/SynthSet.h"

namespace {

// Every option except --help takes exactly one value, in the next argument.
const char kUsage[] =
    "usage: synth --out FOLDER [options]\r\n"
    "  --count N         photos per group (24)\r\n"
    "  --size WxH        image size in pixels (1024x768)\r\n"
    "  --focal F         focal length in pixels (0.9 times the longer side)\r\n"
    "  --k1 K            radial distortion on the measurement (0)\r\n"
    "  --path P          ring, arc or walk (ring)\r\n"
    "  --arc DEGREES     extent of the arc path (120)\r\n"
    "  --radius R        ring and arc radius, 2.7 to 5.7 metres (4)\r\n"
    "  --height H        camera height above the floor (1.6)\r\n"
    "  --stray N         extra views at random places (0)\r\n"
    "  --groups G        1, or 2 for a second, disconnected scene (1)\r\n"
    "  --exposure E      photo gains within 1 +- E (0)\r\n"
    "  --quality Q       JPEG quality (92)\r\n"
    "  --seed S          random seed (1)\r\n"
    "  --gps LAT,LON,ALT write GPS positions, the scene origin at LAT LON ALT\r\n"
    "  --gps-scale M     metres per scene unit for GPS (1)\r\n"
    "  --prefix P        photo name prefix (synth_)\r\n"
    "  --threads T       rendering threads, 0 for all cores (0)\r\n";

// Accepts only a string that strtod consumes completely, so '' and '1.5x' fail. strtod also takes
// forms such as 'inf' and 'nan', which are left for CheckSynthSetOptions to reject.
bool ParseDouble(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == 0;
}

bool ParseInt(const char* text, int* value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // The ±1000000000 bound keeps the value within int, so the cast below cannot overflow.
  if (end == text || *end != 0 || v < -1000000000L || v > 1000000000L) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SynthSetOptions options;
  // Arguments are read as key and value pairs; a repeated option overrides the earlier one.
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--help" || key == "-h") {
      GlobalTasks::GlobalPrintSTR(kUsage);
      return 0;
    }
    // Exit code 2 marks usage errors, 1 a failed generation, and 0 success or help.
    if (i + 1 >= argc) {
      GlobalTasks::GlobalPrintFormated("ERROR: %s needs a value\r\n%s", key.c_str(), kUsage);
      return 2;
    }
    const char* value = argv[++i];
    bool ok = true;
    int seed = 0;
    if (key == "--out") {
      options.folder = value;
    } else if (key == "--count") {
      ok = ParseInt(value, &options.path.count);
    } else if (key == "--size") {
      char tail = 0;
      // The trailing %c matches only when characters follow the second number, which makes the
      // count 3: '640x480' gives 2 and is accepted, '640x480p' gives 3 and is rejected.
      ok = std::sscanf(value, "%dx%d%c", &options.width, &options.height, &tail) == 2;
    } else if (key == "--focal") {
      ok = ParseDouble(value, &options.focal);
    } else if (key == "--k1") {
      ok = ParseDouble(value, &options.k1);
    } else if (key == "--path") {
      options.path.path = value;
    } else if (key == "--arc") {
      ok = ParseDouble(value, &options.path.arc_degrees);
    } else if (key == "--radius") {
      ok = ParseDouble(value, &options.path.radius);
    } else if (key == "--height") {
      ok = ParseDouble(value, &options.path.height);
    } else if (key == "--stray") {
      ok = ParseInt(value, &options.path.stray);
    } else if (key == "--groups") {
      ok = ParseInt(value, &options.groups);
    } else if (key == "--exposure") {
      ok = ParseDouble(value, &options.exposure);
    } else if (key == "--quality") {
      ok = ParseInt(value, &options.quality);
    } else if (key == "--seed") {
      // The seed is parsed as a signed int, so only 0 to 1000000000 can be given; a failed parse
      // still reaches the assignment, but ok false stops the run below.
      ok = ParseInt(value, &seed) && seed >= 0;
      options.seed = static_cast<unsigned>(seed);
    } else if (key == "--gps") {
      char tail = 0;
      // Takes three comma-separated numbers with nothing after them; giving --gps also turns GPS
      // output on.
      ok = std::sscanf(value, "%lf,%lf,%lf%c", &options.origin.latitude, &options.origin.longitude,
                       &options.origin.altitude, &tail) == 3;
      options.gps = 1;
    } else if (key == "--gps-scale") {
      ok = ParseDouble(value, &options.origin.scale);
    } else if (key == "--prefix") {
      options.prefix = value;
    } else if (key == "--threads") {
      ok = ParseInt(value, &options.threads) && options.threads >= 0;
    } else {
      GlobalTasks::GlobalPrintFormated("ERROR: unknown option %s\r\n%s", key.c_str(), kUsage);
      return 2;
    }
    // Only syntax is checked here; ranges are checked by CheckSynthSetOptions inside
    // GenerateSynthSet.
    if (!ok) {
      GlobalTasks::GlobalPrintFormated("ERROR: bad value for %s: %s\r\n", key.c_str(), value);
      return 2;
    }
  }
  if (options.folder.empty()) {
    GlobalTasks::GlobalPrintFormated("ERROR: --out is required\r\n%s", kUsage);
    return 2;
  }
  // GenerateSynthSet returns the number of photos, or 0 after logging a failure.
  return GenerateSynthSet(options, nullptr) > 0 ? 0 : 1;
}
