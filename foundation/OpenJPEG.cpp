// JPEG reading and writing of BitmapRGBI through libjpeg (API 62), with a data
// source of our own and the APP1 segments routed to the EXIF reader.
#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <jpeglib.h>

#include "foundation/BitmapRGBI.h"
#include "foundation/ProcessServices.h"
#include "foundation/exif.h"

namespace {

// Bytes read per refill in file mode, and the size of the thread's scratch buffer asked for under
// "jpeg".
const size_t kJpegBufferSize = 262144;

// pub must stay the first member: libjpeg holds a pointer to it, and the handlers cast that
// pointer back to the whole struct.
struct JpegErrorJump {
  jpeg_error_mgr pub;
  jmp_buf jump;
  const char* name;  // the file, for warnings
};

// Same layout rule as JpegErrorJump. A non-null file selects file mode; otherwise memory and
// memory_size describe a block handed to libjpeg in one piece, and memory_handed records that it
// has been.
struct JpegSource {
  jpeg_source_mgr pub;
  FILE* file;
  unsigned char* buffer;
  const unsigned char* memory;
  size_t memory_size;
  int memory_handed;
  // The fake end-of-image marker of memory mode: the caller's block is never
  // written.
  JOCTET eoi[2];
};

// libjpeg must not end the process on a damaged file: jump back to the
// reader, keeping libjpeg's reason for the caller's message.
void JPEG_error_exit(j_common_ptr cinfo) {
  JpegErrorJump* err = reinterpret_cast<JpegErrorJump*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  // The message is stored before the jump because the code at the jump target destroys cinfo.
  BitmapRGBI::SetReadFailure("%s", text);
  longjmp(err->jump, 1);
}

// A warning (a truncated or slightly damaged file that still decodes) goes
// to the log with the file's name, not to standard error.
void JPEG_output_message(j_common_ptr cinfo) {
  JpegErrorJump* err = reinterpret_cast<JpegErrorJump*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  BitmapRGBI::ReportReadWarning(err->name, text);
}

void JPEG_init_source(j_decompress_ptr) {}

void JPEG_term_source(j_decompress_ptr) {}

// A source that runs dry supplies an end-of-image marker, so a truncated file
// decodes to its end (libjpeg fills the rest and warns) and never suspends.
boolean JPEG_fill_input_buffer(j_decompress_ptr cinfo) {
  JpegSource* src = reinterpret_cast<JpegSource*>(cinfo->src);
  size_t count = 0;
  if (src->file) {
    count = fread(src->buffer, 1, kJpegBufferSize, src->file);
    if (count > 0) {
      src->pub.next_input_byte = src->buffer;
      src->pub.bytes_in_buffer = count;
      return TRUE;
    }
  } else if (!src->memory_handed) {
    src->memory_handed = 1;
    if (src->memory_size > 0) {
      src->pub.next_input_byte = src->memory;
      src->pub.bytes_in_buffer = src->memory_size;
      return TRUE;
    }
  }
  // Reached at end of file, on a read error, for an empty memory block, and on every call after
  // the block was handed out; eoi lives in the source struct so it stays valid while libjpeg reads
  // it.
  src->eoi[0] = 0xFF;
  src->eoi[1] = JPEG_EOI;
  src->pub.next_input_byte = src->eoi;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

void JPEG_skip_input_data(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  JpegSource* src = reinterpret_cast<JpegSource*>(cinfo->src);
  // Whole buffers are dropped and refilled until the rest fits: with 100 bytes buffered and count
  // 250, 100 are dropped, a refill follows, and 150 of the new bytes are skipped.
  while (count > (long)src->pub.bytes_in_buffer) {
    count -= (long)src->pub.bytes_in_buffer;
    JPEG_fill_input_buffer(cinfo);
  }
  src->pub.next_input_byte += count;
  src->pub.bytes_in_buffer -= count;
}

// Hands every APP1 segment, in file order, to the EXIF reader and keeps the
// longest when asked to.
void RouteApp1Segments(j_decompress_ptr cinfo, ExifResult* result) {
  for (jpeg_saved_marker_ptr marker = cinfo->marker_list; marker; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    int size = (int)marker->data_length;
    cc_process_EXIF(marker->data, size, &result->focal_x, &result->focal_y, &result->exif_width,
                    &result->exif_height, result->gps);
    // kept_app1_length starts at 1 only when the caller wants the segment, so it doubles as that
    // request; a segment replaces the kept one only when strictly longer, so of segments of 30,
    // 500 and 500 bytes the first 500-byte one is kept.
    if (result->kept_app1_length > 0 && size > result->kept_app1_length) {
      delete[] result->kept_app1;
      result->kept_app1 = new unsigned char[size];
      memcpy(result->kept_app1, marker->data, size);
      result->kept_app1_length = size;
    }
  }
}

// dms holds degrees, minutes and seconds; the sign comes from the degrees alone, so {-12, 30, 0}
// gives -12.5.
double DegreesOf(const double* dms) {
  double value = std::fabs(dms[0]) + dms[1] / 60.0 + dms[2] / 3600.0;
  return std::signbit(dms[0]) ? -value : value;
}

}  // namespace

// With memory_size > 0, path is not a name but the start of memory_size bytes of JPEG data.
// new_bits 0 reads only the size; 8 gives grey, 24 RGB.
int BitmapRGBI::OpenJPEG(const char* path, int new_bits, double* exif, unsigned char** app1, int memory_size) {
  if (new_bits != 0 && new_bits != 8 && new_bits != 24) {
    SetReadFailure("unsupported bit depth %d", new_bits);
    return 0;
  }
  FILE* const file = memory_size <= 0 ? fopen(path, "rb") : nullptr;
  if (memory_size <= 0 && file == nullptr) {
    SetReadFailure("%s", strerror(errno));
    return 0;
  }
  struct stat info;
  if (file && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
    fclose(file);
    SetReadFailure("empty file");
    return 0;
  }

  // Everything the error jump needs lives outside the registers.
  struct ReadState {
    jpeg_decompress_struct cinfo;
    JpegErrorJump err;
    JpegSource src;
    ExifResult exif;
  };
  ReadState* state = new ReadState;
  memset(state, 0, sizeof(*state));
  state->exif.kept_app1_length = app1 ? 1 : 0;
  jpeg_decompress_struct* cinfo = &state->cinfo;
  int result = 0;

  cinfo->err = jpeg_std_error(&state->err.pub);
  state->err.pub.error_exit = JPEG_error_exit;
  state->err.pub.output_message = JPEG_output_message;
  state->err.name = file ? path : "JPEG data in memory";
  // Reached again through longjmp on any libjpeg error: frees everything and returns 0. *app1 is
  // not touched here, so a failure while decoding pixels leaves an already handed-out segment for
  // the caller to free.
  if (setjmp(state->err.jump)) {
    jpeg_destroy_decompress(cinfo);
    delete[] state->exif.kept_app1;
    delete state;
    if (file) fclose(file);
    return 0;
  }
  jpeg_create_decompress(cinfo);

  state->src.pub.init_source = JPEG_init_source;
  state->src.pub.fill_input_buffer = JPEG_fill_input_buffer;
  state->src.pub.skip_input_data = JPEG_skip_input_data;
  state->src.pub.resync_to_restart = jpeg_resync_to_restart;
  state->src.pub.term_source = JPEG_term_source;
  state->src.file = file;
  if (file) {
    // The buffer is this thread's "jpeg" scratch, so two file reads must not run interleaved on
    // one thread.
    state->src.buffer = static_cast<unsigned char*>(GetThreadLocalBuffer("jpeg", (int)kJpegBufferSize));
  } else {
    state->src.memory = reinterpret_cast<const unsigned char*>(path);
    state->src.memory_size = (size_t)memory_size;
  }
  cinfo->src = &state->src.pub;
  // 0xFFFF is the most a marker segment can hold, so every APP1 segment is saved whole.
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);

  if (jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK) {
    RouteApp1Segments(cinfo, &state->exif);
    if (exif) {
      const ExifResult& r = state->exif;
      exif[0] = 0;
      // Focal values of 0.5 or less count as absent. Otherwise the focal length is rescaled from
      // the EXIF dimensions to the decoded ones and averaged: a 4000×3000 image with EXIF size
      // 2000×1500 and focal 1000 on both axes gives (2000 + 2000) / 2 = 2000.
      if (r.exif_width > 0 && r.exif_height > 0 && r.focal_x > 0.5 && r.focal_y > 0.5)
        exif[0] = (cinfo->image_width * r.focal_x / r.exif_width + cinfo->image_height * r.focal_y / r.exif_height) * 0.5;
      // gps[0..2] and gps[3..5] are degree, minute, second triples; gps[6] is copied as it stands.
      exif[1] = DegreesOf(r.gps);
      exif[2] = DegreesOf(r.gps + 3);
      exif[3] = r.gps[6];
    }
  }
  if (app1) {
    *app1 = nullptr;
    if (state->exif.kept_app1) {
      // Hand the segment out with its length field, as SaveJPEG takes it.
      int size = state->exif.kept_app1_length;
      // The two-byte big-endian length counts itself: 100 data bytes give 102, stored as 0x00,
      // 0x66. The segment is allocated with new[] and freed by the caller.
      unsigned char* segment = new unsigned char[size + 2];
      segment[0] = (unsigned char)((size + 2) >> 8);
      segment[1] = (unsigned char)((size + 2) & 0xFF);
      memcpy(segment + 2, state->exif.kept_app1, size);
      *app1 = segment;
    }
  }

  const long long channels = new_bits / 8;
  if (new_bits == 0) {
    ResizeBitmap((int)cinfo->image_width, (int)cinfo->image_height, 0);
    result = 1;
  } else if ((long long)cinfo->image_width * cinfo->image_height * channels > kMaxRasterBytes) {
    SetReadFailure("image too large (%u x %u)", cinfo->image_width, cinfo->image_height);
  } else {
    jpeg_start_decompress(cinfo);
    const int components = cinfo->output_components;
    if (components != 1 && components != 3) {
      SetReadFailure("unsupported colour layout (%d components)", components);
    } else if (!ResizeBitmap((int)cinfo->output_width, (int)cinfo->output_height, new_bits) || !pixels) {
      SetReadFailure("out of memory for %u x %u pixels", cinfo->output_width, cinfo->output_height);
    } else {
      JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                     cinfo->output_width * components, 1);
      const size_t out_stride = (size_t)width * channels;
      while (cinfo->output_scanline < cinfo->output_height) {
        unsigned char* out = pixels + (size_t)cinfo->output_scanline * out_stride;
        jpeg_read_scanlines(cinfo, row, 1);
        const unsigned char* in = row[0];
        if (components == 1 && new_bits == 24) {
          for (int x = 0; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
        } else if (components == 3 && new_bits == 8) {
          for (int x = 0; x < width; ++x) out[x] = BitmapGreyValue(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
        } else {
          // Components and channels agree here (1 with 8 bits, 3 with 24), so the row copies
          // straight across.
          memcpy(out, in, out_stride);
        }
      }
      jpeg_finish_decompress(cinfo);
      result = 1;
    }
  }
  jpeg_destroy_decompress(cinfo);
  delete[] state->exif.kept_app1;
  delete state;
  if (file) fclose(file);
  return result;
}

int BitmapRGBI::SaveJPEG(const char* path, int quality, const unsigned char* app1) {
  if (pixels == nullptr || (bits != 8 && bits != 24) || width < 1 || height < 1) return 0;
  std::string temp_path;
  // The JPEG is written to a temporary file beside path and handed to FinishTempFile with 1 on
  // success or 0 after an error.
  FILE* file = OpenTempBeside(path, temp_path);
  if (file == nullptr) return 0;

  struct WriteState {
    jpeg_compress_struct cinfo;
    JpegErrorJump err;
  };
  WriteState* state = new WriteState;
  memset(state, 0, sizeof(*state));
  jpeg_compress_struct* cinfo = &state->cinfo;
  cinfo->err = jpeg_std_error(&state->err.pub);
  state->err.pub.error_exit = JPEG_error_exit;
  if (setjmp(state->err.jump)) {
    jpeg_destroy_compress(cinfo);
    delete state;
    FinishTempFile(file, temp_path, path, 0);
    return 0;
  }
  jpeg_create_compress(cinfo);
  jpeg_stdio_dest(cinfo, file);
  cinfo->image_width = (JDIMENSION)width;
  cinfo->image_height = (JDIMENSION)height;
  cinfo->input_components = bits == 24 ? 3 : 1;
  cinfo->in_color_space = bits == 24 ? JCS_RGB : JCS_GRAYSCALE;
  // jpeg_set_defaults reads in_color_space, so it must follow the colour settings; TRUE in
  // jpeg_set_quality keeps the tables baseline-compatible.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  if (app1) {
    // The marker must be written after jpeg_start_compress and before the first scanline. The
    // length field, built as OpenJPEG builds it, counts its own two bytes, so only length - 2
    // bytes follow; a field below 2 writes nothing.
    unsigned length = ((unsigned)app1[0] << 8) | app1[1];
    if (length >= 2) jpeg_write_marker(cinfo, JPEG_APP0 + 1, app1 + 2, length - 2);
  }
  const size_t stride = (size_t)width * (bits / 8);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = pixels + (size_t)cinfo->next_scanline * stride;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  delete state;
  return FinishTempFile(file, temp_path, path, 1);
}
