/*
 * Checks FeatureMatch's descriptor matchers against a scalar definition of matching. A set 1 row
 * matches the set 2 row with the largest byte dot product when that angle, acos(product / 512²),
 * is below max_distance and below max_ratio times the second-best angle; with mutual matching,
 * that column's best row must also be the same row. MakeScene builds seeded random descriptor
 * sets, and BruteForce derives the expected pairs from the full product matrix. Each test runs one
 * matcher route (cross-match, product matrix, MatrixUtil products or the library matcher) over
 * several thread counts and compares pair lists in order. Descriptor mirroring and degenerate
 * inputs are covered too.
 */
#include "matching/FeatureMatch.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Brinvex.h"
#include "geometry/MatrixUtil.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// Descriptor rows as the matchers take them, scaled to length about 512.
struct DescriptorSet {
  std::vector<std::vector<unsigned char>> bytes;
  // Pointers into bytes, and block holds the same rows back to back. Both are built only by
  // Finish, so any copy or edit of bytes needs Finish before use.
  std::vector<unsigned char*> rows;
  std::vector<unsigned char> block;  // contiguous copy for the library matcher

  // Scales v to length 512 and floors each entry, capping it at 255. Flooring keeps the length at
  // or below 512, so a product divided by 262144 stays at or near 1. v must have 128 entries and
  // not be all zero.
  void Add(const std::vector<double>& v) {
    double length = 0;
    for (double x : v) length += x * x;
    length = std::sqrt(length);
    std::vector<unsigned char> d(128);
    for (int j = 0; j < 128; ++j) d[j] = (unsigned char)std::min(255.0, std::floor(512 * v[j] / length));
    bytes.push_back(d);
  }
  void Finish() {
    rows.clear();
    block.clear();
    for (auto& d : bytes) {
      rows.push_back(d.data());
      block.insert(block.end(), d.begin(), d.end());
    }
  }
  int size() const { return int(bytes.size()); }
};

// Set 2 holds noisy copies of some of set 1's descriptors (in shuffled order)
// and unrelated ones, so that matches, near misses and ratio failures occur.
void MakeScene(unsigned seed, int m, int n, DescriptorSet& set1, DescriptorSet& set2) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::vector<std::vector<double>> base;
  for (int i = 0; i < m; ++i) {
    std::vector<double> v(128);
    // Cubing uniform values gives mostly small entries with a few large ones.
    for (double& x : v) x = std::pow(uniform(rng), 3);
    base.push_back(v);
    set1.Add(v);
  }
  std::vector<int> order(m);
  for (int i = 0; i < m; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int k = 0; k < n; ++k) {
    std::vector<double> v(128);
    // The first n*2/3 entries of set 2, and no more than m, are noisy copies of distinct shuffled
    // set 1 rows. For example, m = 1 and n = 5 give one copy and four unrelated rows, and n = 1
    // gives no copy.
    if (k < n * 2 / 3 && k < m) {
      // One noise amplitude per copy, from 0.02 to 0.42, applied as a centred offset and clamped
      // at zero, so copies range from near matches to ratio failures.
      const double noise = 0.02 + 0.4 * uniform(rng);
      v = base[order[k]];
      for (double& x : v) x = std::max(0.0, x + noise * (uniform(rng) - 0.5));
    } else {
      for (double& x : v) x = std::pow(uniform(rng), 3);
    }
    set2.Add(v);
  }
  set1.Finish();
  set2.Finish();
}

int Dot(const unsigned char* a, const unsigned char* b) {
  int s = 0;
  for (int j = 0; j < 128; ++j) s += int(a[j]) * int(b[j]);
  return s;
}

// The min keeps acos inside its domain. A missing second (0) counts as π/2. Example: a best angle
// of 0.5 and a second angle of 0.7 with ratio 0.8 give 0.5 < 0.56, so the match is accepted.
bool Accepted(int best, int second, double max_distance, double max_ratio) {
  const double t1 = std::acos(std::min(best / 262144.0, 1.0));
  const double t2 = std::acos(std::min(second / 262144.0, 1.0));
  return t1 < max_distance && t1 < t2 * max_ratio;
}

// The definition, on the whole product matrix.
Pairs BruteForce(const DescriptorSet& a, const DescriptorSet& b, double max_distance,
                 double max_ratio, bool mutual_best) {
  const int m = a.size(), n = b.size();
  std::vector<int> p(size_t(m) * n);
  for (int i = 0; i < m; ++i)
    for (int k = 0; k < n; ++k) p[size_t(i) * n + k] = Dot(a.rows[i], b.rows[k]);
  // Strict comparisons keep the first index of the best value. An equal later value becomes the
  // second, so a tie makes best equal second and the ratio test fails. When every product is 0,
  // the result is -1.
  auto best_of = [](auto product, int count, int& best, int& second) {
    int index = -1;
    best = second = 0;
    for (int x = 0; x < count; ++x) {
      const int v = product(x);
      if (v > best) {
        second = best;
        best = v;
        index = x;
      } else if (v > second) {
        second = v;
      }
    }
    return index;
  };
  Pairs pairs;
  for (int i = 0; i < m; ++i) {
    int b1, s1, b2, s2;
    const int k = best_of([&](int x) { return p[size_t(i) * n + x]; }, n, b1, s1);
    if (k < 0 || !Accepted(b1, s1, max_distance, max_ratio)) continue;
    if (mutual_best) {
      // Mutual matching: column k's best over all rows must be i, and it must pass the same tests.
      const int r = best_of([&](int x) { return p[size_t(x) * n + k]; }, m, b2, s2);
      if (r != i || !Accepted(b2, s2, max_distance, max_ratio)) continue;
    }
    pairs.push_back({i, k});
  }
  return pairs;
}

// Row 0 of out holds set 1 indices and row 1 holds set 2 indices, one column per pair.
Pairs ToPairs(const Points<int>& out, int count) {
  Pairs pairs;
  for (int c = 0; c < count; ++c) pairs.push_back({out[0][c], out[1][c]});
  return pairs;
}

// Thread counts change which thread sees a column's best row first; without
// exact ties in a column all of them give the same pairs.
bool ColumnsHaveTies(const DescriptorSet& a, const DescriptorSet& b) {
  for (int k = 0; k < b.size(); ++k) {
    int best = -1, count = 0;
    for (int i = 0; i < a.size(); ++i) {
      const int v = Dot(a.rows[i], b.rows[k]);
      if (v > best) {
        best = v;
        count = 1;
      } else if (v == best) {
        ++count;
      }
    }
    if (count > 1) return true;
  }
  return false;
}

struct SceneCase {
  unsigned seed;
  int m, n;
};

TEST(FeatureMatch, CrossMatcherEqualsBruteForceForEveryThreadCount) {
  // The scenes cover many matches, more columns than rows, a single row and a single column.
  const SceneCase scenes[] = {{1, 300, 240}, {2, 97, 310}, {3, 1, 5}, {4, 40, 1}};
  for (const SceneCase& scene : scenes) {
    DescriptorSet a, b;
    MakeScene(scene.seed, scene.m, scene.n, a, b);
    ASSERT_FALSE(ColumnsHaveTies(a, b)) << "seed " << scene.seed;
    for (int mutual = 0; mutual <= 1; ++mutual) {
      const Pairs expected = BruteForce(a, b, 0.7, 0.8, mutual);
      if (scene.m > 50) {
        EXPECT_GT(expected.size(), 20u) << "the scene should produce matches";
      }
      for (int threads : {1, 2, 7, 100}) {
        Points<int> out;
        const int count = FeatureMatch::MatchPX(a.size(), b.size(), a.rows.data(), b.rows.data(),
                                                out, 0.7, 0.8, mutual, threads);
        EXPECT_EQ(ToPairs(out, count), expected)
            << "seed " << scene.seed << " mutual " << mutual << " threads " << threads;
        if (count > 0) {
          // When pairs exist, out is exactly as wide as the count.
          EXPECT_EQ(out.width, count);
        }
      }
    }
  }
}

// The raw cross-match state (best, second and first index of the best, for
// every row and, with one thread, every column) on sets wider than a column
// block, with odd sizes and values from a tiny range so ties are everywhere.
TEST(FeatureMatch, CrossMatchStateEqualsScalarDefinitionWithTies) {
  std::mt19937 rng(11);
  for (const SceneCase& scene : {SceneCase{0, 37, 1203}, SceneCase{0, 8, 9}, SceneCase{0, 3, 517}}) {
    const int m = scene.m, n = scene.n;
    std::vector<unsigned short> set1(size_t(m) * 128 + 8), set2(size_t(n) * 128 + 8);
    // Uses the 8 spare elements to reach a 16-byte boundary: an address 4 bytes past one gives 4 /
    // 2 = 2 elements in, so 6 elements, or 12 bytes, are skipped.
    unsigned short* a = set1.data() + (8 - reinterpret_cast<uintptr_t>(set1.data()) % 16 / 2) % 8;
    unsigned short* b = set2.data() + (8 - reinterpret_cast<uintptr_t>(set2.data()) % 16 / 2) % 8;
    // Rows drawn from a pool of a few distinct descriptors tie in every lane.
    std::vector<unsigned short> pool(7 * 128);
    // Each entry is 255 with a chance of about one third, and otherwise 0 or 1.
    for (unsigned short& v : pool) v = (unsigned short)(rng() % 3 == 0 ? 255 : rng() % 2);
    // Set 1 draws from pool rows 0 to 2 and set 2 from rows 3 to 6, so each set repeats a few rows
    // and ties fill every row and column.
    for (int i = 0; i < m; ++i) std::copy_n(&pool[(rng() % 3) * 128], 128, a + size_t(i) * 128);
    for (int k = 0; k < n; ++k) std::copy_n(&pool[(3 + rng() % 4) * 128], 128, b + size_t(k) * 128);
    auto dot = [&](int i, int k) {
      int sum = 0;
      for (int j = 0; j < 128; ++j) sum += int(a[size_t(i) * 128 + j]) * int(b[size_t(k) * 128 + j]);
      return sum;
    };
    auto offer = [](int p, int x, int& best, int& second, int& index) {
      if (p > best) {
        second = best;
        best = p;
        index = x;
      } else if (p > second) {
        second = p;
      }
    };
    // Entries 0 to m-1 are rows and m to m+n-1 are columns; rows start with index -1 and columns
    // with index 0.
    std::vector<int> ei(m + n, 0), eb(m + n, 0), es(m + n, 0);
    for (int i = 0; i < m; ++i) {
      ei[i] = -1;
      for (int k = 0; k < n; ++k) {
        const int p = dot(i, k);
        offer(p, k, eb[i], es[i], ei[i]);
        offer(p, i, eb[m + k], es[m + k], ei[m + k]);
      }
    }
    for (int threads : {1, 3}) {
      // Past the m row entries, each thread has its own block of n column entries.
      const size_t f = size_t(m) + size_t(n) * threads;
      std::vector<int> index(f, 0), best(f, 0), second(f, 0);
      FeatureMatch::CrossMatchMT(m, n, a, b, index.data(), best.data(), second.data(), threads,
                                 threads > 1 ? -1 : 0);
      const int checked = threads == 1 ? m + n : m;  // columns are split over copies
      for (int x = 0; x < checked; ++x) {
        ASSERT_EQ(index[x], ei[x]) << "entry " << x << " of " << m << "x" << n << " threads " << threads;
        ASSERT_EQ(best[x], eb[x]) << "entry " << x;
        ASSERT_EQ(second[x], es[x]) << "entry " << x;
      }
    }
  }
}

TEST(FeatureMatch, ProductMatrixRoutesEqualBruteForce) {
  DescriptorSet a, b;
  MakeScene(7, 150, 130, a, b);
  for (int mutual = 0; mutual <= 1; ++mutual) {
    const Pairs expected = BruteForce(a, b, 0.7, 0.8, mutual);
    for (int threads : {1, 3, 100}) {
      Points<int> out;
      int count = FeatureMatch::MatchP(a.size(), b.size(), a.rows.data(), b.rows.data(), out, 0.7,
                                       0.8, mutual, threads);
      EXPECT_EQ(ToPairs(out, count), expected) << "MatchP threads " << threads;

      std::vector<int> products(size_t(a.size()) * b.size());
      for (int i = 0; i < a.size(); ++i)
        for (int k = 0; k < b.size(); ++k) products[size_t(i) * b.size() + k] = Dot(a.rows[i], b.rows[k]);
      Points<int> out2;
      count = FeatureMatch::GetMatchFromDotMatrix(a.size(), b.size(), products.data(), out2, 0.7,
                                                  0.8, mutual, threads);
      EXPECT_EQ(ToPairs(out2, count), expected) << "dot matrix threads " << threads;
    }
  }
}

// MatrixUtil's products: byte rows on one or many threads, and the 16-bit
// forms on the widened copies, all give the exact dot products.
TEST(FeatureMatch, MatrixUtilProductsEqualDotProducts) {
  DescriptorSet a, b;
  MakeScene(11, 37, 21, a, b);  // sizes that leave partial 16 x 16 blocks
  const int m = a.size(), n = b.size();
  std::vector<int> expected(size_t(m) * n);
  for (int i = 0; i < m; ++i)
    for (int k = 0; k < n; ++k) expected[size_t(i) * n + k] = Dot(a.rows[i], b.rows[k]);
  for (int threads : {1, 4, 100}) {
    std::vector<int> products(expected.size(), -1);
    MatrixUtil::MultiplyDescriptorMatrix(m, n, a.rows.data(), b.rows.data(), products.data(), threads);
    EXPECT_EQ(products, expected) << "byte rows, threads " << threads;
  }
  // The 8 spare elements allow AlignTo16. set2 starts m * 128 elements, or 256m bytes, later, so
  // it stays 16-byte aligned. Widen copies the byte rows into these 16-bit rows.
  std::vector<unsigned short> copies(size_t(m + n) * 128 + 8);
  unsigned short* set1 = FeatureMatch::AlignTo16(copies.data());
  unsigned short* set2 = set1 + size_t(m) * 128;
  FeatureMatch::Widen(m, a.rows.data(), set1);
  FeatureMatch::Widen(n, b.rows.data(), set2);
  std::vector<int> single(expected.size(), -1), threaded(expected.size(), -1);
  MatrixUtil::MultiplyDescriptorMatrix(m, n, set1, set2, single.data());
  MatrixUtil::MultiplyDescriptorMatrixMT(m, n, set1, set2, threaded.data(), 3, -1);
  EXPECT_EQ(single, expected);
  EXPECT_EQ(threaded, expected);
}

// Mirroring moves cells and bins as the image's mirror moves gradients, and
// mirroring twice gives the descriptor back.
TEST(FeatureMatch, MirroredDescriptors) {
  // The byte index is 8 * cell + bin, with cell = 4 * row + column, so row 1, column 2 is cell 6.
  unsigned char in[2][128] = {}, once[2][128], twice[2][128];
  in[0][8 * 0 + 1] = 7;   // cell (0, 0), bin 1
  in[0][8 * 6 + 0] = 9;   // cell (1, 2), bin 0
  // A full pattern in row 1 checks that mirroring twice restores every byte, not only the two
  // marks.
  for (int j = 0; j < 128; ++j) in[1][j] = static_cast<unsigned char>(j * 13 + 5);
  struct Case {
    void (*mirror)(int, unsigned char (*)[128], unsigned char (*)[128]);
    int at7, at9;  // where the two marked bytes land
  };
  // The expected places show that MirrorDescriptor0 maps column c to 3 - c and bin b to (4 - b)
  // mod 8, while MirrorDescriptorX maps row r to 3 - r and bin b to (8 - b) mod 8; each is its own
  // inverse.
  const Case cases[] = {
      {MatrixUtil::MirrorDescriptor0, 8 * 3 + 3, 8 * 5 + 4},   // (0, 3) bin 3; (1, 1) bin 4
      {MatrixUtil::MirrorDescriptorX, 8 * 12 + 7, 8 * 10 + 0},  // (3, 0) bin 7; (2, 2) bin 0
  };
  for (const Case& c : cases) {
    c.mirror(2, in, once);
    for (int j = 0; j < 128; ++j) {
      const int expected = j == c.at7 ? 7 : j == c.at9 ? 9 : 0;
      EXPECT_EQ(once[0][j], expected) << j;
    }
    c.mirror(2, once, twice);
    EXPECT_EQ(0, std::memcmp(in, twice, sizeof(in)));
  }
}

TEST(FeatureMatch, ThresholdsAndDegenerateSets) {
  DescriptorSet a, b;
  MakeScene(11, 60, 60, a, b);

  // Identical sets without duplicates: every feature matches itself.
  Points<int> out;
  int count = FeatureMatch::MatchPX(a.size(), a.size(), a.rows.data(), a.rows.data(), out, 0.7,
                                    0.8, 1, 4);
  ASSERT_EQ(count, a.size());
  for (int c = 0; c < count; ++c) EXPECT_EQ(out[0][c], out[1][c]);

  // A duplicated descriptor has equal best and second products: neither
  // copy matches, the others still do.
  DescriptorSet dup = a;
  // Rows 5 and 9 become equal, so each one's best and second products are equal, and both are
  // rejected by the ratio test.
  dup.bytes[5] = dup.bytes[9];
  dup.Finish();
  count = FeatureMatch::MatchPX(dup.size(), dup.size(), dup.rows.data(), dup.rows.data(), out,
                                0.7, 0.8, 1, 3);
  const Pairs pairs = ToPairs(out, count);
  EXPECT_EQ(count, dup.size() - 2);
  for (auto& p : pairs) EXPECT_TRUE(p.first != 5 && p.first != 9);

  // One pair at a known angle, far from anything else: accepted only when
  // the angle is below max_distance.
  DescriptorSet x, y;
  // u and v share only the first 16 entries, at an angle of 0.6 before byte rounding. w shares
  // none, so its angle is π/2 and the ratio test passes easily.
  std::vector<double> u(128, 0), v(128, 0), w(128, 0);
  for (int j = 0; j < 16; ++j) {
    u[j] = 1;
    v[j] = std::cos(0.6);
    v[16 + j] = std::sin(0.6);
    w[64 + j] = 1;  // orthogonal second candidate
  }
  x.Add(u);
  y.Add(v);
  y.Add(w);
  x.Finish();
  y.Finish();
  // The angle is measured after byte rounding, so the two thresholds sit 0.001 on either side of
  // its actual value.
  const double angle = std::acos(Dot(x.rows[0], y.rows[0]) / 262144.0);
  EXPECT_EQ(FeatureMatch::MatchPX(1, 2, x.rows.data(), y.rows.data(), out, angle + 1e-3, 0.8, 1, 1), 1);
  EXPECT_EQ(FeatureMatch::MatchPX(1, 2, x.rows.data(), y.rows.data(), out, angle - 1e-3, 0.8, 1, 1), 0);

  // Empty sets.
  EXPECT_EQ(FeatureMatch::MatchPX(a.size(), 0, a.rows.data(), nullptr, out, 0.7, 0.8, 1, 4), 0);
  // An empty set gives no pairs and leaves out with zero width and zero height.
  EXPECT_EQ(out.width, 0);
  EXPECT_EQ(FeatureMatch::MatchPX(0, b.size(), nullptr, b.rows.data(), out, 0.7, 0.8, 1, 4), 0);
  EXPECT_EQ(out.height, 0);
}

// The feature library's matcher and the CPU matcher are interchangeable.
TEST(FeatureMatch, SameAsFeatureLibraryMatcher) {
  void* library = dlopen("libbrinvex.so", RTLD_NOW | RTLD_LOCAL);
  // The library is tried on the search path first and then in the build folder; the test skips
  // when neither loads.
  if (library == nullptr) library = dlopen(KORV_BIN_DIR "libbrinvex.so", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) GTEST_SKIP() << "libbrinvex.so not built: " << dlerror();
  auto create = reinterpret_cast<CreateNewBrinvexMatchFn>(dlsym(library, "CreateNewBrinvexMatch"));
  ASSERT_NE(create, nullptr);
  BrinvexMatch* matcher = create(8192);
  ASSERT_NE(matcher, nullptr);
  matcher->SelectDevice(1);
  ASSERT_NE(matcher->PrepareContext(), 0);

  DescriptorSet a, b;
  MakeScene(5, 220, 260, a, b);
  for (int mutual = 0; mutual <= 1; ++mutual) {
    // Sets 0 and 1 are loaded from the contiguous blocks, and the pair buffer has room for one
    // pair per set 1 row.
    matcher->LoadDescriptors(0, a.size(), a.block.data(), -1);
    matcher->LoadDescriptors(1, b.size(), b.block.data(), -1);
    std::vector<int> pairs(2 * size_t(a.size()));
    const int found = matcher->MatchLoaded(a.size(), reinterpret_cast<int(*)[2]>(pairs.data()),
                                           mutual, 0.7f, 0.8f);
    Pairs library_pairs;
    for (int c = 0; c < found; ++c) library_pairs.push_back({pairs[2 * c], pairs[2 * c + 1]});

    Points<int> out;
    const int count = FeatureMatch::MatchPX(a.size(), b.size(), a.rows.data(), b.rows.data(), out,
                                            0.7, 0.8, mutual, 4);
    EXPECT_GT(count, 20);
    // The library's pairs must equal the CPU pairs in the same order.
    EXPECT_EQ(ToPairs(out, count), library_pairs) << "mutual " << mutual;
  }
  matcher->Destroy();
  dlclose(library);
}

}  // namespace
