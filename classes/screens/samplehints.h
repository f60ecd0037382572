// What the enrolment screen says after the key refused a fingerprint sample: the key reports why
// with a feedback code (1 to 9: too high, too low, ..., too short; on keys with the standard
// codes also 0x0A to 0x0E: no match, enrolled already, no finger, lift and touch again), and each
// code that points at something the user can change has a hint image that says what to do
// differently.
#pragma once

namespace samplehints {

// The hint image ("#id") for a refused sample's status; the general "try again" hint for a code
// that says nothing the user can change (poor quality) and for any code without a hint.
const char* imageFor(int sampleStatus);

}  // namespace samplehints
