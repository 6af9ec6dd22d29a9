#ifndef KORV_FOUNDATION_BASICIMAGE_H_
#define KORV_FOUNDATION_BASICIMAGE_H_

#include <pthread.h>

#include <string>

#include "foundation/BitmapRGBI.h"
#include "foundation/FeaturePoints.h"
#include "foundation/PhotoINFO.h"

class BasicImage;
class GLContext;

// What the photo record needs of the views. Installed by the views at
// start-up (BasicImage::__ViewHooks); null in batch runs, and then the
// record does no GL work at all.
class BasicImageViewHooks {
 public:
  virtual ~BasicImageViewHooks() {}
  // Makes the context current under its recursive lock unless it is already
  // current on the calling thread. 1 when it took the lock (LeaveContext must
  // follow on this thread), 0 when it held nothing.
  virtual int EnterContext(GLContext* context) = 0;
  virtual void LeaveContext(GLContext* context) = 0;
  // Takes and releases the context's recursive lock without making it
  // current: the data lock of the workspace the context draws.
  virtual void LockContext(GLContext* context) = 0;
  virtual void UnlockContext(GLContext* context) = 0;
  // Builds or refreshes the thumbnail texture from the pixels.
  virtual void CreateThumbnail(BasicImage& photo) = 0;
  // Deletes the photo's texture, thumbnail texture and glyph list; the
  // context is current.
  virtual void DeleteGLObjects(BasicImage& photo) = 0;
};

// The record of one photo: its features (the polymorphic primary base), its
// pixels, its size, focal length and GPS position, and its place on disk,
// from which the feature-file and match-file paths are derived.
//
// States: initial (empty path), header-only (size and EXIF known, bitmap bits
// 0, locations loaded, descriptors on disk), pixel-loaded (thumbnail made,
// colours sampled); releasing the pixels returns to header-only. A title
// that is empty marks an emptied slot, one beginning with '?' a placeholder
// and one beginning with '*' a virtual photo: none of these is ever loaded
// from disk or given features.
//
// Threads. A workspace photo is drawn by its view's paint thread while task
// threads, photo workers and the GUI thread load, read and free its data.
// Two locks divide it:
// - The pixels (the bitmap's buffer, bits, size and changed flag) and
//   `pinned` belong to the photo's own mutex (PhotoLock below), which stays
//   the same mutex whatever happens to the title. Every thread reads,
//   uploads, samples and frees them holding it, and every path that fills
//   the record hands the pixels over under it. GetPixelData takes no lock:
//   its caller holds the mutex (the views' texture and thumbnail code, the
//   export workers), so whoever waits for the mutex meanwhile waits for
//   that decode. GetPixelMatrix, ComputeColorData, ReadPixelDataAhead,
//   UpdateVisualData and the readers decode into a bitmap of their own with
//   no lock held and hand it over under the mutex; SafeReleasePixelData
//   takes it too. A thread that sets `pinned` under the mutex may read the
//   pixels without it until it clears the flag, under the mutex again:
//   pinned pixels are neither freed nor reloaded.
// - The feature set (locations, count and the colours in them) belongs to
//   the view's data lock, the recursive lock of `gl_context` that the paint
//   thread holds for each frame: it is replaced and recoloured only under
//   that lock (detection and file reads fill a store of their own, which is
//   handed over there), and every painter reads it under it. Batch photos
//   have no view and take no such lock. `color_state` changes under both
//   locks and is read under either. Descriptors are never drawn; their
//   loading takes the named mutex (getDescriptorData).
// - The GL names, texture fields, `load_visual` and the paint mark belong
//   to the view's data lock too (GL objects change with the context
//   current). Path, title, extension and the photo's size change under
//   both locks (the readers, reset and the virtual photo take them).
// Lock order: the view's context lock before the photo's mutex; one photo
// mutex at a time.
class BasicImage : public FeatureData, public BitmapRGBI, public PhotoINFO {
 public:
  enum { kPathMax = 4096 };

  // The photo's own mutex for a scope: the pixels' lock. Blocks while
  // another thread holds it. Counted by NamedMutexesHeld.
  class PhotoLock {
   public:
    explicit PhotoLock(const BasicImage& photo);
    ~PhotoLock();
    PhotoLock(const PhotoLock&) = delete;
    PhotoLock& operator=(const PhotoLock&) = delete;

   private:
    pthread_mutex_t* mutex_;
  };

  unsigned short* preemptive_descriptors;  // scratch of preemptive matching, not owned
  // Canonical photo path without extension: the '.' before the extension is
  // a terminating zero and the extension's characters follow it.
  char path[kPathMax];
  char* extension;  // inside path; "" when there is none
  char* title;      // inside path: the file name without extension
  GLContext* gl_context;  // the drawing view's context, not owned; null in batch runs
  // GL names owned by the views (0 = none).
  int texture;
  int thumbnail_texture;
  int glyph_list;
  int index;  // slot in the workspace's image list; -1 until set
  short load_visual;  // 1: pixels and thumbnail may be loaded for display
  // Full texture: reduction against the photo (1, 2, 4 ...) and the sizes
  // its texture coordinates are taken against (the photo's sides rounded up
  // to powers of two, 65536 and more for panoramas).
  int texture_scale;
  int texture_width;
  int texture_height;
  unsigned char pinned;  // 1: no image file; pixels never reloaded nor released
  unsigned char undistorted_drawn;  // painters' mark
  unsigned char color_state;  // 0 not set, 1 from the feature file, 2 sampled from the pixels

  // Null in batch runs.
  static BasicImageViewHooks* __ViewHooks;

  explicit BasicImage(GLContext* context = nullptr, float* focal_ratio = nullptr);
  virtual ~BasicImage();

  // Back to the state of an emptied slot: no path, features, pixels, size or
  // focal length; both changed flags set; load_visual 1.
  void ResetBasicImage();
  // Forgets the three GL names without deleting them: the context that
  // held them is gone.
  void ResetGL() { texture = thumbnail_texture = glyph_list = 0; }

  // ---- Paths and names (BasicImage.cpp)

  virtual std::string GetMatchFilePath();
  // The feature file of the photo file name: its image extension (gif, jpg,
  // pgm, ppm, bmp) replaced by ".sift", or ".sift" appended. The name is a
  // path on disk, taken as it is: a folder may hold '"' or '\'. 0 when it
  // does not fit.
  virtual int FillSiftPath(const char* name, char* out);
  // The name (".jpg" added unless it has an image extension) resolved with
  // realpath, taken as it is; null when the file does not exist.
  virtual char* FillPhotoPath(const char* name, char* out);
  // A word of an image list or model file: converted in place ('\' -> '/',
  // '"' -> ' '); out = its feature path. A name without an image extension
  // gets ".jpg" appended in the caller's buffer. 0 when a result would not
  // fit. Only the word is converted: the folder of the file it is read from
  // is joined to both afterwards.
  virtual int FillComboPath(char* name, char* out);
  virtual int IsUsingPatternedLocation() { return 0; }

  // "path.extension" into out; its length, 0 when path is empty.
  int GetFullPhotoPath(char* out) const;
  // 1 when full_path (with extension) names this photo; 0 when path is empty.
  int CompareFilePath(const char* full_path) const;
  int CheckSamePhoto(const BasicImage& other) const;
  // Display name: a title of up to 10 characters, else its first 3, "..",
  // and its last 5.
  const char* getShortName();

  // ---- Loading (BasicImageLoad.cpp)

  // Loads the photo file; bits 0 reads the header only. A ".sift" or ".mser"
  // name loads the JPEG of the same title. 1 on success; on failure an
  // "ERROR: " line names the file and why, and path, title and extension
  // are unchanged.
  int LoadImagePathEX(const char* name, int bits);
  // LoadImagePathEX in two steps, so that a photo can be read on another
  // thread and reported in order: ReadImagePath prints nothing but the
  // decoder's warnings (see BitmapRGBI::KeepReadWarnings), ReportImagePath
  // prints the photo's size and focal length lines.
  int ReadImagePath(const char* name, int bits);
  void ReportImagePath();
  // The "ERROR: " line of a photo that ReadImagePath could not read.
  static void ReportUnreadable(const char* name);
  // A list position ("%d: ") that the calling thread's next photo report
  // begins with; -1 for none. An unreadable photo's error line drops it, so
  // that the line starts with "ERROR: ".
  static void SetReportNumber(int number);
  // While set on a thread, a photo file that does not exist gets no error
  // line: a model's cameras may name photos that are not there, and they
  // become virtual photos by design.
  static void SetQuietWhenMissing(int quiet);
  // Single-image view: reset, read the feature file's locations, load the
  // photo, and detect features when the file gave none.
  int LoadImageEZ(const char* name, int bits);
  // The pixels, read again at 24 bits when absent (not for pinned photos or
  // an empty title). Takes no lock: the caller holds the photo's PhotoLock.
  unsigned char* GetPixelData();
  // Reads the pixels of a JPEG photo ahead of GetPixelData, decoding with no
  // lock held, printing nothing but the decoder's warnings: a photo
  // that cannot be read is left as it was for GetPixelData to report. 1 when
  // the pixels are there.
  int ReadPixelDataAhead();
  // Releases the pixels under the photo's named mutex, unless pinned.
  void SafeReleasePixelData();
  // For a header-only photo: load pixels and thumbnail, sample colours, drop
  // the pixels again. Decodes with no lock held; the thumbnail is made with
  // the view's context current, under the photo's mutex.
  void UpdateVisualData();
  // A photo without an image file; pinned for life.
  void SetVirtualImage(const char* name);
  // A camera without its photo: SetVirtualImage, the focal length (trusted)
  // and a size without pixels, in one step under both locks.
  void SetVirtualCamera(const char* name, float focal, int width, int height);
  int LoadMemImage(const char* name, int width, int height, int bits, const unsigned char* pixels);
  // Adopts rgb (new[]) as the pixels, optionally detecting features first.
  int SetMaskedImage(unsigned char* rgb, int width, int height, const unsigned char* mask, int detect,
                     int normalise);

  // Grey image for detection, (R*19595 + G*38470 + B*7471 + 32768) >> 16,
  // read under the photo's named mutex (the pixels are loaded when absent).
  // 1, or 0 without 8- or 24-bit pixels.
  int GetPixelMatrix(Points<unsigned char>& out);
  // Grey with contrast normalisation; returns the factor applied (1 none).
  static float GetPixelMatrixN(const unsigned char* rgb, int width, int height, Points<unsigned char>& out);

  // ---- Features of the photo (BasicImageFeatures.cpp)

  // Detects features (through FeatureDetectHook) on the photo loaded from
  // name, or on the loaded photo when name is null.
  void SetSIFT(const char* name = nullptr);
  void SetMSER(const char* name = nullptr);
  // Binds a photo to its feature file when the workspace adds it.
  void SetCombo(const char* photo, const char* feature_file, int bits);
  void SetComboT(const char* photo, const char* feature_file);
  // Detects and stores features of a real photo that has none; 1 when
  // detection ran to its end (not when the user break stopped it).
  int ValidateFeatureData();
  // Samples each feature's colour from the pixels and writes it into the
  // feature file. Neither the decode nor the write holds the view's data
  // lock; only the hand-over of the colours does.
  void ComputeColorData(int force);
  int CheckFileColorData();
  // Writes the feature file: whole when the descriptors are loaded, else
  // header and locations only. 1 written, 0 nothing to write or failure.
  int SaveDefaultSIFT();
  // The descriptors, first n (n <= 0 all) read from the feature file when
  // not loaded; null when there are none. Takes the photo's named mutex, so
  // matching workers sharing a photo read its file once.
  Points<unsigned char>* getDescriptorData(int n = 0);
  int SaveAsciiSIFT();
  using FeatureData::SaveDescriptorFile;
  using FeatureData::SaveLocationFile;
  int SaveDescriptorFile();
  int SaveLocationFile();
  using FeatureData::ExportSIFT;
  void ExportSIFT(FeatureData& out);
  void ExportMSER(FeatureData& out);
  // Describes one rectangle of the photo and prints its descriptor; 1 when
  // printed, else 0 with an ERROR line.
  int DescribeRECT(float corners[2][2]);

 private:
  // Where getShortName builds its text, so path is never written behind the
  // extension while another thread derives a file name from it.
  char short_name_[16];
  // PhotoLock's mutex.
  mutable pthread_mutex_t pixel_mutex_;
  // Splits a canonical path into path, title and extension; the same path
  // again leaves the text untouched. The caller holds both locks.
  int SetPhotoPath(const char* full_path);
  // SetVirtualImage's work; the caller holds both locks.
  void NameVirtualImage(const char* name);
  // Takes over fresh's raster, size and bits; the caller holds the photo's
  // mutex.
  void TakeBitmap(BitmapRGBI& fresh);
  // The pixels at 24 bits when absent, decoded with no lock held (not for
  // pinned photos or an unreal title), printing nothing but the decoder's
  // warnings. 1 when there are pixels.
  int ReadPixelsUnlocked();
  // ComputeColorData's work: samples into a buffer of its own under the
  // photo's mutex alone, stores the colours under both locks and writes the
  // feature file under none. header_only also samples a photo whose bits
  // are 0 (its pixels are read for the call).
  void SampleColours(int force, int header_only);
  // The view's data lock for a scope; nothing without a view.
  class ViewLock {
   public:
    explicit ViewLock(const BasicImage& photo);
    ~ViewLock();
    ViewLock(const ViewLock&) = delete;
    ViewLock& operator=(const ViewLock&) = delete;

   private:
    GLContext* context_;
  };
  // Makes found's features the photo's (found gets the old ones) under the
  // view's data lock, with the colours taken from the file when asked
  // (CheckFileColorData), else not set.
  void AdoptFeatures(FeatureData& found, int colours_from_file);
};

#endif  // KORV_FOUNDATION_BASICIMAGE_H_
