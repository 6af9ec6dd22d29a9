// Photo records with a size and an index (their order), nothing else: what
// the thumbnail grid and its painter look at.
#ifndef KORV_VIEWS_MATH_TESTS_SIZEDPHOTOS_H_
#define KORV_VIEWS_MATH_TESTS_SIZEDPHOTOS_H_

#include <memory>
#include <vector>

#include "foundation/BasicImage.h"

class SizedPhotos {
 public:
  BasicImage* Add(int width, int height) {
    owned_.emplace_back(new BasicImage());
    BasicImage* photo = owned_.back().get();
    photo->PhotoINFO::width = width;
    photo->PhotoINFO::height = height;
    photo->index = static_cast<int>(owned_.size()) - 1;
    list.push_back(photo);
    return photo;
  }
  void Add(int count, int width, int height) {
    for (int k = 0; k < count; ++k) Add(width, height);
  }
  std::vector<BasicImage*> list;

 private:
  std::vector<std::unique_ptr<BasicImage>> owned_;
};

#endif  // KORV_VIEWS_MATH_TESTS_SIZEDPHOTOS_H_
