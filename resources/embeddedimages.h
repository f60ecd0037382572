// The image bytes compiled into the library: a table written by the image generator, sorted
// by id. Private to resources/; everything else goes through images.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resources::embedded {

struct Image {
  std::uint16_t id;
  const unsigned char* png;
  std::size_t size;
  int pixelsPerPoint;  // each way: the image's device pixel ratio
  const char* text;    // what the image reads, UTF-8, lines separated by "\n"; empty for none
};

extern const Image images[];
extern const std::size_t imageCount;

}  // namespace resources::embedded
