// PLY point files: the writer of sparse and dense points and the reader of
// dense points.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "modelio/ModelFileText.h"

namespace {

const int kRecordBytes = 31;

// Emits the float's IEEE bits low byte first, so the output is little-endian whatever the host
// byte order.
void PutFloat(unsigned char* out, float value) {
  uint32_t bits;
  memcpy(&bits, &value, 4);
  for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(bits >> (8 * k));
}

// Same low-byte-first layout as PutFloat, for a two's-complement 32-bit integer.
void PutInt(unsigned char* out, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(bits >> (8 * k));
}

// Reads n bytes (1, 2, 4 or 8) of the given byte order as an unsigned value.
uint64_t GetBits(const unsigned char* in, int n, bool big_endian) {
  uint64_t v = 0;
  for (int k = 0; k < n; ++k) {
    // Big-endian puts the first byte highest: bytes 01 02 with n=2 give 0x0102, and little-endian
    // gives 0x0201.
    const int shift = 8 * (big_endian ? n - 1 - k : k);
    v |= uint64_t(in[k]) << shift;
  }
  return v;
}

// n is 4 or 8 here, since only float and double properties get real roles; a double is narrowed to
// float.
float GetReal(const unsigned char* in, int n, bool big_endian) {
  const uint64_t bits = GetBits(in, n, big_endian);
  if (n == 8) {
    double d;
    memcpy(&d, &bits, 8);
    return static_cast<float>(d);
  }
  const uint32_t b32 = static_cast<uint32_t>(bits);
  float f;
  memcpy(&f, &b32, 4);
  return f;
}

// The order is relied on: kX+k, kNX+k and kRed+k index the axes and channels, and kUnknown+1 sizes
// the per-role arrays.
enum Role { kX, kY, kZ, kNX, kNY, kNZ, kRed, kGreen, kBlue, kPsz, kUnknown };

struct Property {
  Role role;
  // Bytes this property occupies in a binary record; unknown properties still advance the offset
  // by it.
  int size;
};

}  // namespace

// Writes the model to a PLY file, as dense patches when dense is nonzero or otherwise as sparse
// tracks, and returns 0 without writing when the chosen list is empty or the file write fails.
// Both record layouts are kRecordBytes long. Sparse is position 0-11, colour 12-14, camera count
// 15-18 and direction 19-30. Dense is position 0-11, normal 12-23, colour 24-26 and psz 27-30.
int NViewMatcher::ModelNV::SavePLY(const char* path, int dense, int binary) {
  if (dense ? patches.empty() : track_list.empty()) return 0;
  const int n = dense ? static_cast<int>(patches.size()) : GetValidPointCount(2);
  GlobalTasks::GlobalPrintFormated("Save %s ...", path);
  // A second element of per-point camera lists is written only for dense output with the workspace
  // option on and some camera indices stored.
  const bool lists = dense && workspace->param_write_cameras_in_ply && !patch_cameras.empty();

  std::ostringstream out;
  // The classic locale keeps '.' as the decimal point in ASCII numbers and the header, whatever
  // the global locale is.
  out.imbue(std::locale::classic());
  out << "ply\n" << (binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n");
  out << "element vertex " << n << "\n";
  out << "property float x\nproperty float y\nproperty float z\n";
  if (dense) out << "property float nx\nproperty float ny\nproperty float nz\n";
  out << "property uchar diffuse_red\nproperty uchar diffuse_green\nproperty uchar diffuse_blue\n";
  if (!dense) {
    out << "property int32 number_of_camera_sees_this_point\n"
           "property float kvrn_cnx\nproperty float kvrn_cny\nproperty float kvrn_cnz\n";
  } else {
    out << "property float psz\n";
    // The cameras element repeats n, so each vertex pairs with one list by position; LoadPLY
    // accepts the lists only when both counts match.
    if (lists) out << "element cameras " << n << "\nproperty list uchar ushort camera_index\n";
  }
  out << "end_header\n";
  // Twelve significant digits in ASCII output; the casts to double below make floats print through
  // this precision.
  out.precision(12);

  unsigned char record[kRecordBytes];
  if (!dense) {
    // Tracks are scanned from index 1, and the bound is clamped so track_count can never read past
    // track_list.
    const int last = std::min(track_count, static_cast<int>(track_list.size()));
    for (int t = 1; t < last; ++t) {
      const NVTrack& track = track_list[t];
      if (track.state < 2) continue;
      double dir[3];
      const int seen = GetCameraSeeingPoint(t, dir);
      if (binary) {
        for (int k = 0; k < 3; ++k) PutFloat(record + 4 * k, static_cast<float>(track.position[k]));
        for (int k = 0; k < 3; ++k) record[12 + k] = track.color[k];
        PutInt(record + 15, seen);
        for (int k = 0; k < 3; ++k) PutFloat(record + 19 + 4 * k, static_cast<float>(dir[k]));
        out.write(reinterpret_cast<const char*>(record), kRecordBytes);
      } else {
        // Colour bytes are cast to int so they print as numbers, not characters.
        out << track.position[0] << ' ' << track.position[1] << ' ' << track.position[2] << ' '
            << int(track.color[0]) << ' ' << int(track.color[1]) << ' ' << int(track.color[2]) << ' ' << seen << ' '
            << dir[0] << ' ' << dir[1] << ' ' << dir[2] << "\n";
      }
    }
  } else {
    for (const DensePatch& p : patches) {
      if (binary) {
        for (int k = 0; k < 3; ++k) PutFloat(record + 4 * k, p.position[k]);
        for (int k = 0; k < 3; ++k) PutFloat(record + 12 + 4 * k, p.normal[k]);
        for (int k = 0; k < 3; ++k) record[24 + k] = p.color[k];
        PutFloat(record + 27, p.size);
        out.write(reinterpret_cast<const char*>(record), kRecordBytes);
      } else {
        out << double(p.position[0]) << ' ' << double(p.position[1]) << ' ' << double(p.position[2]) << ' '
            << double(p.normal[0]) << ' ' << double(p.normal[1]) << ' ' << double(p.normal[2]) << ' '
            << int(p.color[0]) << ' ' << int(p.color[1]) << ' ' << int(p.color[2]) << ' ' << double(p.size)
            << "\n";
      }
    }
  }

  bool truncated = false;
  if (lists) {
    const int total = static_cast<int>(patch_cameras.size());
    for (size_t k = 0; k < patches.size(); ++k) {
      // Patch k owns patch_cameras[first_camera of k, first_camera of k+1), and the last patch
      // owns everything to the end; first_camera 3 then 7 gives count 4. Clamping keeps begin and
      // end inside the array with end >= begin.
      const int begin = std::clamp(patches[k].first_camera, 0, total);
      const int end = k + 1 < patches.size() ? std::clamp(patches[k + 1].first_camera, begin, total) : total;
      const int count = end - begin;
      if (binary) {
        // The binary list count is declared uchar, so at most 255 indices are written and the rest
        // are dropped with a warning; ASCII writes the full count.
        const int c = std::min(count, 255);
        truncated = truncated || count > 255;
        out.put(static_cast<char>(c));
        for (int i = 0; i < c; ++i) {
          const unsigned short v = patch_cameras[begin + i];
          // Each index is written as a ushort, low byte first, to match the little-endian format.
          out.put(static_cast<char>(v & 0xff));
          out.put(static_cast<char>(v >> 8));
        }
      } else {
        out << count;
        for (int i = 0; i < count; ++i) out << ' ' << patch_cameras[begin + i];
        out << "\n";
      }
    }
  }
  // The whole file is built in memory and written in one call, so a failed write returns 0 before
  // "done" is printed.
  const std::string text = out.str();
  if (!GlobalUtil::WriteWholeFile(path, text.data(), text.size())) return 0;
  GlobalTasks::GlobalPrintFormated("done\r\n");
  if (truncated) GlobalTasks::GlobalPrintFormated("WARNING: camera list truncated to 255\r\n");
  // The model transform is saved as well, passing it this same path.
  model_transform.SaveTransformAsALN(path);
  return 1;
}

// Appends the dense points of a PLY file to patches, and their camera lists to patch_cameras when
// present. It returns 0 for a malformed header and 1 otherwise, even when fewer vertices than
// declared could be read.
int NViewMatcher::ModelNV::LoadPLY(const char* path) {
  // The file is opened in binary mode so a binary body's bytes reach the decoder untranslated.
  std::ifstream in(path, std::ios::binary);
  in.imbue(std::locale::classic());
  std::string word;
  if (!(in >> word) || word != "ply") return 0;

  int format = -1;  // 0 ascii, 1 little-endian, 2 big-endian
  long long vertex_count = 0, camera_count_declared = -1;
  enum { kOther, kVertex, kCameras } element = kOther;
  bool list_line_ok = false;
  std::vector<Property> props;
  std::string line;
  bool header_ended = false;
  while (in >> word) {
    if (word == "end_header") {
      header_ended = true;
      break;
    }
    // Comment lines are skipped whole, since their words could otherwise be taken for keywords.
    if (word == "comment" || word == "obj_info") {
      std::getline(in, line);
    } else if (word == "format") {
      std::string version;
      in >> word >> version;
      if (word == "ascii") format = 0;
      else if (word == "binary_little_endian") format = 1;
      else if (word == "binary_big_endian") format = 2;
      else return 0;
    } else if (word == "element") {
      long long count = 0;
      in >> word >> count;
      // A negative or unreadable element count rejects the file.
      if (!in || count < 0) return 0;
      element = kOther;
      if (word == "vertex") {
        element = kVertex;
        vertex_count = count;
      } else if (word == "cameras") {
        element = kCameras;
        camera_count_declared = count;
      }
    } else if (word == "property") {
      if (element != kVertex) {
        std::getline(in, line);
        // The list is trusted only if it is declared as a uchar count of ushort camera_index
        // values, the layout SavePLY writes.
        if (element == kCameras) list_line_ok = line.find("uchar ushort camera_index") != std::string::npos;
        continue;
      }
      std::string type, pname;
      in >> type >> pname;
      int size = 0;
      bool real = false, byte = false;
      if (type == "float" || type == "float32") size = 4, real = true;
      else if (type == "double") size = 8, real = true;
      else if (type == "uchar" || type == "uint8") size = 1, byte = true;
      else if (type == "int" || type == "int32") size = 4;
      else return 0;
      Role role = kUnknown;
      if (real) {
        const char* names[] = {"x", "y", "z", "nx", "ny", "nz"};
        for (int k = 0; k < 6; ++k)
          if (pname == names[k]) role = static_cast<Role>(kX + k);
        if (pname == "psz") role = kPsz;
      } else if (byte) {
        // A lone intensity channel fills only red; green and blue are still required below.
        if (pname == "diffuse_red" || pname == "red" || pname == "intensity") role = kRed;
        else if (pname == "diffuse_green" || pname == "green") role = kGreen;
        else if (pname == "diffuse_blue" || pname == "blue") role = kBlue;
      }
      props.push_back({role, size});
    }
  }
  // found counts how often each role occurs and record sums the binary bytes per vertex; kUnknown
  // gets its own slot.
  int found[kUnknown + 1] = {};
  int record = 0;
  for (const Property& p : props) {
    ++found[p.role];
    record += p.size;
  }
  // Without its end the header has eaten the body, and the stream can no
  // longer bound the declared counts.
  if (format < 0 || !header_ended) return 0;
  // Position and colour must each appear exactly once; normals are optional and stay zero.
  for (Role r : {kX, kY, kZ, kRed, kGreen, kBlue}) {
    if (found[r] != 1) return 0;
  }
  const int psz_count = found[kPsz];
  const bool lists = list_line_ok && camera_count_declared == vertex_count;
  const char* file_name = GlobalUtil::GetFileName(path);

  // The header's counts are bounded by what the file holds.
  if (format > 0 && in.peek() == '\n') in.get();
  const long long remaining = korv_modelio::RemainingBytes(in);
  long long readable = vertex_count;
  // Counts are capped by the bytes left: 1000 remaining bytes with 31-byte records allow at most
  // 32 vertices. ASCII is capped at remaining/2+1, so 9 bytes allow 5.
  if (format > 0) readable = std::min(vertex_count, remaining / std::max(record, 1));
  else readable = std::min(vertex_count, remaining / 2 + 1);
  GlobalTasks::GlobalPrintFormated("Loading %s, %d vertices%s...\r\n", file_name, static_cast<int>(vertex_count),
                                   lists ? "+" : " ");

  std::vector<DensePatch> added;
  std::vector<unsigned short> cameras;
  // Only indices below camera_count() are kept; the rest are counted in dropped.
  const int limit = camera_count();
  int dropped = 0;
  auto add_camera = [&](long long v) {
    // Entries name positions in the model's camera list.
    if (v >= 0 && v < limit)
      cameras.push_back(static_cast<unsigned short>(v));
    else
      ++dropped;
  };
  // New patches' offsets start after the existing patch_cameras, because the lists are appended to
  // it.
  const size_t base = patch_cameras.size();
  if (format > 0) {
    const bool big = format == 2;
    // The buffer is sized from the capped count, so a huge declared vertex count cannot force a
    // huge allocation.
    std::vector<unsigned char> data(static_cast<size_t>(readable) * record);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    added.resize(static_cast<size_t>(readable));
    for (long long i = 0; i < readable; ++i) {
      DensePatch& p = added[i];
      memset(&p, 0, sizeof(p));
      const unsigned char* r = data.data() + i * record;
      // Properties are decoded in header order, and r advances by each property's size, including
      // unknown ones.
      for (const Property& q : props) {
        if (q.role <= kZ) p.position[q.role - kX] = GetReal(r, q.size, big);
        else if (q.role <= kNZ) p.normal[q.role - kNX] = GetReal(r, q.size, big);
        else if (q.role == kRed || q.role == kGreen || q.role == kBlue) p.color[q.role - kRed] = r[0];
        else if (q.role == kPsz && psz_count == 1 && q.size == 4) p.size = GetReal(r, 4, big);
        r += q.size;
      }
      // Until a list is read every patch points at base, which is an empty list.
      p.first_camera = static_cast<int>(base);
    }
    if (lists) {
      // Holds the largest list a uchar count can declare, 255 two-byte indices.
      unsigned char buffer[2 * 255];
      for (long long i = 0; i < readable; ++i) {
        added[i].first_camera = static_cast<int>(base + cameras.size());
        const int c = in.get();
        // A missing count or a short read ends list reading; the rest are fixed up after both
        // branches.
        if (c == EOF || !in.read(reinterpret_cast<char*>(buffer), 2 * c)) break;
        for (int k = 0; k < c; ++k) add_camera(static_cast<long long>(GetBits(buffer + 2 * k, 2, big)));
      }
    }
  } else {
    // psz is kept only when exactly ten properties are declared, so it is ignored alongside any
    // extra properties.
    const bool keep_psz = psz_count == 1 && props.size() == 10;
    for (long long i = 0; i < readable; ++i) {
      // Values are stored by role, so header order does not matter; unknown properties all land in
      // the kUnknown slot.
      double values[kUnknown + 1] = {};
      for (const Property& q : props) {
        double v;
        if (!(in >> v)) break;
        values[q.role] = v;
      }
      // A vertex with any unparsable value is discarded, and reading stops there.
      if (!in) break;
      DensePatch p;
      memset(&p, 0, sizeof(p));
      for (int k = 0; k < 3; ++k) {
        p.position[k] = static_cast<float>(values[kX + k]);
        p.normal[k] = static_cast<float>(values[kNX + k]);
        p.color[k] = static_cast<unsigned char>(static_cast<int>(values[kRed + k]));
      }
      if (keep_psz) p.size = static_cast<float>(values[kPsz]);
      p.first_camera = static_cast<int>(base);
      added.push_back(p);
    }
    if (lists && in) {
      for (DensePatch& p : added) {
        p.first_camera = static_cast<int>(base + cameras.size());
        long long c = 0;
        // A negative count, or one larger than the bytes that were left, ends list reading.
        if (!(in >> c) || c < 0 || c > remaining) break;
        for (long long k = 0; k < c; ++k) {
          long long v;
          if (!(in >> v)) break;
          add_camera(v);
        }
        if (!in) break;
      }
    }
  }
  // Points whose list was never reached get an empty one at the end.
  bool reached_end = false;
  // Offsets of read lists never decrease, so a patch whose first_camera drops below its
  // predecessor's marks where reading stopped. With base 0, lists of 3 and then nothing give
  // offsets 0, 3, 0, and the third becomes cameras.size(), an empty list at the end.
  for (size_t i = 1; i < added.size(); ++i) {
    if (added[i].first_camera < added[i - 1].first_camera) reached_end = true;
    if (reached_end) added[i].first_camera = static_cast<int>(base + cameras.size());
  }
  if (static_cast<long long>(added.size()) < vertex_count) {
    GlobalTasks::GlobalPrintFormated("WARNING: %s holds %d of its %d vertices\r\n", file_name,
                                     static_cast<int>(added.size()), static_cast<int>(vertex_count));
  }
  if (dropped) GlobalTasks::GlobalPrintFormated("WARNING: %d camera indices out of range dropped\r\n", dropped);
  {
    // first_camera values were computed from base, so both vectors are extended together inside
    // the workspace lock.
    DataLock lock(workspace);
    patches.insert(patches.end(), added.begin(), added.end());
    patch_cameras.insert(patch_cameras.end(), cameras.begin(), cameras.end());
  }
  return 1;
}
