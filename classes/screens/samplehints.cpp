#include "samplehints.h"

#include "imageids.h"

namespace samplehints {

namespace {

struct Hint {
  int sampleStatus;
  const char* image;
};

// The key's feedback codes for a refused sample, each with the change it asks for.
constexpr Hint kHints[] = {
    {0x01, img::kHintLower291},          // too high
    {0x02, img::kHintHigher292},         // too low
    {0x03, img::kHintMoreRight293},      // too far left
    {0x04, img::kHintMoreLeft294},       // too far right
    {0x05, img::kHintSlower295},         // too fast
    {0x06, img::kHintSooner296},         // too slow
    {0x08, img::kHintStraight297},       // too skewed
    {0x09, img::kHintLonger298},         // too short
    {0x0A, img::kHintSameFinger300},     // the samples did not merge
    {0x0B, img::kHintAnotherFinger301},  // this finger is enrolled already
    {0x0D, img::kHintTouchSensor302},    // no finger came
    {0x0E, img::kHintLiftAndTouch303},   // the finger stayed on the sensor
};

}  // namespace

const char* imageFor(int sampleStatus) {
  for (const Hint& hint : kHints) {
    if (hint.sampleStatus == sampleStatus) return hint.image;
  }
  return img::kHintTryAgain299;
}

}  // namespace samplehints
