#ifndef KORV_FOUNDATION_EXIF_H_
#define KORV_FOUNDATION_EXIF_H_

#include <ctime>

// What the JPEG reader collects from the APP1 segments of one file. Zeroed
// before each read; lives beside libjpeg's record, never inside it.
struct ExifResult {
  double focal_x;  // focal length in pixels at the EXIF image size
  double focal_y;
  int exif_width;
  int exif_height;
  int kept_app1_length;  // 1 when the caller wants the segment kept, 0 otherwise
  unsigned char* kept_app1;  // payload after the length field (new[]), or null
  // Latitude d, m, s, longitude d, m, s, altitude in metres. The degrees carry
  // the hemisphere in their sign bit, so 0 degrees south is -0.0.
  double gps[7];
};

// Working record of one EXIF parse.
struct ExifImageInfo {
  int motorola_order;
  int exif_image_width;
  int exif_image_height;
  float focal_length;  // millimetres
  int focal_length_35mm;
  double focal_plane_x_res;  // pixels per focal-plane unit
  double focal_plane_y_res;
  double focal_plane_units;  // millimetres per unit
  float ccd_width;  // millimetres, derived
  int gps_valid;
  char gps_latitude_ref;
  char gps_longitude_ref;
  double gps[7];

  // Only for ShowConciseImageInfo.
  char camera_make[32];
  char camera_model[40];
  char date_time[20];
  int orientation;
  float exposure_time;
  float aperture_fnumber;
  int iso_equivalent;
  int flash_used;
  int is_color;
};

// Reads the EXIF payload of one APP1 segment (after its length field).
// Writes nothing and returns 0 when the payload is no EXIF data.
int cc_process_EXIF(const unsigned char* payload, int size, double* focal_x, double* focal_y,
                    int* exif_width, int* exif_height, double gps[7]);

// section starts with the segment's two length bytes: identifier at 2, TIFF
// header at 8. Returns 1 for EXIF data, 0 otherwise.
int process_EXIF(const unsigned char* section, unsigned int length, ExifImageInfo* info);

// Every read stays inside [offset_base, offset_base + exif_length).
void ProcessExifDir(const unsigned char* dir_start, const unsigned char* offset_base,
                    unsigned int exif_length, int nesting_level, ExifImageInfo* info);
void ProcessGpsInfo(const unsigned char* dir_start, int byte_count, const unsigned char* offset_base,
                    unsigned int exif_length, ExifImageInfo* info);

int Get16u(const void* bytes, int motorola_order);
int Get32s(const void* bytes, int motorola_order);
unsigned Get32u(const void* bytes, int motorola_order);
double ConvertAnyFormat(const void* value, int format, int motorola_order);

void ShowConciseImageInfo(const char* file_name, const ExifImageInfo* info);
// Calendar time of an EXIF date text ("2004:03:21 14:05:33"); 0 when it has
// fewer than six numbers.
int Exif2tm(struct tm* time_out, const char* text);

// Error hooks of the EXIF walker, which reports nothing itself: ErrFatal
// prints the message as an "ERROR: " line and ends the process with status
// 1; ErrNonfatal ignores it.
[[noreturn]] void ErrFatal(const char* message);
void ErrNonfatal(const char* message, int value1, int value2);

#endif  // KORV_FOUNDATION_EXIF_H_
