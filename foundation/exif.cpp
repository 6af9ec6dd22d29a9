/*
 * Parses the EXIF block of a JPEG APP1 segment into an ExifImageInfo and derives the camera's
 * focal length in pixels from it. process_EXIF checks the identifier and the TIFF header.
 * ProcessExifDir then walks the first directory, its linked successors and its EXIF and
 * interoperability sub-directories, and hands the GPS directory to ProcessGpsInfo. Every offset is
 * counted from the TIFF header and checked against exif_length before it is read. cc_process_EXIF
 * runs that walk on a bare payload and turns the record into focal lengths, the EXIF size and GPS
 * values; the remaining functions print a summary, read EXIF dates and provide the error hooks.
 */
#include "foundation/exif.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/GlobalTasks.h"

namespace {

// TIFF 6.0 field sizes by type code; code 0 counts 0 bytes.
const int kFormatBytes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// Deepest level followed, counting both sub-directories and linked directories: with the first
// directory at 0, levels 0 to 4 are read. Because every recursion adds one level, a chain of links
// that loops back also ends here.
const int kMaxNesting = 4;

// Tag numbers of the EXIF standard that ProcessExifDir acts on; any other tag is skipped.
enum ExifTag {
  TAG_MAKE = 271,
  TAG_MODEL = 272,
  TAG_ORIENTATION = 274,
  TAG_DATETIME = 306,
  TAG_EXPOSURETIME = 33434,
  TAG_FNUMBER = 33437,
  TAG_EXIF_OFFSET = 34665,
  TAG_GPSINFO = 34853,
  TAG_ISO_EQUIVALENT = 34855,
  TAG_DATETIME_ORIGINAL = 36867,
  TAG_SHUTTERSPEED = 37377,
  TAG_APERTURE = 37378,
  TAG_MAXAPERTURE = 37381,
  TAG_FLASH = 37385,
  TAG_FOCALLENGTH = 37386,
  TAG_EXIF_IMAGEWIDTH = 40962,
  TAG_EXIF_IMAGELENGTH = 40963,
  TAG_INTEROP_OFFSET = 40965,
  TAG_FOCALPLANEXRES = 41486,
  TAG_FOCALPLANEYRES = 41487,
  TAG_FOCALPLANEUNITS = 41488,
  TAG_ISO_SPEED = 41493,
  TAG_FOCALLENGTH_35MM = 41989,
};

// A value of [offset, offset + count) lies inside the data.
inline bool InRange(unsigned long long offset, unsigned long long count, unsigned int length) {
  // Both arguments are 64-bit, so a 32-bit offset near 4294967295 plus a count cannot wrap round
  // to a small sum that passes.
  return offset + count <= length;
}

// Whole part of a number taken from the file, held to the int range (a cast
// of a value outside it is undefined); NaN counts as 0.
int ToInt(double value) {
  // NaN is the only value unequal to itself.
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  // -2147483647 - 1 spells INT_MIN without a literal that overflows int.
  if (value <= -2147483648.0) return -2147483647 - 1;
  // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
  return (int)value;
}

// Copies at most capacity - 1 bytes and stops early at count or at a NUL in the source. dst is
// always terminated, so capacity must be at least 1; a count of 0 leaves an empty string.
void CopyText(char* dst, int capacity, const unsigned char* src, unsigned long long count) {
  int n = 0;
  while (n + 1 < capacity && (unsigned long long)n < count && src[n]) {
    dst[n] = (char)src[n];
    ++n;
  }
  dst[n] = 0;
}

}  // namespace

// A nonzero motorola_order reads big-endian and zero reads little-endian: bytes 0x12 0x34 give
// 0x1234 or 0x3412.
int Get16u(const void* bytes, int motorola_order) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  return motorola_order ? (b[0] << 8) | b[1] : (b[1] << 8) | b[0];
}

unsigned Get32u(const void* bytes, int motorola_order) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  if (motorola_order) return ((unsigned)b[0] << 24) | ((unsigned)b[1] << 16) | ((unsigned)b[2] << 8) | b[3];
  return ((unsigned)b[3] << 24) | ((unsigned)b[2] << 16) | ((unsigned)b[1] << 8) | b[0];
}

// Reinterprets the unsigned 32-bit value as signed, so 0xFFFFFFFF reads as -1.
int Get32s(const void* bytes, int motorola_order) { return (int)Get32u(bytes, motorola_order); }

// Reads one component of the given TIFF type code as a double: bytes, shorts and 32-bit integers,
// signed or not, rationals as numerator over denominator, then float and double. Other codes, such
// as text, give 0. The caller must supply as many bytes as kFormatBytes gives for the code.
double ConvertAnyFormat(const void* value, int format, int motorola_order) {
  const unsigned char* b = static_cast<const unsigned char*>(value);
  switch (format) {
    case 1: return b[0];
    case 6: return (signed char)b[0];
    case 3: return Get16u(b, motorola_order);
    case 8: return (short)Get16u(b, motorola_order);
    case 4: return Get32u(b, motorola_order);
    case 9: return Get32s(b, motorola_order);
    case 5:
    case 10: {
      int num = Get32s(b, motorola_order);
      int den = Get32s(b + 4, motorola_order);
      // A zero denominator gives 0 instead of an infinity or NaN, so 3/0 reads as 0.
      return den == 0 ? 0.0 : (double)num / (double)den;
    }
    case 11: {
      float f;
      // memcpy reads the bytes without going through a misaligned or differently typed pointer.
      memcpy(&f, b, sizeof(f));
      return f;
    }
    case 12: {
      double d;
      memcpy(&d, b, sizeof(d));
      return d;
    }
    default: return 0.0;
  }
}

// Reads the GPS directory: the latitude and longitude reference letters, their degree, minute and
// second triples, the altitude and the below-sea-level flag. The results go into info->gps and the
// two reference characters.
void ProcessGpsInfo(const unsigned char* dir_start, int /*byte_count*/, const unsigned char* offset_base,
                    unsigned int exif_length, ExifImageInfo* info) {
  const int mo = info->motorola_order;
  unsigned long long dir = (unsigned long long)(dir_start - offset_base);
  // The directory must hold its two-byte entry count inside the data.
  if (!InRange(dir, 2, exif_length)) return;
  int entries = Get16u(dir_start, mo);
  // A directory with fewer than two entries leaves gps_valid at 0.
  if (entries < 2) return;
  info->gps_valid = 1;
  int below_sea_level = 0;
  for (int i = 0; i < entries; ++i) {
    // Each 12-byte entry is bounds-checked on its own. A count that runs past the data keeps the
    // entries before the end and stops there.
    unsigned long long entry_offset = dir + 2 + 12ull * i;
    if (!InRange(entry_offset, 12, exif_length)) break;
    const unsigned char* entry = offset_base + entry_offset;
    int tag = Get16u(entry, mo);
    int format = Get16u(entry + 2, mo);
    unsigned components = Get32u(entry + 4, mo);
    // Type codes outside 1..12 have no size in kFormatBytes and are skipped.
    if (format < 1 || format > 12) continue;
    unsigned long long byte_count = (unsigned long long)components * kFormatBytes[format];
    const unsigned char* value = entry + 8;
    // A value of up to four bytes sits in the entry's last four bytes. A larger one lies at an
    // offset from the TIFF header, and one that would run past exif_length is skipped.
    if (byte_count > 4) {
      unsigned offset = Get32u(entry + 8, mo);
      if (!InRange(offset, byte_count, exif_length)) continue;
      value = offset_base + offset;
    }
    switch (tag) {
      case 1: info->gps_latitude_ref = (char)value[0]; break;
      case 3: info->gps_longitude_ref = (char)value[0]; break;
      case 2:
      case 4: {
        // Degrees, minutes, seconds need three components; fewer would read
        // past the value.
        if (components < 3) break;
        // Latitude fills gps[0..2] and longitude gps[3..5]. Each component is read one component
        // size further on, which is 8 bytes apart for rationals.
        double* out = info->gps + (tag == 2 ? 0 : 3);
        for (int k = 0; k < 3; ++k) out[k] = ConvertAnyFormat(value + k * kFormatBytes[format], format, mo);
        break;
      }
      // Tag 5 only sets a flag. The sign is applied after the loop, so it holds whichever of tags
      // 5 and 6 comes first.
      case 5: below_sea_level = value[0] != 0; break;
      case 6:
        if (components > 0) info->gps[6] = ConvertAnyFormat(value, format, mo);
        break;
      default: break;
    }
  }
  // The reference letters are also applied after the loop. A '?' reference clears gps_valid. A
  // reference never given stays 0 from process_EXIF's memset and keeps gps_valid set.
  if (below_sea_level) info->gps[6] = -info->gps[6];
  if (info->gps_latitude_ref == '?' || info->gps_longitude_ref == '?') info->gps_valid = 0;
  // Only the degrees are negated; minutes and seconds stay positive.
  if (info->gps_latitude_ref == 'S') info->gps[0] = -info->gps[0];
  if (info->gps_longitude_ref == 'W') info->gps[3] = -info->gps[3];
}

// Walks one directory of 12-byte entries, filling the fields of the tags it knows, recursing into
// sub-directories and following the link to the next directory. Later entries overwrite earlier
// ones, except for tags that only fill a field still 0.
void ProcessExifDir(const unsigned char* dir_start, const unsigned char* offset_base, unsigned int exif_length,
                    int nesting_level, ExifImageInfo* info) {
  if (nesting_level > kMaxNesting) return;
  const int mo = info->motorola_order;
  unsigned long long dir = (unsigned long long)(dir_start - offset_base);
  if (!InRange(dir, 2, exif_length)) return;
  int entries = Get16u(dir_start, mo);
  // End of the entries. All of them must lie inside the data before any is read.
  unsigned long long dir_end = dir + 2 + 12ull * entries;
  // The four-byte link must normally fit after the entries too. A directory ending exactly at the
  // data's end, or two bytes before it, is still read, just without a link. Every case that passes
  // has dir_end <= exif_length, which keeps the entry reads below inside the data without checking
  // each one.
  if (dir_end + 4 > exif_length && dir_end != exif_length && dir_end + 2 != exif_length) return;

  for (int i = 0; i < entries; ++i) {
    const unsigned char* entry = dir_start + 2 + 12 * i;
    int tag = Get16u(entry, mo);
    int format = Get16u(entry + 2, mo);
    unsigned components = Get32u(entry + 4, mo);
    // Type codes over 12 are skipped; code 0 counts 0 bytes and reads as 0. Entries with more than
    // 65536 components are also skipped, which caps byte_count at 65536 times 8.
    if (format > 12 || components > 65536) continue;
    unsigned long long byte_count = (unsigned long long)components * kFormatBytes[format];
    const unsigned char* value = entry + 8;
    // A value of more than four bytes lies at an offset from the TIFF header and must fit whole;
    // otherwise it sits inline in the entry.
    if (byte_count > 4) {
      unsigned offset = Get32u(entry + 8, mo);
      if (!InRange(offset, byte_count, exif_length)) continue;
      value = offset_base + offset;
    }
    // Every value has at least four readable bytes: inline values sit in the
    // entry, offsets are taken only for more than four bytes. An eight-byte
    // format is inline only with no components at all, and then has no value.
    double number = components > 0 ? ConvertAnyFormat(value, format, mo) : 0.0;
    switch (tag) {
      case TAG_MAKE: CopyText(info->camera_make, sizeof(info->camera_make), value, byte_count); break;
      case TAG_MODEL: CopyText(info->camera_model, sizeof(info->camera_model), value, byte_count); break;
      case TAG_ORIENTATION:
        info->orientation = ToInt(number);
        // An orientation outside 0..8 is stored as 0.
        if (info->orientation < 0 || info->orientation > 8) info->orientation = 0;
        break;
      case TAG_DATETIME:
      // Both date tags write the same field, so whichever comes later in the walk wins.
      case TAG_DATETIME_ORIGINAL: CopyText(info->date_time, sizeof(info->date_time), value, byte_count); break;
      case TAG_EXPOSURETIME: info->exposure_time = (float)number; break;
      case TAG_SHUTTERSPEED:
        // The shutter speed is an APEX value, used only while no exposure time is set: 8 gives
        // 1/2^8 = 1/256 s. An exposure time tag met later still overwrites it.
        if (info->exposure_time == 0) info->exposure_time = (float)(1.0 / std::exp2(number));
        break;
      case TAG_FNUMBER: info->aperture_fnumber = (float)number; break;
      case TAG_APERTURE:
      case TAG_MAXAPERTURE:
        // The aperture is handled the same way, only while no f-number is set: 4 gives 2^(4*0.5) =
        // f/4.
        if (info->aperture_fnumber == 0) info->aperture_fnumber = (float)std::exp2(number * 0.5);
        break;
      case TAG_ISO_EQUIVALENT:
        info->iso_equivalent = ToInt(number);
        // Values under 50 are multiplied by 200, so 2 becomes 400. 0 stays 0, which lets
        // TAG_ISO_SPEED fill it later.
        if (info->iso_equivalent < 50) info->iso_equivalent = ToInt(info->iso_equivalent * 200.0);
        break;
      case TAG_ISO_SPEED:
        if (info->iso_equivalent == 0) info->iso_equivalent = ToInt(number);
        break;
      case TAG_FLASH: info->flash_used = ToInt(number); break;
      case TAG_FOCALLENGTH: info->focal_length = (float)number; break;
      case TAG_FOCALPLANEXRES: info->focal_plane_x_res = number; break;
      case TAG_FOCALPLANEYRES: info->focal_plane_y_res = number; break;
      case TAG_FOCALPLANEUNITS:
        // The unit code sets millimetres per focal-plane unit; code 2 gives 25.4, the millimetres
        // of an inch. Code 1 gives 0, which keeps cc_process_EXIF from using the plane resolution.
        // Any code outside 1..5 keeps the earlier value.
        switch (ToInt(number)) {
          case 1: info->focal_plane_units = 0; break;
          case 2: info->focal_plane_units = 25.4; break;
          case 3: info->focal_plane_units = 10; break;
          case 4: info->focal_plane_units = 1; break;
          case 5: info->focal_plane_units = 0.001; break;
          default: break;
        }
        break;
      case TAG_FOCALLENGTH_35MM: info->focal_length_35mm = ToInt(number); break;
      case TAG_EXIF_IMAGEWIDTH:
        // The largest width of all the width tags seen is kept.
        if (ToInt(number) > info->exif_image_width) info->exif_image_width = ToInt(number);
        break;
      case TAG_EXIF_IMAGELENGTH:
        if (ToInt(number) > info->exif_image_height) info->exif_image_height = ToInt(number);
        break;
      case TAG_EXIF_OFFSET:
      case TAG_INTEROP_OFFSET:
      case TAG_GPSINFO: {
        // The tag's value is a 32-bit offset from the TIFF header to the sub-directory.
        unsigned offset = Get32u(value, mo);
        // The sub-directory must at least hold its entry count.
        if (!InRange(offset, 2, exif_length)) break;
        // The GPS directory goes to ProcessGpsInfo without a nesting level; the other two recurse
        // one level deeper.
        if (tag == TAG_GPSINFO)
          ProcessGpsInfo(offset_base + offset, (int)(exif_length - offset), offset_base, exif_length, info);
        else
          ProcessExifDir(offset_base + offset, offset_base, exif_length, nesting_level + 1, info);
        break;
      }
      default: break;
    }
  }

  // The four bytes after the entries link to the next directory. A link of 0 ends the chain, and a
  // link at or past exif_length is ignored.
  if (InRange(dir_end, 4, exif_length)) {
    unsigned link = Get32u(offset_base + dir_end, mo);
    if (link != 0 && link < exif_length)
      ProcessExifDir(offset_base + link, offset_base, exif_length, nesting_level + 1, info);
  }
}

int process_EXIF(const unsigned char* section, unsigned int length, ExifImageInfo* info) {
  // info is cleared before any check, so even a rejected section leaves it zeroed apart from
  // is_color.
  memset(info, 0, sizeof(*info));
  info->is_color = 1;
  // Length field, "Exif\0\0", byte order, 42, first IFD offset.
  if (section == nullptr || length < 16) return 0;
  if (memcmp(section + 2, "Exif\0\0", 6) != 0) return 0;
  const unsigned char* tiff = section + 8;
  // "II" marks little-endian data and "MM" big-endian; anything else is not a TIFF header.
  if (tiff[0] == 'I' && tiff[1] == 'I')
    info->motorola_order = 0;
  else if (tiff[0] == 'M' && tiff[1] == 'M')
    info->motorola_order = 1;
  else
    return 0;
  // 42, read in the chosen byte order, confirms the header.
  if (Get16u(tiff + 2, info->motorola_order) != 42) return 0;
  // Offsets count from the TIFF header, eight bytes in, so exif_length is what follows the length
  // field and the identifier. Length 16 leaves 8 bytes, just the header.
  unsigned exif_length = length - 8;
  unsigned first = Get32u(tiff + 4, info->motorola_order);
  // A first-directory offset at or past the end reads nothing, but the section is still accepted.
  if (first < exif_length) ProcessExifDir(tiff + first, tiff, exif_length, 0, info);

  // The sensor width is the image width divided by the plane resolution, in millimetres. For
  // example, 3072 pixels at 4000 per inch give 3072*25.4/4000 = 19.5 mm. A 5.8 mm lens then gives
  // 5.8/19.5*36 + 0.5, which truncates to a 35 mm figure of 11. Units of 0 leave the width 0 and
  // derive no 35 mm figure.
  if (info->focal_plane_x_res != 0) {
    info->ccd_width = (float)(info->exif_image_width * info->focal_plane_units / info->focal_plane_x_res);
    if (info->focal_length != 0 && info->focal_length_35mm == 0 && info->ccd_width > 0)
      info->focal_length_35mm = ToInt(info->focal_length / info->ccd_width * 36 + 0.5);
  }
  return 1;
}

// Runs process_EXIF on a payload without its length field, then copies the focal lengths in
// pixels, the EXIF size and, when valid, the GPS values to the outputs. When it returns 0 it
// writes none of them. A focal length it cannot derive leaves focal_x and focal_y as they were.
int cc_process_EXIF(const unsigned char* payload, int size, double* focal_x, double* focal_y, int* exif_width,
                    int* exif_height, double gps[7]) {
  if (payload == nullptr || size < 0) return 0;
  ExifImageInfo info;
  // Stepping back two bytes puts the identifier at offset 2, where process_EXIF expects it;
  // process_EXIF reads nothing before offset 2.
  if (!process_EXIF(payload - 2, (unsigned)size + 2, &info)) return 0;
  *exif_width = info.exif_image_width;
  *exif_height = info.exif_image_height;
  // Plane resolution per unit divided by millimetres per unit gives pixels per millimetre; times
  // the focal length this gives pixels. For example, 4000 per inch at 5.8 mm gives 4000*5.8/25.4 =
  // 913.4.
  if (info.focal_plane_units > 0 && info.focal_plane_x_res > 0 && info.focal_plane_y_res > 0) {
    *focal_x = info.focal_plane_x_res * (double)info.focal_length / info.focal_plane_units;
    *focal_y = info.focal_plane_y_res * (double)info.focal_length / info.focal_plane_units;
  } else if (info.focal_length_35mm > 0) {
    // Failing that, the 35 mm figure scales the larger image side to a 36 mm frame: 28 mm at 4000
    // pixels gives 28*4000/36 = 3111.1. The product is taken in long long so it cannot overflow
    // int.
    int larger = info.exif_image_width > info.exif_image_height ? info.exif_image_width : info.exif_image_height;
    *focal_x = *focal_y = ((long long)info.focal_length_35mm * larger) / 36.0;
  }
  // gps is left untouched unless the GPS directory held valid references.
  if (info.gps_valid) memcpy(gps, info.gps, sizeof(info.gps));
  return 1;
}

// Prints one line for the photo: its name and EXIF size, then the exposure, f-number, 35 mm focal
// length and the flash and black-and-white marks for whichever fields are set.
void ShowConciseImageInfo(const char* file_name, const ExifImageInfo* info) {
  char line[512];
  int n = snprintf(line, sizeof(line), "\"%s\" %dx%d", file_name ? file_name : "", info->exif_image_width,
                   info->exif_image_height);
  // snprintf returns the length it would have written. Once a part is cut off, n is at least the
  // buffer size, so later parts are skipped instead of written past the end.
  auto append = [&](const char* format, auto value) {
    if (n >= 0 && n < (int)sizeof(line)) n += snprintf(line + n, sizeof(line) - n, format, value);
  };
  if (info->exposure_time) {
    // Exposures up to half a second print as a rounded fraction, so 0.004 s gives 1/250; longer
    // ones print as seconds with one decimal.
    if (info->exposure_time <= 0.5f)
      append(" (1/%d)", ToInt(0.5 + 1 / info->exposure_time));
    else
      append(" (%1.1f)", (double)info->exposure_time);
  }
  if (info->aperture_fnumber) append(" f/%3.1f", (double)info->aperture_fnumber);
  if (info->focal_length_35mm) append(" f(35)=%dmm", info->focal_length_35mm);
  // Bit 0 of a non-negative flash value prints the flash mark.
  if (info->flash_used >= 0 && (info->flash_used & 1)) append("%s", " (flash)");
  if (!info->is_color) append("%s", " (bw)");
  GlobalTasks::GlobalPrintFormated("%s\r\n", line);
}

int Exif2tm(struct tm* time_out, const char* text) {
  memset(time_out, 0, sizeof(*time_out));
  int count = sscanf(text, "%d%*c%d%*c%d%*c%d:%d:%d", &time_out->tm_year, &time_out->tm_mon, &time_out->tm_mday,
                     &time_out->tm_hour, &time_out->tm_min, &time_out->tm_sec);
  if (count < 6) return 0;
  time_out->tm_mon -= 1;
  time_out->tm_year -= 1900;
  // tm_isdst -1 leaves daylight saving for mktime to work out.
  time_out->tm_wday = -1;
  time_out->tm_isdst = -1;
  return 1;
}

void ErrFatal(const char* message) {
  GlobalTasks::GlobalPrintFormated("ERROR: %s\r\n", message ? message : "");
  exit(1);
}

void ErrNonfatal(const char*, int, int) {}
